// The guard's session for one load: the verdict cache, read once and written at the end, the
// early start of a scan process, each file's look-up and screen, and the identity check that
// the path still names the file proven, just before the host opens it.
#include "guard/GuardSession.h"
#include "elf/ElfBytes.h"
#include "elf/ElfReader.h"
#include "support/Trace.h"
#include "system/System.h"

namespace Plugin {
namespace Impl {

// ---- the files and the cache ----------------------------------------------------------------

/// File i was just settled: a blame is traced, and the verdict kept when it may be.
void GuardSession::State::remember(std::size_t i, bool cacheable) {
    const GuardFile& file = files[i];
    if (file.state == FileState::Blamed)
        PLUGIN_TRACE(1, "guardLibraries", "Guard: blaming " << paths[i] << ": " << file.reason);
    if (!file.haveKey || !cacheable)
        return;
    GuardEntry entry;
    entry.verdict = file.state == FileState::Blamed    ? GuardEntry::Verdict::Blamed
                    : file.state == FileState::Refused ? GuardEntry::Verdict::Refused
                                                       : GuardEntry::Verdict::Proven;
    entry.reason = file.reason;
    entry.path = paths[i];
    cache.put(file.key, entry);
    cacheChanged = true;
}

/// Reads file i's status and its cached verdict.
void GuardSession::State::identify(std::size_t i) {
    System::FileStatus status;
    if (!System::statFile(paths[i], status)) {
        lookedUp(files[i], nullptr, nullptr);
        return;
    }
    const GuardKey key = GuardKey::of(status);
    lookedUp(files[i], &key, cache.find(key));
}

/// Reads file i's status through the open that screens its headers, for a session whose cache
/// vouches for nothing, which would miss it anyway: one stat fewer per file. False, nothing
/// done, when the file cannot be opened: identify() then reads its status as usual.
bool GuardSession::State::identifyScreening(std::size_t i) {
    std::string error;
    Elf::FileSource source(paths[i], error);
    if (!source.status())
        return false;
    const GuardKey key = GuardKey::of(*source.status());
    lookedUp(files[i], &key, cache.find(key));
    if (files[i].state == FileState::Unscreened)
        settleScreen(i, error.empty()
                            ? Elf::screen(source, Elf::readHeaders(source, ElfPlatform::native()),
                                          ElfPlatform::native())
                            : ElfScreen());
    return true;
}

/// What the headers alone tell an unscreened file; false when that settled it.
bool GuardSession::State::screen(std::size_t i, bool cacheable) {
    GuardFile& file = files[i];
    if (file.state != FileState::Unscreened)
        return file.state == FileState::Waiting;
    // The file's headers, read once, before anything opens it.
    return settleScreen(i, screenElfFile(paths[i]), cacheable);
}

/// What `screen`, of file i's headers, tells it; false when that settled it.
bool GuardSession::State::settleScreen(std::size_t i, const ElfScreen& screen, bool cacheable) {
    GuardFile& file = files[i];
    const FileState verdict = screen.verdict == ElfScreen::Verdict::Unmappable ? FileState::Blamed
                              : screen.verdict == ElfScreen::Verdict::NotElf   ? FileState::Refused
                                                                               : FileState::Waiting;
    if (screened(file, verdict, screen.reason))
        return true;
    remember(i, cacheable);
    return false;
}

/// Reads the verdict cache once per session, whichever of prepare() and begin() comes first.
void GuardSession::State::readCache() {
    if (prepared)
        return;
    prepared = true;
    cacheFile = guardCachePath();
    if (!cacheFile.empty())
        cacheRead = cache.load(cacheFile, cacheRefused);
    cacheWasEmpty = cache.size() == 0;
}

void GuardSession::State::setUpScans() {
    if (haveScanSetup)
        return;
    haveScanSetup = true;
    scanner = guardScannerPath();
    timeout = timeoutSeconds();
    token = System::randomHex(16);
}

// ---- the session ----------------------------------------------------------------------------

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
    state.files.assign(paths.size(), GuardFile());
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
    if (state.files[i].state == FileState::Unread) {
        state.identify(i);
        justRead = true;
    }
    for (int attempt = 0;; ++attempt) {
        state.drive(i);
        const GuardFile& file = state.files[i];
        if (file.state == FileState::Blamed || !file.haveKey)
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
            blamed(state.files[i], "it kept changing while it was scanned");
            break;
        }
        PLUGIN_TRACE(2, "guardLibraries",
                     "Guard: " << state.paths[i]
                               << " changed since it was proven; scanning it again");
        state.rescan(i);
    }
    const GuardFile& file = state.files[i];
    result.blamed = file.state == FileState::Blamed;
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
        const GuardFile& file = state_->files[i];
        if (file.state == FileState::Blamed && !verdicts[i].blamed) {
            verdicts[i].blamed = true;
            verdicts[i].reason = file.reason;
            verdicts[i].fromCache = false;
        }
    }
    return verdicts;
}

} // namespace Impl
} // namespace Plugin
