// Guarded loading: the scan processes that open unproven library files before the host does,
// the blame when one of them ends abnormally, and the verdicts remembered across runs.
#include "guard/Guard.h"
#include "elf/ElfReader.h"
#include "guard/GuardCache.h"
#include "support/Environment.h"
#include "support/Paths.h"
#include "support/Trace.h"
#include "system/System.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

namespace Plugin {
namespace Impl {

const char* const GuardEnvVar = "PLUGIN_LOADER_GUARD";
const char* const GuardTimeoutEnvVar = "PLUGIN_LOADER_GUARD_TIMEOUT";
const char* const GuardCacheEnvVar = "PLUGIN_LOADER_GUARD_CACHE";
const char* const ScannerEnvVar = "PLUGIN_LOADER_SCANNER";

namespace {

using Clock = std::chrono::steady_clock;

// ---- the scan process through the system seam ------------------------------------------------

/// Where the scan process finds its channel when it starts; it moves it elsewhere at once.
const int ScannerChannelFd = 3;

struct ScanProcess {
    System::ProcessId pid = -1;
    int channel = -1;
};

/// How a child ended; `known` false when someone else reaped it.
struct ChildEnd {
    bool known = false;
    bool signaled = false;
    int signal = 0;
    int exitStatus = 0;
};

ChildEnd endOf(const System::ProcessEnd& end) {
    ChildEnd result;
    result.known = end.exited || end.signaled;
    result.signaled = end.signaled;
    result.signal = end.signal;
    result.exitStatus = end.exitStatus;
    return result;
}

/// Starts `scanner` with a fresh channel on ScannerChannelFd, in a process group of its own.
bool spawnScanner(const std::string& scanner, ScanProcess& process, std::string& error) {
    int ours = -1, theirs = -1;
    if (!System::openChannel(ours, theirs)) {
        error = std::string("cannot create the scan channel: ") + std::strerror(errno);
        return false;
    }
    std::string program = scanner;
    std::vector<std::string> arguments{"--fd", std::to_string(ScannerChannelFd)};
    if (System::secureExecution()) {
        // The scanner inherits secure execution, under which the dynamic linker ignores the
        // $ORIGIN of its run path: started through the linker, it is told where the loader
        // library it must bind to lies.
        const std::string linker = System::dynamicLinkerPath();
        const std::string library = System::ownLibraryPath();
        if (!linker.empty() && !library.empty()) {
            program = linker;
            arguments.insert(arguments.begin(),
                             {"--library-path", directoryOf(library), "--argv0", scanner, scanner});
        }
    }
    System::ProcessId pid = -1;
    const int spawned = System::spawnWithChannel(program, arguments, theirs, ScannerChannelFd, pid);
    System::closeFile(theirs);
    if (spawned != 0) {
        System::closeFile(ours);
        error = "cannot start " + scanner + ": " + std::strerror(spawned);
        return false;
    }
    System::setNonBlocking(ours);
    process.pid = pid;
    process.channel = ours;
    return true;
}

/// Without blocking: true with `end` set once `pid` ended (and is reaped), false while it runs.
bool childEnded(System::ProcessId pid, ChildEnd& end) {
    for (;;) {
        System::ProcessEnd raw;
        const System::ProcessId done = System::waitProcess(pid, false, raw);
        if (done == pid) {
            end = endOf(raw);
            return true;
        }
        if (done == 0)
            return false;
        if (errno != EINTR) {
            // SIGCHLD ignored, or someone else reaped it: it did end, how is unknown.
            end = ChildEnd();
            return true;
        }
    }
}

void waitChild(System::ProcessId pid, ChildEnd& end) {
    for (;;) {
        System::ProcessEnd raw;
        if (System::waitProcess(pid, true, raw) == pid) {
            end = endOf(raw);
            return;
        }
        if (errno != EINTR) {
            end = ChildEnd();
            return;
        }
    }
}

/// Whether `channel` can be read (or written, when `wantWrite`) within `milliseconds`.
bool waitChannel(int channel, bool wantWrite, int milliseconds, System::Readiness& ready) {
    ready = System::Readiness();
    return System::pollChannel(channel, wantWrite, milliseconds, ready) > 0;
}

const double DefaultTimeoutSeconds = 10;
/// How long a scan process must live on after answering for a file that left nothing of its own
/// running (no thread, timer or child process) before the file counts as proven: a fault already
/// on its way when the answer was written is then still the scan's.
const double SettleSeconds = 0.001;
/// The same for a file that left a thread, a timer or a child process running in the scan
/// process (at most the timeout): what it started may fault later than the short window.
const double LingerSeconds = 1;
/// The shortest wait of a scan process that reopens the files before a crash, to tell whether
/// one of them caused it.
const double ReproduceSeconds = 0.1;
/// What that wait adds to the time the dead process lived past its last answer: the same late
/// fault may come a little later in a fresh process on a busy machine, and this cost falls only
/// on loads where a scan process died.
const double ReproduceMarginSeconds = 0.05;
/// The most bytes a scan process may send between two answers, stray writes included.
const std::size_t MaxAnswerBytes = 1 << 20;
/// The most requests sent ahead of the answers.
const std::size_t MaxAhead = 8192;
/// The most files screened before what was chosen so far is sent.
const std::size_t FeedFiles = 16;
/// How often a quiet channel is left to see whether its process still lives: a child of a
/// plugin may hold the channel open after the scan process died.
const int TickMilliseconds = 5;

// -1 until the environment has been read.
std::atomic<int> guardState{-1};

double timeoutSeconds() {
    const char* text = environmentValue(GuardTimeoutEnvVar);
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

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - System::steadyNow())
            .count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((left + 999) / 1000, 1 << 30));
}

std::string endText(const ChildEnd& end) {
    if (!end.known)
        return "ended (its status could not be read)";
    if (end.signaled) {
        // The description is English whatever the locale, as the reason's other words are.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        const char* name = ::sigdescr_np(end.signal);
#else
        const char* name = ::strsignal(end.signal);
#endif
        return "ended with signal " + std::to_string(end.signal) + " (" +
               (name ? name : "unknown signal") + ")";
    }
    return "ended with exit status " + std::to_string(end.exitStatus);
}

/// Why a scan process stopped answering.
struct Death {
    enum class Kind {
        None,    ///< it answered everything and was let go
        Fault,   ///< a signal or an exit of its own: the file being opened did it
        Timeout, ///< no answer in time: the machine may just have been busy
        Killed,  ///< SIGKILL, or an end nobody can tell: no library does that by accident
        Garbled, ///< an answer out of place or past every bound
    };
    Kind kind = Kind::None;
    std::string how; ///< "ended with signal 11 (Segmentation fault)", "did not finish ..."
    Clock::time_point at;

