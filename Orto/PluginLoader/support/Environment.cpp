// Environment variables as the library reads them: unset under secure execution, with one
// notice on standard error of what was ignored.
#include "support/Environment.h"
#include "system/System.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
    "PLUGIN_LOADER_METADATA_CACHE",
    "PLUGIN_LOADER_PREFETCH",
    "LD_LIBRARY_PATH",
    "GLIBC_TUNABLES",
    "VORN_TRACE",
    "VORN_LOG_RATE_LIMIT_SECONDS",
    nullptr,
};

namespace {

// The names asked for, kept without allocating, so that a read never fails for memory and the
// loader's allocations stay as they were.
const std::size_t MaxNames = 64;
const std::size_t MaxNameBytes = 64;
std::mutex namesMutex;
char namesRead[MaxNames][MaxNameBytes];
std::size_t namesCount = 0;
/// The pointer each name was first asked with, and how many of the names are complete: a name
/// read again (the same literal, every file) is found without the lock.
const char* namesAsked[MaxNames];
std::atomic<std::size_t> namesPublished{0};
/// By the pointer asked with, one plus the index of the name last found for it: the reads of
/// every file find their names in one probe instead of a search.
const std::size_t RecentSlots = 16;
std::atomic<std::size_t> recentNames[RecentSlots];

bool isRecorded(std::size_t index, const char* name) {
    return namesAsked[index] == name && std::strcmp(namesRead[index], name) == 0;
}

void recordName(const char* name) {
    std::atomic<std::size_t>& recent =
        recentNames[(reinterpret_cast<std::uintptr_t>(name) >> 3) % RecentSlots];
    const std::size_t last = recent.load(std::memory_order_acquire);
    if (last != 0 && isRecorded(last - 1, name))
        return;
    const std::size_t published = namesPublished.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < published; ++i) {
        if (isRecorded(i, name)) {
            recent.store(i + 1, std::memory_order_release);
            return;
        }
    }
    const std::size_t length = std::strlen(name);
    if (length >= MaxNameBytes)
        return;
    std::lock_guard<std::mutex> lock(namesMutex);
    for (std::size_t i = 0; i < namesCount; ++i)
        if (std::strcmp(namesRead[i], name) == 0)
            return;
    if (namesCount == MaxNames)
        return;
    std::memcpy(namesRead[namesCount], name, length + 1);
    namesAsked[namesCount] = name;
    namesPublished.store(++namesCount, std::memory_order_release);
}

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

namespace {

const char* unrecordedValue(const char* name) {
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

} // namespace

const char* environmentValue(const char* name) {
    recordName(name);
    return unrecordedValue(name);
}

const char* environmentValue(EnvironmentName& variable) {
    if (!variable.recorded.load(std::memory_order_relaxed)) {
        recordName(variable.name);
        variable.recorded.store(true, std::memory_order_relaxed);
    }
    return unrecordedValue(variable.name);
}

std::vector<std::string> environmentNamesRead() {
    std::lock_guard<std::mutex> lock(namesMutex);
    return std::vector<std::string>(namesRead, namesRead + namesCount);
}

} // namespace Impl
} // namespace Plugin
