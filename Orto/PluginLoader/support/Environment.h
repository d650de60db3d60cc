// The library's one reader of environment variables: under secure execution (a set-user-ID or
// set-group-ID host run by another user) every variable reads as unset, as the dynamic linker
// treats its own (private to the library and its tools).
#pragma once

#include <Orto/PluginLoader/Export.h>

namespace Plugin {
namespace Impl {

/// The variables the library and libvorn read, in the order the secure-execution notice names
/// them; null-terminated.
PLUGINLOADER_EXPORT extern const char* const EnvironmentVariables[];

/// getenv(name), or null under secure execution. The first read under secure execution writes
/// one line to standard error naming the variables of EnvironmentVariables that are set and
/// ignored, once per process and only when there are any. Thread-safe.
PLUGINLOADER_EXPORT const char* environmentValue(const char* name);

} // namespace Impl
} // namespace Plugin
