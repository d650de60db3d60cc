// Fault injection into the loader's system seam: tests linked to the fault-injecting build of
// the library (PluginLoaderWithFaults) replace any of its system calls.
#pragma once

#include "system/System.h"

#include <functional>
#include <string>

namespace Plugin {
namespace Impl {
namespace System {

/// Replacements for the seam's calls; an empty one runs the real call. Reset between cases by
/// SystemFaults' destructor.
struct __attribute__((visibility("default"))) Faults {
    std::function<bool(const std::string& path, FileStatus& status)> statFile;
    std::function<int(Directory* directory, DirectoryEntry& entry, bool& end)> readDirectory;
    std::function<bool(const std::string& path, std::string& error)> openLibrary;
    int statCalls = 0;
    int readCalls = 0;
    int openCalls = 0;
};

/// The replacements in force.
__attribute__((visibility("default"))) Faults& faults();

/// The real calls, for replacements that fail only some of them.
__attribute__((visibility("default"))) bool realStatFile(const std::string& path,
                                                         FileStatus& status);
__attribute__((visibility("default"))) int realReadDirectory(Directory* directory,
                                                             DirectoryEntry& entry, bool& end);
__attribute__((visibility("default"))) bool realOpenLibrary(const std::string& path,
                                                            std::string& error);

} // namespace System
} // namespace Impl
} // namespace Plugin

/// Clears every replacement when it goes out of scope.
class SystemFaults {
public:
    SystemFaults() { clear(); }
    ~SystemFaults() { clear(); }
    SystemFaults(const SystemFaults&) = delete;
    SystemFaults& operator=(const SystemFaults&) = delete;
    Plugin::Impl::System::Faults* operator->() { return &Plugin::Impl::System::faults(); }

private:
    static void clear() { Plugin::Impl::System::faults() = Plugin::Impl::System::Faults(); }
};
