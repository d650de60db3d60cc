// Guarded loading: library files are first opened by a disposable scan process, so that a file
// that crashes the dynamic linker, or ends the process from its initialisers, is blamed instead
// of taking the host down. Verdicts are kept in a cache keyed by the file's identity.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <memory>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// "1" turns guarded loading on for the process; read once, at the first guardEnabled().
extern PLUGINLOADER_EXPORT const char* const GuardEnvVar;
/// Seconds a scan process may take to answer for one file (default 10).
extern PLUGINLOADER_EXPORT const char* const GuardTimeoutEnvVar;
/// The verdict cache's file; by default under $XDG_CACHE_HOME or $HOME/.cache.
extern PLUGINLOADER_EXPORT const char* const GuardCacheEnvVar;
/// The scan executable, instead of the one installed beside the library.
extern PLUGINLOADER_EXPORT const char* const ScannerEnvVar;

/// What the guard found out about one file.
struct PLUGINLOADER_EXPORT GuardVerdict {
    /// The file must not be opened: opening it ended a scan process, or its headers show that
    /// it cannot be mapped.
    bool blamed = false;
    /// When blamed, what happened ("opening it in a scan process ended with signal 11
    /// (Segmentation fault)", "truncated: segment 2 ends at byte ...").
    std::string reason;
    /// The verdict came from the cache; nothing was opened for it in this call.
    bool fromCache = false;
};

/// True when loads guard the files they open: PLUGIN_LOADER_GUARD is "1", or
/// setGuardEnabled(true) was called. Thread-safe.
PLUGINLOADER_EXPORT bool guardEnabled();
/// Turns guarded loading on or off for the process, whatever the environment says.
PLUGINLOADER_EXPORT void setGuardEnabled(bool enabled);

/// The guard's work for one load. begin() reads the cache and starts a scan process for the
/// files it does not vouch for; verdict(i) waits until file i is settled, so that a host can open
/// each file as soon as it is proven while the scan goes on with the next ones. A file is proven
/// once the scan process opened it and lived a short while after (a late fault of its
/// constructor's threads is still the scan's); when a scan process ends abnormally, the blame
/// holds only when a fresh scan process, opening the files before alone, survives them. Then,
/// once the caller has opened what it opens, finish() writes the cache and ends the scan
/// processes (or the destructor does). Not for several threads at once.
class PLUGINLOADER_EXPORT GuardSession {
public:
    GuardSession();
    /// Finishes.
    ~GuardSession();
    GuardSession(const GuardSession&) = delete;
    GuardSession& operator=(const GuardSession&) = delete;

    /// Optional, before begin(): reads the cache and, when it holds no verdict of this build at
    /// all, starts a scan process already, so that its start overlaps the caller's own work
    /// (the directory's scan) instead of following it. A process that cannot be started here
    /// is tried again, and reported, when a file needs it.
    void prepare();
    /// Starts guarding `paths`, the files the load may open, in the order it opens them.
    void begin(const std::vector<std::string>& paths);
    /// The settled verdict of paths[i], for a caller about to open it: when proven, the path was
    /// just checked to still name the file that was proven (device, inode, size and times), and
    /// scanned again when it did not. Faster when asked in increasing order of i.
    GuardVerdict verdict(std::size_t i);
    /// begin(paths), then every verdict, in order.
    std::vector<GuardVerdict> check(const std::vector<std::string>& paths);
    /// Writes the verdicts found to the cache (a failure is traced, nothing more) and ends the
    /// scan processes and whatever they started: they are killed, and reaped at once, or, while
    /// a ScanReapScope lives on this thread, when it ends. Idempotent.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// While one lives on a thread, the scan processes that the GuardSessions of that thread end are
/// reaped when it ends rather than at each finish(), so that the kernel's taking down of a
/// process that opened many libraries overlaps the rest of the caller's work (a load's sort and
/// inits). Nested scopes reap at the outermost one's end. Not copyable.
class ScanReapScope {
public:
    ScanReapScope();
    /// Waits for every scan process let go on this thread since the outermost scope began.
    ~ScanReapScope();
    ScanReapScope(const ScanReapScope&) = delete;
    ScanReapScope& operator=(const ScanReapScope&) = delete;
};

/// One verdict per path, in the same order. Files the cache does not vouch for are opened in
/// that order, with the load's flags, in scan processes started with posix_spawn; a file whose
/// open ends the process (a signal, an exit, no answer within the timeout) is blamed, and a
/// fresh process goes on after it, first reopening the files already proven. A blame from a
/// timeout or SIGKILL, which say nothing certain about the file, is tried once more and never
/// cached. A file that fails to open cleanly is not blamed: the caller's own open reports it.
/// Never throws but std::bad_alloc; a cache that cannot be read or written is ignored. When no
/// scan process can be started, or none passes the first exchange, every file not vouched for
/// is blamed, and nothing of that is cached.
PLUGINLOADER_EXPORT std::vector<GuardVerdict> guardLibraries(const std::vector<std::string>& paths);

/// The verdict cache's file: PLUGIN_LOADER_GUARD_CACHE, else
/// $XDG_CACHE_HOME/pluginloader/guard.cache, else $HOME/.cache/pluginloader/guard.cache;
/// empty when none of them is set (no cache), as under secure execution, where they read as
/// unset.
PLUGINLOADER_EXPORT std::string guardCachePath();
/// The scan executable: PLUGIN_LOADER_SCANNER, else "pluginloader/plugin-scan" beside this
/// library's own file; empty when neither can be told. Under secure execution only the one
/// beside the library, and only when it and its directory belong to root or the effective user
/// and no one else can write them.
PLUGINLOADER_EXPORT std::string guardScannerPath();

/// Removes the verdict cache. True when it is gone or there was none; false with `error` set
/// when it could not be removed, or names a directory, which is left alone.
PLUGINLOADER_EXPORT bool forgetGuardCache(std::string& error);

} // namespace Impl
} // namespace Plugin
