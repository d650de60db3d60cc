// The seam's calls for predicting what the dynamic linker would do: files mapped for reading,
// link status, the process's identity and platform, and the objects already loaded.
#pragma once

#include "system/System.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace System {

/// A file opened for reading as the dynamic linker opens it, its bytes read into memory (a
/// small file) or mapped read-only (a large one).
struct MappedFile {
    const unsigned char* data = nullptr; ///< null for an empty or non-regular file
    std::size_t size = 0;
    bool mapped = false;      ///< mapped, else read into memory of its own
    std::size_t capacity = 0; ///< read into memory: the bytes of that memory, at least `size`
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FileType type = FileType::Unknown;
};

/// Opens `path` read-only without blocking, takes its status and reads or maps a regular
/// file's bytes. False with errno set when the open or the status fails; a non-regular file
/// is not read. Undo with unmapFile.
bool mapFile(const std::string& path, MappedFile& file);
/// mapFile that reads a small file into the memory of `spare`, a file read before that is no
/// longer needed, when it holds enough; `spare` is released or taken over, and left empty.
bool mapFile(const std::string& path, MappedFile& file, MappedFile& spare);
/// Releases what mapFile read or mapped; a file never read is ignored.
void unmapFile(MappedFile& file);

/// stat(2), following symbolic links. False with errno set on failure.
bool targetStatus(const std::string& path, FileStatus& status);
/// lstat(2): the status of a symbolic link itself. False with errno set on failure.
bool linkStatus(const std::string& path, FileStatus& status);
/// readlink(2); false with errno set when `path` is not a link or cannot be read.
bool readLink(const std::string& path, std::string& target);

/// The real user id of the process.
unsigned long currentUid();
/// The platform string the kernel hands the dynamic linker (AT_PLATFORM), e.g. "x86_64".
std::string auxPlatform();
/// Whether the process runs with secure execution (AT_SECURE: setuid or setgid).
bool secureExecution();
/// The working directory, or empty when it cannot be told.
std::string currentDirectory();
/// The path of the running program (/proc/self/exe), or empty.
PLUGINLOADER_EXPORT std::string executablePath();
/// The files of the objects loaded in the process, in the dynamic linker's order; the program
/// itself first, by executablePath.
PLUGINLOADER_EXPORT std::vector<std::string> loadedObjects();

} // namespace System
} // namespace Impl
} // namespace Plugin
