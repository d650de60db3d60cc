// The loader's system seam: the functions of System.h over POSIX. A test links its own
// definitions of them instead, to make a call fail on demand.
#include "system/SystemPosix.inc"

namespace Plugin {
namespace Impl {
namespace System {

bool statFile(const std::string& path, FileStatus& status) {
    return posixStatFile(path, status);
}

Directory* openDirectory(const std::string& path) {
    return posixOpenDirectory(path);
}

int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    return posixReadDirectory(directory, entry, end);
}

void closeDirectory(Directory* directory) {
    posixCloseDirectory(directory);
}

std::FILE* openForReading(const std::string& path, bool& notRegular) {
    return posixOpenForReading(path, notRegular);
}

bool openLibrary(const std::string& path, std::string& error) {
    return posixOpenLibrary(path, error);
}

std::string ownLibraryPath() {
    return posixOwnLibraryPath();
}

} // namespace System
} // namespace Impl
} // namespace Plugin
