// The library search of the dynamic linker's dl-load.c as the model reproduces it: the
// subdirectories tried below every directory and what the search knows of its directories.
#pragma once

#include "elf/LinkerCache.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

/// The search's directories and what it has learnt of them.
struct SearchPaths {
    std::string platform; // AT_PLATFORM, for $PLATFORM and the legacy subdirectories
    /// The subdirectories tried below every directory searched, in the linker's order, the
    /// directory itself ("") last.
    std::vector<std::string> caps;
    /// The glibc-hwcaps subdirectories this processor supports, best first.
    std::vector<std::string> hwcaps;
    std::vector<std::string> systemDirs; // the default directories
    std::unordered_map<std::string, bool> dirExists;
    LinkerCache cache;

    /// Whether `dir` is a directory, asked of the system once.
    bool directoryExists(const std::string& dir);
};

/// The glibc-hwcaps subdirectories this processor supports, best first.
std::vector<std::string> hwcapsSubdirectories();

/// The subdirectories tried below every directory searched, in the linker's order, the
/// directory itself last: glibc-hwcaps, then the legacy tls/PLATFORM/HWCAP combinations.
std::vector<std::string> capabilityStrings(const std::string& platform);

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
