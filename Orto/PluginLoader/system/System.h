// The loader's seam over the operating system: directory reading, file status, opening the
// plugin list and the dynamic linker. System.cpp is the only unit that includes <dlfcn.h>,
// <dirent.h> or <sys/stat.h>; a test links another implementation of these functions in its place
// to inject failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Plugin {
namespace Impl {
namespace System {

/// What a directory entry or a file status says the file is.
enum class FileType { Unknown, Regular, Directory, Link, Fifo, Socket, CharDevice, BlockDevice };

/// True for the types that the dynamic linker would block on or stream from.
inline bool isSpecial(FileType type) {
    return type == FileType::Fifo || type == FileType::Socket || type == FileType::CharDevice ||
           type == FileType::BlockDevice;
}

/// The parts of a file's status the loader uses.
struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;
    FileType type = FileType::Unknown;
};

/// stat(2), following symbolic links. False on failure, with errno set.
bool statFile(const std::string& path, FileStatus& status);

/// An open directory stream; closed by closeDirectory.
struct Directory;

/// One entry as readDirectory leaves it. The name stays until the next successful read.
struct DirectoryEntry {
    char name[256] = {};
    FileType type = FileType::Unknown;
};

/// opendir(3). Null on failure, with errno set; std::bad_alloc when out of memory.
Directory* openDirectory(const std::string& path);
/// readdir_r(3) into `entry`: 0 and `end` false for an entry, 0 and `end` true at the end of
/// the directory, or an error number (entry unchanged).
int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end);
/// closedir(3); null is ignored.
void closeDirectory(Directory* directory);

/// Opens `path` for reading as fopen(path, "r") would, but without blocking: a named pipe,
/// socket or device is refused (null, `notRegular` set), a regular file or a directory opens.
/// Null on failure, with errno set.
std::FILE* openForReading(const std::string& path, bool& notRegular);

/// dlopen(3) with RTLD_NOW | RTLD_GLOBAL. False on failure; `error` then holds dlerror's text.
/// The handle is dropped: an opened library stays loaded.
bool openLibrary(const std::string& path, std::string& error);

/// The file this library was loaded from (dladdr), or empty when it cannot be told.
std::string ownLibraryPath();

} // namespace System
} // namespace Impl
} // namespace Plugin
