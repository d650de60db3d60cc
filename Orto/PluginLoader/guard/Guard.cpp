// Guarded loading: the scan processes that open unproven library files before the host does,
// the blame when one of them ends abnormally, and the verdicts remembered across runs.
#include "guard/Guard.h"
#include "elf/ElfReader.h"
#include "guard/GuardCache.h"
#include "support/Trace.h"
#include "system/System.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

namespace Plugin {
namespace Impl {

const char* const GuardEnvVar = "PLUGIN_LOADER_GUARD";
const char* const GuardTimeoutEnvVar = "PLUGIN_LOADER_GUARD_TIMEOUT";
const char* const GuardCacheEnvVar = "PLUGIN_LOADER_GUARD_CACHE";
const char* const ScannerEnvVar = "PLUGIN_LOADER_SCANNER";

namespace {

const double DefaultTimeoutSeconds = 10;
/// The descriptor on which a scan process reads its request and answers.
const int ScannerChannelFd = 3;

// -1 until the environment has been read.
std::atomic<int> guardState{-1};

double timeoutSeconds() {
    const char* text = std::getenv(GuardTimeoutEnvVar);
    if (!text || !*text)
        return DefaultTimeoutSeconds;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0)
        return DefaultTimeoutSeconds;
    return value;
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// ---- one scan process ---------------------------------------------------------------------

/// What one scan process said before it ended.
struct ScanOutcome {
    /// It read its request and began answering.
    bool started = false;
    /// One per file answered, in order: empty when it opened, else the dynamic linker's text.
    std::vector<std::string> refusals;
    std::vector<bool> opened;
    /// It answered for every file.
    bool complete = false;
    /// When not complete: why it ended, or why it did not start.
    std::string reason;
    /// When complete: the scanner, still tearing its libraries down, to be reaped later.
    System::ProcessId exiting = -1;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        System::closeFile(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - System::steadyNow())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

std::string endText(const System::ProcessEnd& end) {
    if (end.signaled) {
        const int signal = end.signal;
        // The description is English whatever the locale, as the reason's other words are.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        const char* name = ::sigdescr_np(signal);
#else
        const char* name = ::strsignal(signal);
#endif
        return "ended with signal " + std::to_string(signal) + " (" +
               (name ? name : "unknown signal") + ")";
    }
    if (end.exited)
        return "ended with exit status " + std::to_string(end.exitStatus);
    return "ended";
}

/// Waits for `pid` until `deadline`, then kills it. True with `status` when it ended by itself.
bool reap(System::ProcessId pid, Clock::time_point deadline, System::ProcessEnd& status,
          bool& statusKnown) {
    statusKnown = true;
    for (;;) {
        const System::ProcessId done = System::waitProcess(pid, false, status);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR) {
            // SIGCHLD ignored, or someone else reaped it: it did end, how is unknown.
            statusKnown = false;
            return true;
        }
        if (System::steadyNow() >= deadline)
            break;
        System::sleepFor(std::chrono::microseconds(500));
    }
    System::killProcess(pid);
    while (System::waitProcess(pid, true, status) < 0 && errno == EINTR) {
    }
    return false;
}

/// Starts the scanner with its channel on ScannerChannelFd; -1 with `error` set on failure.
System::ProcessId spawnScanner(const std::string& scanner, int childEnd, std::string& error) {
    System::ProcessId pid = -1;
    const int spawned = System::spawnWithChannel(
        scanner, {"--fd", std::to_string(ScannerChannelFd)}, childEnd, ScannerChannelFd, pid);
    if (spawned != 0) {
        error = "cannot start " + scanner + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

Clock::time_point after(double seconds) {
    return System::steadyNow() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// Runs one scanner. `next` yields the paths to open, in order, and null at the end; it is
/// called while the scanner already works, so that what it does to choose them overlaps with
/// the opening. Collects the answers until there is one for every path, the scanner ends, or
/// it stays silent for `timeout` seconds.
ScanOutcome runScanner(const std::string& scanner, const std::function<const std::string*()>& next,
                       double timeout) {
    ScanOutcome outcome;
    if (scanner.empty()) {
        outcome.reason = "no scan program was found beside the loader library";
        return outcome;
    }
    int ours = -1, theirs = -1;
    if (!System::openChannel(ours, theirs)) {
        outcome.reason = std::string("cannot create the scan channel: ") + std::strerror(errno);
        return outcome;
    }
    Descriptor channel(ours);
    Descriptor childEnd(theirs);
    const System::ProcessId pid = spawnScanner(scanner, childEnd.get(), outcome.reason);
    childEnd.reset();
    if (pid < 0)
        return outcome;
    PLUGIN_TRACE(3, "guardLibraries", "Guard: scan process " << pid << " started");
    System::setNonBlocking(channel.get());

    auto deadline = after(timeout);
    // Paths are chosen while the scanner opens the ones before; they go out in batches, when
    // the scanner has answered everything sent so far, so that it reads them in few calls.
    const std::size_t BatchPaths = 64;
    std::string output;
    std::size_t written = 0;
    std::size_t queued = 0;  // paths in `output`
    std::size_t flushed = 0; // paths written out
    bool writing = false;
    bool inputDone = false;
    bool sendFailed = false;
    bool timedOut = false;
    bool garbled = false;
    bool ended = false;
    std::string pending;
    while (!timedOut && !garbled && !ended) {
        bool canChoose = !inputDone && !writing && queued < BatchPaths;
        if (canChoose) {
            if (const std::string* path = next()) {
                output += *path;
                output += '\0';
                ++queued;
                deadline = after(timeout);
            } else {
                inputDone = true;
                if (queued == 0)
                    System::shutdownWriting(channel.get());
            }
            canChoose = !inputDone && queued < BatchPaths;
        }
        if (!writing && queued > 0 &&
            (inputDone || queued >= BatchPaths || outcome.opened.size() == flushed))
            writing = true;
        if (inputDone && queued == 0 && outcome.started && outcome.opened.size() == flushed) {
            outcome.complete = true;
            break;
        }
        const bool wantWrite = writing && !sendFailed;
        System::Readiness watch;
        const int ready =
            System::pollChannel(channel.get(), wantWrite,
                                canChoose && !wantWrite ? 0 : millisecondsUntil(deadline), watch);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = !canChoose;
            continue;
        }
        if (wantWrite && watch.writable) {
            const std::int64_t wrote =
                System::sendSome(channel.get(), output.data() + written, output.size() - written);
            if (wrote >= 0) {
                written += static_cast<std::size_t>(wrote);
            } else if (errno != EINTR && errno != EAGAIN) {
                // It ended; what it answered and its status tell the rest.
                sendFailed = true;
                written = output.size();
                inputDone = true;
            }
            if (written == output.size()) {
                flushed += queued;
                queued = 0;
                output.clear();
                written = 0;
                writing = false;
                if (inputDone)
                    System::shutdownWriting(channel.get());
            }
        }
        if (!watch.readable)
            continue;
        char buffer[4096];
        const std::int64_t got = System::readSome(channel.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            ended = true;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos;
             start = end + 1) {
            deadline = after(timeout);
            if (!outcome.started) {
                outcome.started = end == start + 1 && pending[start] == 'R';
                garbled = !outcome.started;
            } else if (end > start && (pending[start] == '+' || pending[start] == '-') &&
                       outcome.opened.size() < flushed) {
                outcome.opened.push_back(pending[start] == '+');
                outcome.refusals.push_back(pending.substr(start + 1, end - start - 1));
            } else {
                garbled = true;
            }
            if (garbled)
                break;
        }
        pending.erase(0, start);
    }
    System::ProcessEnd status;
    bool statusKnown = true;
    if (outcome.complete) {
        // Unmapping a thousand libraries takes a while; the host's own opens need not wait.
        if (System::waitProcess(pid, false, status) != pid)
            outcome.exiting = pid;
        return outcome;
    }
    const std::string silence =
        "opening it in a scan process did not finish within " + secondsText(timeout) + " s";
    if (timedOut || garbled) {
        // Ended by now on its own? Then its status says more than the silence.
        if (System::waitProcess(pid, false, status) != pid) {
            System::killProcess(pid);
            while (System::waitProcess(pid, true, status) < 0 && errno == EINTR) {
            }
            outcome.reason =
                garbled ? "opening it in a scan process garbled the scan's answers" : silence;
            return outcome;
        }
    } else if (!reap(pid, after(timeout), status, statusKnown)) {
        outcome.reason = silence;
        return outcome;
    }
    const std::string how =
        statusKnown ? endText(status) : std::string("ended (its status could not be read)");
    outcome.reason = outcome.started
                         ? "opening it in a scan process " + how
                         : "the scan process " + scanner + " " + how + " before it answered";
    return outcome;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

bool guardEnabled() {
    int state = guardState.load(std::memory_order_acquire);
    if (state < 0) {
        const char* value = std::getenv(GuardEnvVar);
        int fromEnvironment = value && std::strcmp(value, "1") == 0 ? 1 : 0;
        // A concurrent setGuardEnabled wins over the environment.
        guardState.compare_exchange_strong(state, fromEnvironment, std::memory_order_acq_rel);
        state = guardState.load(std::memory_order_acquire);
    }
    return state == 1;
}

void setGuardEnabled(bool enabled) {
    guardState.store(enabled ? 1 : 0, std::memory_order_release);
}

std::string guardCachePath() {
    if (const char* file = std::getenv(GuardCacheEnvVar))
        if (*file)
            return file;
    // A relative XDG_CACHE_HOME is not a cache directory: fall back to HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"))
        if (xdg[0] == '/')
            return std::string(xdg) + "/pluginloader/guard.cache";
    if (const char* home = std::getenv("HOME"))
        if (*home)
            return std::string(home) + "/.cache/pluginloader/guard.cache";
    return std::string();
}

std::string guardScannerPath() {
    if (const char* scanner = std::getenv(ScannerEnvVar))
        if (*scanner)
            return scanner;
    const std::string library = System::ownLibraryPath();
    if (library.empty())
        return std::string();
    return directoryOf(library) + "/pluginloader/plugin-scan";
}

bool forgetGuardCache(std::string& error) {
    const std::string file = guardCachePath();
    return file.empty() || GuardCache::forget(file, error);
}

struct GuardSession::State {
    std::string cacheFile;
    GuardCache cache;
    bool cacheChanged = false;
    std::vector<System::ProcessId> exiting;
};

GuardSession::GuardSession() : state_(new State) {}

GuardSession::~GuardSession() {
    try {
        finish();
    } catch (...) {
        // Out of memory while writing the cache: the verdicts are only not remembered.
    }
}

void GuardSession::finish() {
    if (state_->cacheChanged && !state_->cacheFile.empty()) {
        std::string error;
        if (!state_->cache.save(state_->cacheFile, error))
            PLUGIN_TRACE(1, "guardLibraries",
                         "Guard: the verdict cache was not written: " << error);
        state_->cacheChanged = false;
    }
    // They answered for every file; only their exit is left.
    for (System::ProcessId pid : state_->exiting) {
        System::ProcessEnd status;
        while (System::waitProcess(pid, true, status) < 0 && errno == EINTR) {
        }
    }
    state_->exiting.clear();
}

std::vector<GuardVerdict> guardLibraries(const std::vector<std::string>& paths) {
    GuardSession session;
    std::vector<GuardVerdict> verdicts = session.check(paths);
    session.finish();
    return verdicts;
}

std::vector<GuardVerdict> GuardSession::check(const std::vector<std::string>& paths) {
    enum class State { Unknown, Proven, Refused, Blamed };
    struct File {
        State state = State::Unknown;
        bool fromCache = false;
        bool haveKey = false;
        bool screened = false;
        std::int64_t size = 0;
        GuardKey key;
        std::string reason;
    };
    std::vector<File> files(paths.size());

    state_->cacheFile = guardCachePath();
    const std::string& cacheFile = state_->cacheFile;
    GuardCache& cache = state_->cache;
    std::string refused;
    if (!cacheFile.empty() && !cache.load(cacheFile, refused)) {
        if (refused.empty())
            PLUGIN_TRACE(3, "guardLibraries",
                         "Guard: no usable verdict cache in " << cacheFile << "; it is rebuilt");
        else
            PLUGIN_TRACE(1, "guardLibraries",
                         "Guard: the verdict cache " << cacheFile << " is not used: " << refused);
    }
    bool& cacheChanged = state_->cacheChanged;
    auto settle = [&](std::size_t i, State state, const std::string& reason) {
        File& file = files[i];
        file.state = state;
        file.reason = reason;
        if (state == State::Blamed)
            PLUGIN_TRACE(1, "guardLibraries", "Guard: blaming " << paths[i] << ": " << reason);
        if (!file.haveKey)
            return;
        GuardEntry entry;
        entry.verdict = state == State::Blamed    ? GuardEntry::Verdict::Blamed
                        : state == State::Refused ? GuardEntry::Verdict::Refused
                                                  : GuardEntry::Verdict::Proven;
        entry.reason = reason;
        entry.path = paths[i];
        cache.put(file.key, entry);
        cacheChanged = true;
    };

    // About one stat per file when the cache vouches for everything.
    std::size_t unknown = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        File& file = files[i];
        System::FileStatus status;
        if (System::statFile(paths[i], status)) {
            file.haveKey = true;
            file.key = GuardKey::of(status);
            file.size = status.size;
            if (const GuardEntry* entry = cache.find(file.key)) {
                file.fromCache = true;
                file.reason = entry->reason;
                file.state = entry->verdict == GuardEntry::Verdict::Blamed    ? State::Blamed
                             : entry->verdict == GuardEntry::Verdict::Refused ? State::Refused
                                                                              : State::Proven;
                continue;
            }
        } else {
            file.screened = true; // nothing to read; the scan reports it
        }
        ++unknown;
    }

    const std::string scanner = unknown ? guardScannerPath() : std::string();
    const double timeout = unknown ? timeoutSeconds() : 0;
    while (unknown) {
        // Each unproven file goes after every file the load opens before it, in the load's
        // order, so that it sees the global symbols it will see in the host. The headers are
        // screened here, while the scanner already opens the files before.
        std::vector<std::size_t> order;
        std::vector<std::size_t> held;
        std::size_t released = 0, releasable = 0, cursor = 0;
        auto next = [&]() -> const std::string* {
            while (released == releasable && cursor < files.size()) {
                const std::size_t i = cursor++;
                File& file = files[i];
                if (!file.screened) {
                    file.screened = true;
                    // The file's headers, read once, before anything opens it.
                    const ElfScreen screen = screenElfFile(paths[i]);
                    switch (screen.verdict) {
                    case ElfScreen::Verdict::Unmappable:
                        settle(i, State::Blamed, screen.reason);
                        --unknown;
                        continue;
                    case ElfScreen::Verdict::NotElf:
                        settle(i, State::Refused, screen.reason);
                        --unknown;
                        continue;
                    case ElfScreen::Verdict::Plausible:
                        break;
                    }
                }
                if (file.state == State::Proven || file.state == State::Unknown)
                    held.push_back(i);
                if (file.state == State::Unknown)
                    releasable = held.size();
            }
            if (released == releasable)
                return nullptr;
            order.push_back(held[released++]);
            return &paths[order.back()];
        };
        const ScanOutcome outcome = runScanner(scanner, next, timeout);
        if (outcome.exiting >= 0)
            state_->exiting.push_back(outcome.exiting);
        for (std::size_t k = 0; k < outcome.opened.size(); ++k) {
            const std::size_t i = order[k];
            if (files[i].state != State::Unknown)
                continue;
            settle(i, outcome.opened[k] ? State::Proven : State::Refused, outcome.refusals[k]);
            --unknown;
        }
        if (outcome.complete)
            break;
        // The file being opened when the scanner ended; when it ended between two files, the
        // last one opened, whose threads or handlers outlived its open.
        const std::size_t answered = outcome.opened.size();
        if (!outcome.started || (answered == 0 && order.empty())) {
            PLUGIN_TRACE(0, "guardLibraries", "Guard: " << outcome.reason);
            // What the headers alone tell still holds.
            while (next()) {
            }
            // Nothing could vouch for them; this says nothing about the files themselves.
            for (File& file : files)
                if (file.state == State::Unknown) {
                    file.state = State::Blamed;
                    file.reason = "it could not be scanned: " + outcome.reason;
                }
            break;
        }
        const std::size_t blamed = order[answered < order.size() ? answered : answered - 1];
        if (files[blamed].state == State::Unknown)
            --unknown;
        // A file proven before (by the cache or a scan) that now ends a scan is blamed as well.
        files[blamed].fromCache = false;
        settle(blamed, State::Blamed, outcome.reason);
    }

    std::vector<GuardVerdict> verdicts(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        verdicts[i].blamed = files[i].state == State::Blamed;
        if (verdicts[i].blamed)
            verdicts[i].reason = files[i].reason;
        verdicts[i].fromCache = files[i].fromCache;
    }
    return verdicts;
}

} // namespace Impl
} // namespace Plugin