    /// The blame may be remembered: the file caused it itself.
    bool cacheable() const { return kind == Kind::Fault || kind == Kind::Garbled; }
    std::string reason() const { return "opening it in a scan process " + how; }
};

/// One scan process and its exchange: a token chosen per load, the requests it was sent, its
/// answers in order, each bound to its request by the token and a sequence number, and every
/// wait bounded by a deadline.
class ScanRun {
public:
    struct Answer {
        bool opened = false;
        /// It left a thread, a timer or a child process running.
        bool lingering = false;
        std::string text;          ///< the dynamic linker's text when not opened
        Clock::time_point at;      ///< when it arrived
        Clock::time_point written; ///< when the scan process wrote it, by its own clock
    };

    ScanRun(const std::string& token, double timeout) : token_(token + " "), timeout_(timeout) {}
    ~ScanRun() { end(); }
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    /// Starts the process and sends the token. False with `error` set when it cannot start.
    bool start(const std::string& scanner, std::string& error) {
        scanner_ = scanner;
        if (scanner.empty()) {
            error = "no scan program was found beside the loader library";
            return false;
        }
        if (!spawnScanner(scanner, process_, error))
            return false;
        startedAt_ = System::steadyNow();
        output_ = token_.substr(0, token_.size() - 1);
        output_ += '\0';
        return true;
    }

    int pid() const { return process_.pid; }
    /// It passed the first exchange: it echoed the token.
    bool ready() const { return ready_; }
    bool ended() const { return ended_; }
    const Death& death() const { return death_; }
    const std::vector<std::size_t>& files() const { return files_; }
    const std::vector<Answer>& answers() const { return answers_; }
    std::size_t outstanding() const { return files_.size() - answers_.size(); }
    /// The process wrote an answer at `time` or later, by its own clock (the steady clock): it
    /// was still running then. Answers are written by its own code only, so a process that
    /// faulted writes none, even while the kernel is still taking it down, which with many
    /// libraries mapped takes longer than the windows it is held to.
    bool livedPast(Clock::time_point time) const { return lastWord_ >= time; }
    bool inputEnded() const { return inputEnded_; }
    /// Why it did not pass the first exchange, for a run that ended before it.
    std::string probeFailure() const {
        if (death_.kind == Death::Kind::Timeout)
            return "the scan process " + scanner_ + " did not answer within " +
                   secondsText(timeout_) + " s";
        if (death_.kind == Death::Kind::Garbled)
            return "the scan process " + scanner_ + " did not answer as a scan process does";
        return "the scan process " + scanner_ + " " + death_.how + " before it answered";
    }

    /// Asks it to open `path`, which is file `file` of the load.
    void send(std::size_t file, const std::string& path) {
        files_.push_back(file);
        sentAt_.push_back(System::steadyNow());
        output_ += path;
        output_ += '\0';
    }
    /// No more requests: it ends once it has answered the ones sent.
    void endInput() {
        if (inputEnded_)
            return;
        inputEnded_ = true;
        if (written_ == output_.size() && !ended_)
            System::shutdownWriting(process_.channel);
    }
    /// It ended as asked, once its input ended and everything was answered.
    bool endedCleanly() const { return ended_ && death_.kind == Death::Kind::None; }

