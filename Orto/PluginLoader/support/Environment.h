// The library's one reader of environment variables: under secure execution (a set-user-ID or
// set-group-ID host run by another user) every variable reads as unset, as the dynamic linker
// treats its own (private to the library and its tools).
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <atomic>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// The variables the library and libvorn read, in the order the secure-execution notice names
/// them; null-terminated.
PLUGINLOADER_EXPORT extern const char* const EnvironmentVariables[];

/// getenv(name), or null under secure execution. The first read under secure execution writes
/// one line to standard error naming the variables of EnvironmentVariables that are set and
/// ignored, once per process and only when there are any. Thread-safe.
PLUGINLOADER_EXPORT const char* environmentValue(const char* name);

/// A variable that the library reads again and again (for every file of a load): its name, a
/// constant text, is recorded (environmentNamesRead) at the first read only.
struct EnvironmentName {
    const char* const name;
    std::atomic<bool> recorded{false};
};

/// environmentValue(variable.name).
const char* environmentValue(EnvironmentName& variable);

/// Every name environmentValue was asked for in this process, each once, in the order first
/// asked, so that a test can check that the notice would name them all: the first 64, of up
/// to 63 bytes each. Thread-safe.
PLUGINLOADER_EXPORT std::vector<std::string> environmentNamesRead();

} // namespace Impl
} // namespace Plugin
