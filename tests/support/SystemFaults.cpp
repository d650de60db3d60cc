// The fault-injecting replacement of the loader's System.cpp: each call goes to the test's
// replacement when one is set, else to the real POSIX call.
#include "SystemFaults.h"

#include "system/SystemPosix.inc"

namespace Plugin {
namespace Impl {
namespace System {

Faults& faults() {
    static Faults current;
    return current;
}

bool realStatFile(const std::string& path, FileStatus& status) {
    return posixStatFile(path, status);
}
int realReadDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    return posixReadDirectory(directory, entry, end);
}
bool realOpenLibrary(const std::string& path, std::string& error) {
    return posixOpenLibrary(path, error);
}

bool statFile(const std::string& path, FileStatus& status) {
    ++faults().statCalls;
    return faults().statFile ? faults().statFile(path, status) : realStatFile(path, status);
}

Directory* openDirectory(const std::string& path) {
    return posixOpenDirectory(path);
}

int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    ++faults().readCalls;
    return faults().readDirectory ? faults().readDirectory(directory, entry, end)
                                  : realReadDirectory(directory, entry, end);
}

void closeDirectory(Directory* directory) {
    posixCloseDirectory(directory);
}

std::FILE* openForReading(const std::string& path, bool& notRegular) {
    return posixOpenForReading(path, notRegular);
}

bool openLibrary(const std::string& path, std::string& error) {
    ++faults().openCalls;
    return faults().openLibrary ? faults().openLibrary(path, error) : realOpenLibrary(path, error);
}

std::string ownLibraryPath() {
    return posixOwnLibraryPath();
}

} // namespace System
} // namespace Impl
} // namespace Plugin