    /// Works the exchange until `until` or until it ends; with no time given (the maximum),
    /// until an answer arrives. Answers that arrive before a given time are read in batches,
    /// so that the host does not wake for each. True when answers arrived.
    bool pump(Clock::time_point until) {
        const std::size_t before = answers_.size();
        const std::size_t wordsBefore = words_;
        const bool untilAnswer = until == Clock::time_point::max();
        while (!ended_) {
            const Clock::time_point deadline = answerDeadline();
            const Clock::time_point now = System::steadyNow();
            if (now >= deadline) {
                die(Death::Kind::Timeout, "did not finish within " + secondsText(timeout_) + " s");
                break;
            }
            if (untilAnswer && words_ > wordsBefore)
                break;
            const Clock::time_point wake =
                std::min({until, deadline, now + std::chrono::milliseconds(TickMilliseconds)});
            const bool wantWrite = written_ < output_.size() && !writeFailed_;
            bool any = false;
            System::Readiness ready;
            if (untilAnswer || wantWrite) {
                any = waitChannel(process_.channel, wantWrite, millisecondsUntil(wake), ready);
            } else {
                if (wake > now)
                    System::sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::min<Clock::duration>(wake - now, std::chrono::milliseconds(1))));
                any = waitChannel(process_.channel, false, 0, ready);
            }
            if (any && ready.writable && wantWrite)
                write();
            if (any && ready.readable) {
                if (!read())
                    channelClosed();
            } else if (!any && (untilAnswer || System::steadyNow() >= wake)) {
                // Quiet: a process that died while a child of it holds the channel open is
                // found here, without waiting for the timeout.
                stillRunningCheck();
            }
            if (System::steadyNow() >= until)
                break;
        }
        return answers_.size() > before;
    }

    /// False when the process has ended (then the death is known); true while it runs.
    bool alive() {
        if (ended_)
            return false;
        return stillRunningCheck();
    }

    /// True while it runs and the kernel is not ending it: a process reads as ended only once it
    /// has been taken down, milliseconds after a fault when many libraries are mapped, while a
    /// fatal signal or the start of its exit shows at once. Where that cannot be read, as alive().
    bool runsNow() { return alive() && System::processEnding(process_.pid) != 1; }

    /// Kills the process and everything it started, without waiting for it.
    void kill() {
        if (process_.pid > 0 && !killed_)
            System::killProcessGroup(process_.pid);
        killed_ = true;
    }

    /// Ends the process and everything it started, and reaps it.
    void end() {
        if (process_.pid > 0) {
            if (!killed_)
                System::killProcessGroup(process_.pid);
            if (!reaped_) {
                ChildEnd ignored;
                waitChild(process_.pid, ignored);
                reaped_ = true;
            }
        }
        System::closeFile(process_.channel);
        process_ = ScanProcess();
        ended_ = true;
    }

private:
    Clock::time_point answerDeadline() const {
        if (!ready_)
            return startedAt_ + span(timeout_);
        if (answers_.size() < files_.size()) {
            const Clock::time_point since = std::max(
                answers_.empty() ? readyAt_ : answers_.back().at, sentAt_[answers_.size()]);
            return since + span(timeout_);
        }
        // Nothing asked of it: it may take its time, until it is asked again or let go.
        return Clock::time_point::max();
    }

    void write() {
        const std::int64_t wrote = System::sendSome(process_.channel, output_.data() + written_,
                                                    output_.size() - written_);
        if (wrote >= 0) {
            written_ += static_cast<std::size_t>(wrote);
        } else if (errno != EINTR && errno != EAGAIN) {
            // It stopped reading; what it answered and how it ended tell the rest.
            writeFailed_ = true;
        }
        if (written_ == output_.size()) {
            output_.clear();
            written_ = 0;
            if (inputEnded_)
                System::shutdownWriting(process_.channel);
        }
    }

    /// Reads what is there; false at the end of the channel.
    bool read() {
        char buffer[65536];
        const std::int64_t got = System::readSome(process_.channel, buffer, sizeof buffer);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t stop;
             !ended_ && (stop = pending_.find('\0', searched_)) != std::string::npos;
             start = searched_ = stop + 1)
            record(start, stop);
        pending_.erase(0, start);
        searched_ = pending_.size();
        if (!ended_ && pending_.size() + stray_ > MaxAnswerBytes)
            die(Death::Kind::Garbled, "garbled the scan's answers");
        return true;
    }

    /// One NUL-ended record of pending_[start, stop). Bytes without the token are another
    /// writer's and are passed over, up to the bound.
    void record(std::size_t start, std::size_t stop) {
        const std::size_t found =
            std::string_view(pending_).substr(start, stop - start).rfind(token_);
        const std::size_t at = found == std::string_view::npos ? found : start + found;
        if (at == std::string::npos) {
            stray_ += stop - start + 1;
            if (stray_ > MaxAnswerBytes)
                die(Death::Kind::Garbled, "garbled the scan's answers");
            return;
        }
        const char* text = pending_.data() + at + token_.size();
        const std::size_t length = stop - (at + token_.size());
        if (!ready_) {
            if (length == 1 && text[0] == 'R') {
                ready_ = true;
                readyAt_ = System::steadyNow();
                stray_ = 0;
            } else {
                die(Death::Kind::Garbled, "garbled the scan's answers");
            }
            return;
        }
        if (length > 2 && text[0] == 'E' && text[1] == ' ') {
            // "E TIME": the last word, written once the input ended and the windows of its
            // answers passed.
            Clock::time_point written;
            if (!inputEnded_ || answers_.size() != files_.size() ||
                !parseTime(text + 2, text + length, written)) {
                die(Death::Kind::Garbled, "garbled the scan's answers");
                return;
            }
            heard(written);
            lastWordHeard_ = true;
            stray_ = 0;
            return;
        }
        // "SEQ TIME +", "SEQ TIME *" or "SEQ TIME -TEXT", SEQ the next answer's.
        const std::string expected = std::to_string(answers_.size()) + " ";
        const char* const end = text + length;
        const char* const time = text + expected.size();
        const char* const space = length < expected.size()
                                      ? nullptr
                                      : static_cast<const char*>(std::memchr(
                                            time, ' ', static_cast<std::size_t>(end - time)));
        Answer answer;
        if (answers_.size() >= files_.size() || !space || space + 1 == end ||
            std::memcmp(text, expected.data(), expected.size()) != 0 ||
            !parseTime(time, space, answer.written) ||
            (space[1] != '+' && space[1] != '*' && space[1] != '-')) {
            die(Death::Kind::Garbled, "garbled the scan's answers");
            return;
        }
        answer.opened = space[1] != '-';
        answer.lingering = space[1] == '*';
        answer.text.assign(space + 2, static_cast<std::size_t>(end - space - 2));
        answer.at = System::steadyNow();
        heard(answer.written);
        answers_.push_back(std::move(answer));
        stray_ = 0;
    }

    /// Decimal nanoseconds of the steady clock.
    static bool parseTime(const char* from, const char* to, Clock::time_point& time) {
        if (from == to || to - from > 18)
            return false;
        std::int64_t nanoseconds = 0;
        for (const char* at = from; at < to; ++at) {
            if (*at < '0' || *at > '9')
                return false;
            nanoseconds = nanoseconds * 10 + (*at - '0');
        }
        time = Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
        return true;
    }

    void heard(Clock::time_point written) {
        lastWord_ = std::max(lastWord_, written);
        ++words_;
    }

    /// Its channel ended: it exits, or has; waits for that within the timeout.
    void channelClosed() {
        const Clock::time_point deadline = System::steadyNow() + span(timeout_);
        ChildEnd end;
        while (!childEnded(process_.pid, end)) {
            if (System::steadyNow() >= deadline) {
                die(Death::Kind::Timeout, "did not finish within " + secondsText(timeout_) + " s");
                return;
            }
            System::sleepFor(std::chrono::milliseconds(1));
        }
        reaped_ = true;
        settleEnd(end);
    }

    /// True while it runs; else records how it ended.
    bool stillRunningCheck() {
        ChildEnd end;
        if (!childEnded(process_.pid, end))
            return true;
        reaped_ = true;
        // Answers it gave before it died still count.
        while (!ended_ && read()) {
            System::Readiness ready;
            if (!waitChannel(process_.channel, false, 0, ready) || !ready.readable)
                break;
        }
        if (!ended_)
            settleEnd(end);
        return false;
    }

    void settleEnd(const ChildEnd& end) {
        if (ended_)
            return;
        // An end that cannot be read (a host that ignores SIGCHLD has its children reaped by
        // the kernel) is clean once the process wrote its last word, after every window.
        const bool clean = end.known ? !end.signaled && end.exitStatus == 0 : lastWordHeard_;
        if (clean && inputEnded_ && ready_ && answers_.size() == files_.size()) {
            ended_ = true;
            death_ = Death();
            death_.at = System::steadyNow();
            return;
        }
        const bool killed = !end.known || (end.signaled && end.signal == SIGKILL);
        die(killed ? Death::Kind::Killed : Death::Kind::Fault, endText(end));
    }

    void die(Death::Kind kind, const std::string& how) {
        if (ended_)
            return;
        death_.kind = kind;
        death_.how = how;
        death_.at = System::steadyNow();
        ended_ = true;
        if (!reaped_ && process_.pid > 0) {
            System::killProcessGroup(process_.pid);
            ChildEnd ignored;
            waitChild(process_.pid, ignored);
            reaped_ = true;
        }
    }

    std::string token_;
    double timeout_;
    std::string scanner_;
    ScanProcess process_;
    Clock::time_point startedAt_, readyAt_;
    bool ready_ = false;
    bool ended_ = false;
    bool reaped_ = false;
    bool inputEnded_ = false;
    bool writeFailed_ = false;
    bool killed_ = false;
    bool lastWordHeard_ = false;
    Clock::time_point lastWord_ = Clock::time_point::min();
    std::size_t words_ = 0;
    Death death_;
    std::vector<std::size_t> files_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<Answer> answers_;
    std::string output_;
    std::size_t written_ = 0;
    std::string pending_;
    std::size_t searched_ = 0;
    std::size_t stray_ = 0;
};

} // namespace

