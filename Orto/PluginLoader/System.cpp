// The loader's system seam over POSIX directories, file status and the dynamic linker.
#include <Orto/PluginLoader/System.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <new>
#include <sys/stat.h>

namespace Plugin {
namespace Impl {
namespace System {

namespace {

// A thin layer over POSIX calls that lets the loader inspect files, walk a directory, open
// libraries and find its own path. A directory walk starts with openDirectory, repeats
// readDirectory until it sets the end flag or returns an error, and finishes with closeDirectory,
// which frees both the stream and its record. Failures come back as return values; only running
// out of memory throws.
FileType typeOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return FileType::Regular;
    if (S_ISDIR(mode))
        return FileType::Directory;
    if (S_ISLNK(mode))
        return FileType::Link;
    if (S_ISFIFO(mode))
        return FileType::Fifo;
    if (S_ISSOCK(mode))
        return FileType::Socket;
    if (S_ISCHR(mode))
        return FileType::CharDevice;
    if (S_ISBLK(mode))
        return FileType::BlockDevice;
    return FileType::Unknown;
}

// The entry type describes the entry itself, so a symbolic link gives Link here, while statFile
// follows it and reports its target. File systems that do not supply a type give Unknown.
FileType typeOfEntry(unsigned char type) {
    switch (type) {
    case DT_REG:
        return FileType::Regular;
    case DT_DIR:
        return FileType::Directory;
    case DT_LNK:
        return FileType::Link;
    case DT_FIFO:
        return FileType::Fifo;
    case DT_SOCK:
        return FileType::Socket;
    case DT_CHR:
        return FileType::CharDevice;
    case DT_BLK:
        return FileType::BlockDevice;
    default:
        return FileType::Unknown;
    }
}

} // namespace

bool statFile(const std::string& path, FileStatus& status) {
    struct stat raw;
    // On failure status is left untouched and errno holds the cause.
    if (::stat(path.c_str(), &raw) != 0)
        return false;
    status.device = raw.st_dev;
    status.inode = raw.st_ino;
    status.size = raw.st_size;
    status.mtimeSeconds = raw.st_mtim.tv_sec;
    status.mtimeNanoseconds = raw.st_mtim.tv_nsec;
    status.ctimeSeconds = raw.st_ctim.tv_sec;
    status.ctimeNanoseconds = raw.st_ctim.tv_nsec;
    status.type = typeOfMode(raw.st_mode);
    return true;
}

struct Directory {
    DIR* stream;
    struct dirent record;
};

Directory* openDirectory(const std::string& path) {
    DIR* stream = ::opendir(path.c_str());
    if (!stream)
        return nullptr;
    Directory* directory;
    // The stream is already open here, so a failed allocation must close it before the exception
    // leaves.
    try {
        directory = new Directory;
    } catch (...) {
        ::closedir(stream);
        throw;
    }
    directory->stream = stream;
    std::memset(&directory->record, 0, sizeof directory->record);
    return directory;
}

int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    struct dirent* result = nullptr;
    // readdir_r is deprecated in glibc, but it reads into a record of the caller's, which keeps
    // the last entry's name for the failure events.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int error = ::readdir_r(directory->stream, &directory->record, &result);
#pragma GCC diagnostic pop
    // readdir_r returns the error number directly. In this case neither end nor entry is changed,
    // so the caller must test the result first.
    if (error != 0)
        return error;
    // A null result with a zero return marks the end of the directory; entry then keeps its
    // previous contents.
    end = result == nullptr;
    if (!end) {
        std::strncpy(entry.name, result->d_name, sizeof entry.name - 1);
        // strncpy writes no terminator when the name fills the space, so the last byte is set by
        // hand and a longer name is cut.
        entry.name[sizeof entry.name - 1] = '\0';
        entry.type = typeOfEntry(result->d_type);
    }
    return 0;
}

void closeDirectory(Directory* directory) {
    if (!directory)
        return;
    ::closedir(directory->stream);
    delete directory;
}

bool openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and
    // RTLD_GLOBAL offers the library's symbols to those opened later. The handle is dropped, so
    // the library stays loaded and the init callers it registered remain valid.
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL))
        return true;
    const char* reason = ::dlerror();
    // dlerror may return null, from which a std::string must not be built.
    error = reason ? reason : "";
    return false;
}

std::string ownLibraryPath() {
    Dl_info info;
    // Looks up the loaded object that contains this very function; an empty string means the
    // dynamic linker could not tell.
    if (::dladdr(reinterpret_cast<void*>(&ownLibraryPath), &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

} // namespace System
} // namespace Impl
} // namespace Plugin
