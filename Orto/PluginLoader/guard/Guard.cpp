// Guarded loading's switches and places: whether loads are guarded, where the verdict cache and
// the scan program are, and the one-call form of a session.
#include "guard/Guard.h"
#include "guard/GuardCache.h"
#include "support/Environment.h"
#include "support/Paths.h"
#include "support/Trace.h"
#include "system/System.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Plugin {
namespace Impl {

const char* const GuardEnvVar = "PLUGIN_LOADER_GUARD";
const char* const GuardTimeoutEnvVar = "PLUGIN_LOADER_GUARD_TIMEOUT";
const char* const GuardCacheEnvVar = "PLUGIN_LOADER_GUARD_CACHE";
const char* const ScannerEnvVar = "PLUGIN_LOADER_SCANNER";

namespace {

// -1 until the environment has been read.
std::atomic<int> guardState{-1};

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

std::vector<GuardVerdict> guardLibraries(const std::vector<std::string>& paths) {
    GuardSession session;
    std::vector<GuardVerdict> verdicts = session.check(paths);
    session.finish();
    return verdicts;
}

} // namespace Impl
} // namespace Plugin