bool guardEnabled() {
    int state = guardState.load(std::memory_order_acquire);
    if (state < 0) {
        const char* value = environmentValue(GuardEnvVar);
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
    if (const char* file = environmentValue(GuardCacheEnvVar))
        if (*file)
            return file;
    // A relative XDG_CACHE_HOME is not a cache directory: fall back to HOME.
    if (const char* xdg = environmentValue("XDG_CACHE_HOME"))
        if (xdg[0] == '/')
            return std::string(xdg) + "/pluginloader/guard.cache";
    if (const char* home = environmentValue("HOME"))
        if (*home)
            return std::string(home) + "/.cache/pluginloader/guard.cache";
    return std::string();
}

std::string guardScannerPath() {
    if (const char* scanner = environmentValue(ScannerEnvVar))
        if (*scanner)
            return scanner;
    const std::string library = System::ownLibraryPath();
    if (library.empty())
        return std::string();
    const std::string directory = directoryOf(library) + "/pluginloader";
    const std::string scanner = directory + "/plugin-scan";
    if (System::secureExecution()) {
        // A privileged host runs it with its privileges: only a program that no one but root
        // or the effective user could have placed or changed.
        for (const std::string& path : {directory, scanner}) {
            System::FileStatus status;
            std::string why;
            if (!System::statFile(path, status))
                why = path + ": " + std::strerror(errno);
            else if ((status.owner != 0 && status.owner != System::effectiveUser()) ||
                     (status.permissions & 022))
                why = path + " may be changed by another user than root or this one";
            if (!why.empty()) {
                PLUGIN_TRACE(1, "guardLibraries",
                             "Guard: the scan program "
                                 << scanner << " is not used under secure execution: " << why);
                return std::string();
            }
        }
    }
    return scanner;
}

bool forgetGuardCache(std::string& error) {
    const std::string file = guardCachePath();
    return file.empty() || GuardCache::forget(file, error);
}

struct GuardSession::State {
    enum class Status { Unknown, Proven, Refused, Blamed };
    struct File {
        Status state = Status::Unknown;
        bool fromCache = false;
        /// Its status was read and the cache asked.
        bool identified = false;
        bool haveKey = false;
        bool screened = false;
        /// A timeout or SIGKILL was already blamed on it in this load.
        bool retried = false;
        std::int64_t size = 0;
        GuardKey key;
        std::string reason;
    };
    /// What a trial run of some files showed.
    struct Trial {
        bool survived = false;
        std::size_t diedAt = 0; ///< the answers it gave before it died
        Death death;
        bool probeFailed = false;
        std::string probeFailure;
        std::vector<ScanRun::Answer> answers;
    };

    std::vector<std::string> paths;
    std::vector<File> files;
    std::string cacheFile;
    GuardCache cache;
    bool cacheChanged = false;
    std::string scanner;
    double timeout = DefaultTimeoutSeconds;
    std::string token;
    bool haveScanSetup = false;
    /// The cache was read (by prepare() or begin()), whether it could be used, and why not.
    bool prepared = false;
    bool cacheRead = false;
    std::string cacheRefused;

    std::unique_ptr<ScanRun> run;
    std::size_t cursor = 0;        ///< the next file the run may be sent
    std::vector<std::size_t> held; ///< proven files waiting for an unproven one after them
    std::size_t released = 0;      ///< the run's answers settled
    /// A run reopening the files before a crash: it must live `barrierWait` seconds past its
    /// answer for the first `barrier` files before it goes on, and the blame waits for that.
    bool barrierActive = false;
    std::size_t barrier = 0;
    double barrierWait = 0;
    bool blamePending = false;
    std::size_t pendingFile = 0;
    Death pendingDeath;
    int idleDeaths = 0;
    bool unscannable = false;
    std::string unscannableReason;
    std::vector<std::unique_ptr<ScanRun>> exiting;

    bool final(std::size_t i) const { return files[i].state != Status::Unknown; }

    void remember(std::size_t i, Status state, const std::string& reason, bool cacheable) {
        File& file = files[i];
        file.state = state;
        file.reason = reason;
        if (state == Status::Blamed)
            PLUGIN_TRACE(1, "guardLibraries", "Guard: blaming " << paths[i] << ": " << reason);
        if (!file.haveKey || !cacheable)
            return;
        GuardEntry entry;
        entry.verdict = state == Status::Blamed    ? GuardEntry::Verdict::Blamed
                        : state == Status::Refused ? GuardEntry::Verdict::Refused
                                                   : GuardEntry::Verdict::Proven;
        entry.reason = reason;
        entry.path = paths[i];
        cache.put(file.key, entry);
        cacheChanged = true;
    }

    void blame(std::size_t i, const Death& death) {
        // A file proven before (by the cache or a scan) that now ends a scan is blamed as well.
        files[i].fromCache = false;
        remember(i, Status::Blamed, death.reason(), death.cacheable());
    }

    /// Reads file i's status and its cached verdict.
    void identify(std::size_t i) {
        File& file = files[i];
        file.identified = true;
        System::FileStatus status;
        if (!System::statFile(paths[i], status)) {
            file.screened = true; // nothing to read; the scan reports it
            return;
        }
        file.haveKey = true;
        file.key = GuardKey::of(status);
        file.size = status.size;
        if (const GuardEntry* entry = cache.find(file.key)) {
            file.fromCache = true;
            file.reason = entry->reason;
            file.state = entry->verdict == GuardEntry::Verdict::Blamed    ? Status::Blamed
                         : entry->verdict == GuardEntry::Verdict::Refused ? Status::Refused
                                                                          : Status::Proven;
        }
    }

    /// What the headers alone tell; false when that settled the file.
    bool screen(std::size_t i) {
        File& file = files[i];
        if (file.screened)
            return true;
        file.screened = true;
        // The file's headers, read once, before anything opens it.
        const ElfScreen screened = screenElfFile(paths[i]);
        switch (screened.verdict) {
        case ElfScreen::Verdict::Unmappable:
            remember(i, Status::Blamed, screened.reason, true);
            return false;
        case ElfScreen::Verdict::NotElf:
            remember(i, Status::Refused, screened.reason, true);
            return false;
        case ElfScreen::Verdict::Plausible:
            break;
        }
        return true;
    }

    /// Reads the verdict cache once per session, whichever of prepare() and begin() comes first.
    void readCache() {
        if (prepared)
            return;
        prepared = true;
        cacheFile = guardCachePath();
        if (!cacheFile.empty())
            cacheRead = cache.load(cacheFile, cacheRefused);
    }

    void setUpScans() {
        if (haveScanSetup)
            return;
        haveScanSetup = true;
        scanner = guardScannerPath();
        timeout = timeoutSeconds();
        token = System::randomHex(16);
    }

    /// Settles every file not yet settled as not scannable; nothing of it is remembered.
    void giveUp(const std::string& reason) {
        if (!unscannable)
            PLUGIN_TRACE(0, "guardLibraries", "Guard: " << reason);
        unscannable = true;
        unscannableReason = reason;
        dropRun();
        for (std::size_t i = 0; i < files.size(); ++i) {
            // What the headers alone tell still holds.
            if (files[i].state == Status::Unknown && screen(i)) {
                files[i].state = Status::Blamed;
                files[i].reason = "it could not be scanned: " + reason;
            }
        }
    }

    void dropRun() {
        run.reset();
        held.clear();
        released = 0;
        barrierActive = false;
    }

    /// Starts a run that reopens `prefix` first; with `wait`, it must then live that long.
    bool startRun(const std::vector<std::size_t>& prefix, double wait) {
        setUpScans();
        dropRun();
        run.reset(new ScanRun(token, timeout));
        std::string error;
        if (!run->start(scanner, error)) {
            giveUp(error);
            return false;
        }
        PLUGIN_TRACE(3, "guardLibraries", "Guard: scan process " << run->pid() << " started");
        for (std::size_t i : prefix)
            run->send(i, paths[i]);
        cursor = prefix.empty() ? 0 : prefix.back() + 1;
        if (!prefix.empty() && wait > 0) {
            barrierActive = true;
            barrier = prefix.size();
            barrierWait = wait;
        }
        return true;
    }

    /// Sends the run the next files in the load's order: each unproven file after every file
    /// the load opens before it, so that it sees the global symbols it will see in the host.
    /// The headers are screened here, while the scanner already opens the files before.
    /// A few files at a time, so that the first ones go out while the rest is screened; true
    /// when more could be sent now.
    bool feed() {
        for (std::size_t screened = 0; run && !run->inputEnded() && run->outstanding() < MaxAhead &&
                                       !(barrierActive && run->files().size() >= barrier);) {
            if (cursor >= files.size()) {
                // Nothing unproven is left: the proven files held back need no scan.
                held.clear();
                return false;
            }
            if (screened++ == FeedFiles)
                return true;
            const std::size_t i = cursor++;
            if (!files[i].identified)
                identify(i);
            if (files[i].state == Status::Unknown && !screen(i))
                continue;
            if (files[i].state == Status::Proven) {
                held.push_back(i);
                continue;
            }
            if (files[i].state != Status::Unknown)
                continue;
            for (std::size_t context : held)
                run->send(context, paths[context]);
            held.clear();
            run->send(i, paths[i]);
        }
        return false;
    }

    /// True when there is nothing left for the run to do.
    bool drained() const {
        return cursor >= files.size() && run->outstanding() == 0 &&
               released == run->answers().size() && !barrierActive;
    }

    /// How long the run must live past `answer` before it proves the file.
    Clock::duration settleOf(const ScanRun::Answer& answer) const {
        return span(answer.lingering ? std::min(LingerSeconds, timeout) : SettleSeconds);
    }

    /// Settles the answers whose settle window has passed while the run lived.
    void settleAnswers() {
        const std::vector<ScanRun::Answer>& answers = run->answers();
        // A window is passed once the run wrote a later answer after its end, or once its end
        // has come and the run still runs.
        const Clock::time_point now = System::steadyNow();
        int runs = -1;
        auto lived = [&](Clock::time_point end) {
            if (run->livedPast(end))
                return true;
            if (now < end)
                return false;
            if (runs < 0)
                runs = run->runsNow() ? 1 : 0;
            return runs == 1;
        };
        if (barrierActive) {
            if (answers.size() < barrier ||
                !lived(answers[barrier - 1].written + span(barrierWait)))
                return;
            if (!run->alive() && !run->endedCleanly())
                return;
            // The files before the crash were opened alone and lived: the blame holds.
            barrierActive = false;
            if (blamePending) {
                blamePending = false;
                if (files[pendingFile].state == Status::Unknown ||
                    files[pendingFile].state == Status::Proven)
                    blame(pendingFile, pendingDeath);
            }
        }
        std::size_t ripe = released;
        while (ripe < answers.size() && lived(answers[ripe].written + settleOf(answers[ripe])))
            ++ripe;
        // Just seen running, or asked now.
        if (ripe == released || (runs != 1 && !run->alive() && !run->endedCleanly()))
            return;
        for (; released < ripe; ++released) {
            const std::size_t i = run->files()[released];
            if (files[i].state != Status::Unknown)
                continue;
            const ScanRun::Answer& answer = answers[released];
            remember(i, answer.opened ? Status::Proven : Status::Refused, answer.text, true);
        }
    }

    /// When the run may next settle something: the end of the next answer's window, or, once
    /// that has passed, soon (a run seen ending is looked at again until it has ended).
    Clock::time_point nextSettle() const {
        const std::vector<ScanRun::Answer>& answers = run->answers();
        Clock::time_point need;
        if (barrierActive) {
            if (answers.size() < barrier)
                return Clock::time_point::max();
            need = answers[barrier - 1].written + span(barrierWait);
        } else if (released < answers.size()) {
            need = answers[released].written + settleOf(answers[released]);
        } else {
            return Clock::time_point::max();
        }
        const Clock::time_point now = System::steadyNow();
        if (run->livedPast(need))
            return now;
        // Nothing written before the window's end can prove the file: sleep until then.
        return now < need ? need : now + std::chrono::milliseconds(1);
    }

    /// A run of `list` alone, that must live `wait` seconds past its last answer (its window,
    /// when `wait` is negative).
    Trial trial(const std::vector<std::size_t>& list, double wait) {
        Trial result;
        ScanRun probe(token, timeout);
        std::string error;
        if (!probe.start(scanner, error)) {
            result.probeFailed = true;
            result.probeFailure = error;
            return result;
        }
        for (std::size_t i : list)
            probe.send(i, paths[i]);
        while (!probe.ended() && probe.answers().size() < list.size())
            probe.pump(Clock::time_point::max());
        if (!probe.ended()) {
            // Without a wait given, the window of the last file's answer.
            const Clock::time_point need =
                list.empty() ? System::steadyNow() + span(std::max(wait, 0.0))
                : wait < 0   ? probe.answers().back().written + settleOf(probe.answers().back())
                             : probe.answers().back().written + span(wait);
            while (!probe.ended() && !probe.livedPast(need)) {
                if (System::steadyNow() < need)
                    probe.pump(need);
                else if (probe.runsNow())
                    break;
                else
                    probe.pump(System::steadyNow() + std::chrono::milliseconds(1)); // it is ending
            }
        }
        result.answers = probe.answers();
        if (!probe.ended() && probe.alive()) {
            result.survived = true;
            return result;
        }
        if (!probe.ready()) {
            result.probeFailed = true;
            result.probeFailure = probe.probeFailure();
            return result;
        }
        result.diedAt = probe.answers().size();
        result.death = probe.death();
        return result;
    }

    /// Opening `list` crashed a scan process that had answered `diedAt` of them; finds the
    /// earliest prefix that crashes alone and blames its last file.
    void bisect(const std::vector<std::size_t>& list, std::size_t diedAt, Death death,
                double wait) {
        std::size_t low = 0;
        std::size_t high = std::min(diedAt + 1, list.size());
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            const Trial result =
                trial(std::vector<std::size_t>(list.begin(), list.begin() + middle), wait);
            if (result.probeFailed) {
                giveUp(result.probeFailure);
                return;
            }
            if (result.survived) {
                low = middle;
            } else {
                high = std::min(middle, result.diedAt + 1);
                death = result.death;
            }
        }
        PLUGIN_TRACE(2, "guardLibraries",
                     "Guard: the fault comes from " << paths[list[high - 1]] << ", opened earlier");
        blame(list[high - 1], death);
    }

    /// The run ended before its work was done.
    void runEnded() {
        std::unique_ptr<ScanRun> dead = std::move(run);
        const bool reproducing = barrierActive;
        const std::size_t reproduced = barrier;
        dropRun();
        const Death death = dead->death();
        if (!dead->ready()) {
            giveUp(dead->probeFailure());
            return;
        }
        const std::vector<std::size_t>& sent = dead->files();
        const std::size_t answered = dead->answers().size();
        const bool between = answered >= sent.size();
        if (reproducing && answered <= reproduced && death.cacheable()) {
            // The files before the crash crash alone: the fault is among them.
            blamePending = false;
            bisect(std::vector<std::size_t>(sent.begin(), sent.begin() + reproduced), answered,
                   death, barrierWait);
            return;
        }
        if (!death.cacheable()) {
            blamePending = false;
            // A timeout or SIGKILL says nothing certain about the file: once more, then it fails
            // for this load only.
            if (sent.empty() || (between && answered == 0)) {
                if (++idleDeaths > 2)
                    giveUp("the scan process " + scanner + " " + death.how);
                return;
            }
            std::size_t suspect = between ? sent.size() : answered;
            if (between)
                // Between two files: the last one not yet settled, whose threads outlived its
                // open.
                for (std::size_t k = answered; k-- > 0 && suspect == sent.size();)
                    if (files[sent[k]].state == Status::Unknown)
                        suspect = k;
            if (suspect == sent.size()) {
                if (++idleDeaths > 2)
                    giveUp("the scan process " + scanner + " " + death.how);
                return;
            }
            suspect = sent[suspect];
            if (files[suspect].retried) {
                blame(suspect, death);
            } else {
                files[suspect].retried = true;
                PLUGIN_TRACE(2, "guardLibraries",
                             "Guard: " << paths[suspect] << ": " << death.reason()
                                       << "; trying it once more");
            }
            return;
        }
        if (answered == 0) {
            if (sent.empty()) {
                if (++idleDeaths > 2)
                    giveUp("the scan process " + scanner + " " + death.how);
                return;
            }
            blame(sent[0], death);
            return;
        }
        // The files before the crash are opened alone by a fresh scan process, which must
        // live as long past them as the dead one lived past its last answer, and a margin:
        // only then does the blame hold.
        const Clock::time_point last = dead->answers()[answered - 1].at;
        const double wait =
            std::min(timeout, std::max(ReproduceSeconds,
                                       secondsBetween(last, death.at) + ReproduceMarginSeconds));
        blamePending = !between;
        if (!between) {
            pendingFile = sent[answered];
            pendingDeath = death;
        }
        PLUGIN_TRACE(2, "guardLibraries",
                     "Guard: the scan process " << death.how << "; reopening the " << answered
                                                << " files before alone");
        startRun(std::vector<std::size_t>(sent.begin(), sent.begin() + answered), wait);
    }

    /// Runs the scan until file `target` is settled.
    void drive(std::size_t target) {
        while (!final(target)) {
            if (unscannable) {
                giveUp(unscannableReason);
                return;
            }
            if (!run && !startRun({}, 0))
                return;
            const bool more = feed();
            // Everything is sent: the scanner may end as soon as it has answered and its last
            // word shows that the windows passed, its exit overlapping the host's last opens.
            if (!more && cursor >= files.size() && !barrierActive)
                run->endInput();
            if (drained()) {
                if (!retire())
                    return;
                continue;
            }
            run->pump(more ? System::steadyNow() : nextSettle());
            if (run->ended() && run->endedCleanly())
                settleAnswers();
            if (run->ended()) {
                if (drained()) {
                    if (!retire())
                        return;
                } else {
                    runEnded();
                }
                continue;
            }
            settleAnswers();
            if (run && run->ended())
                runEnded();
        }
    }

    /// Lets the drained run go; false when no file is left unknown. Everything sent is settled,
    /// so a target not among it is sought again from the start with what is still unknown.
    bool retire() {
        run->endInput();
        exiting.push_back(std::move(run));
        dropRun();
        for (const File& file : files)
            if (file.state == Status::Unknown)
                return true;
        return false;
    }

    /// File i changed since it was identified: scans it again, after the proven files before it.
    void rescan(std::size_t i) {
        File& file = files[i];
        file = File();
        identify(i);
        if (final(i) || !screen(i))
            return;
        setUpScans();
        std::vector<std::size_t> list;
        for (std::size_t j = 0; j < i; ++j)
            if (files[j].state == Status::Proven)
                list.push_back(j);
        list.push_back(i);
        const Trial result = trial(list, -1);
        if (result.probeFailed) {
            file.state = Status::Blamed;
            file.reason = "it could not be scanned: " + result.probeFailure;
            return;
        }
        if (!result.survived) {
            blame(i, result.death);
            return;
        }
        const ScanRun::Answer& answer = result.answers.back();
        remember(i, answer.opened ? Status::Proven : Status::Refused, answer.text, true);
    }
};

