// Environment variables as the library reads them: unset under secure execution, with one
// notice on standard error of what was ignored.
#include "support/Environment.h"
#include "system/System.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace Plugin {
namespace Impl {

const char* const EnvironmentVariables[] = {
    "V9_CURRENT_PACKAGE",
    "CPP_PLUGIN_LOADING_FROM_DEPS",
    "MORVEL_PROFILES_PLUGIN_LOADING_FROM_DEPS",
    "TEST_PLUGIN_JSON_FPATH",
    "V9_MOCK",
    "FWK_PLUGIN_CTIME_LIMIT",
    "PLUGIN_LOADER_GUARD",
    "PLUGIN_LOADER_GUARD_TIMEOUT",
    "PLUGIN_LOADER_GUARD_CACHE",
    "PLUGIN_LOADER_SCANNER",
    "XDG_CACHE_HOME",
    "HOME",
    "PLUGIN_LOADER_LAZY",
    "PLUGIN_LOADER_PREFETCH",
    "LD_LIBRARY_PATH",
    "VORN_TRACE",
    "VORN_LOG_RATE_LIMIT_SECONDS",
    nullptr,
};

namespace {

void noticeIgnored() {
    std::string names;
    for (const char* const* name = EnvironmentVariables; *name; ++name)
        if (System::environmentValue(*name))
            names += std::string(names.empty() ? "" : " ") + *name;
    if (names.empty())
        return;
    const std::string line =
        "libPluginLoader: secure execution: ignoring the environment variables " + names + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

const char* environmentValue(const char* name) {
    if (!System::secureExecution())
        return System::environmentValue(name);
    static std::once_flag noticed;
    try {
        std::call_once(noticed, noticeIgnored);
    } catch (...) {
        // Out of memory for the notice: the variables are ignored all the same.
    }
    return nullptr;
}

} // namespace Impl
} // namespace Plugin