GuardSession::GuardSession() : state_(new State) {}

GuardSession::~GuardSession() {
    try {
        finish();
    } catch (...) {
        // Out of memory while writing the cache: the verdicts are only not remembered.
    }
}

namespace {

/// The scan processes let go on this thread while a ScanReapScope lives (made at the first), and
/// how deep the scopes are: plain values, so that a thread that never guards pays nothing.
thread_local std::vector<std::unique_ptr<ScanRun>>* lettingGo = nullptr;
thread_local int reapScopes = 0;

} // namespace

ScanReapScope::ScanReapScope() {
    ++reapScopes;
}

ScanReapScope::~ScanReapScope() {
    if (--reapScopes == 0 && lettingGo) {
        std::unique_ptr<std::vector<std::unique_ptr<ScanRun>>> runs(lettingGo);
        lettingGo = nullptr;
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
    // Whatever they started ends with them.
    if (reapScopes > 0) {
        if (state_->run)
            state_->exiting.push_back(std::move(state_->run));
        if (!state_->exiting.empty() && !lettingGo)
            lettingGo = new std::vector<std::unique_ptr<ScanRun>>();
        for (std::unique_ptr<ScanRun>& run : state_->exiting) {
            run->kill();
            lettingGo->push_back(std::move(run));
        }
    }
    state_->dropRun();
    state_->exiting.clear();
}

void GuardSession::prepare() {
    State& state = *state_;
    if (state.prepared)
        return;
    state.readCache();
    if (state.cache.size() != 0)
        return;
    state.setUpScans();
    std::unique_ptr<ScanRun> early(new ScanRun(state.token, state.timeout));
    std::string error;
    if (!early->start(state.scanner, error))
        return;
    PLUGIN_TRACE(3, "guardLibraries", "Guard: scan process " << early->pid() << " started");
    state.run = std::move(early);
}

void GuardSession::begin(const std::vector<std::string>& paths) {
    State& state = *state_;
    state.paths = paths;
    state.files.assign(paths.size(), State::File());
    state.readCache();
    const std::string& refused = state.cacheRefused;
    if (!state.cacheFile.empty() && !state.cacheRead) {
        if (refused.empty())
            PLUGIN_TRACE(3, "guardLibraries",
                         "Guard: no usable verdict cache in " << state.cacheFile
                                                              << "; it is rebuilt");
        else
            PLUGIN_TRACE(1, "guardLibraries",
                         "Guard: the verdict cache " << state.cacheFile
                                                     << " is not used: " << refused);
    }
    // Each file is looked up when it is asked for, or when the scan looks ahead: one stat per
    // file, just before its open, when the cache vouches for everything.
}

GuardVerdict GuardSession::verdict(std::size_t i) {
    State& state = *state_;
    GuardVerdict result;
    if (i >= state.files.size())
        return result;
    bool justRead = false;
    if (!state.files[i].identified) {
        state.identify(i);
        justRead = true;
    }
    for (int attempt = 0;; ++attempt) {
        state.drive(i);
        const State::File& file = state.files[i];
        if (file.state == State::Status::Blamed || !file.haveKey)
            break;
        // A verdict of the cache for the status just read needs no second look.
        if (justRead && file.fromCache)
            break;
        justRead = false;
        // The file about to be opened must be the one proven: a rename since then gives the
        // path another file, which is scanned anew.
        System::FileStatus status;
        if (!System::statFile(state.paths[i], status) || GuardKey::of(status) == file.key)
            break;
        if (attempt == 2) {
            state.files[i].state = State::Status::Blamed;
            state.files[i].fromCache = false;
            state.files[i].reason = "it kept changing while it was scanned";
            break;
        }
        PLUGIN_TRACE(2, "guardLibraries",
                     "Guard: " << state.paths[i]
                               << " changed since it was proven; scanning it again");
        state.rescan(i);
    }
    const State::File& file = state.files[i];
    result.blamed = file.state == State::Status::Blamed;
    if (result.blamed)
        result.reason = file.reason;
    result.fromCache = file.fromCache;
    return result;
}

std::vector<GuardVerdict> GuardSession::check(const std::vector<std::string>& paths) {
    begin(paths);
    std::vector<GuardVerdict> verdicts;
    verdicts.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        verdicts.push_back(verdict(i));
    // A fault traced back to a file proven earlier, after its verdict was given, counts too.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const State::File& file = state_->files[i];
        if (file.state == State::Status::Blamed && !verdicts[i].blamed) {
            verdicts[i].blamed = true;
            verdicts[i].reason = file.reason;
            verdicts[i].fromCache = false;
        }
    }
    return verdicts;
}

std::vector<GuardVerdict> guardLibraries(const std::vector<std::string>& paths) {
    GuardSession session;
    std::vector<GuardVerdict> verdicts = session.check(paths);
    session.finish();
    return verdicts;
}

} // namespace Impl
} // namespace Plugin
