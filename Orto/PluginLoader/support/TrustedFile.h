// What the library's caches share: files trusted only when this user or root owns them and no
// one else can write them, found in a directory held open, replaced whole, and a checksum of
// their content (private to the library).
#pragma once

#include "system/System.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Plugin {
namespace Impl {

/// FNV-1a, 64 bits, of `length` bytes.
std::uint64_t fnv1a(const char* data, std::size_t length);

/// A descriptor of the seam, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { System::closeFile(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

/// Why a file or directory of this status is not to be trusted, or empty when it is.
std::string distrust(const System::FileStatus& status);

/// The directory part of `file` and its last name; false when it names no file.
bool splitPath(const std::string& file, std::string& directory, std::string& name);

/// mkdir -p, with mode 0700 for each directory made.
void makeDirectories(const std::string& directory);

/// Opens `directory` and checks that it may be trusted: -1 with `why` set when not, and
/// `*missing` (when given) set to whether it failed for want of the directory.
int openTrustedDirectory(const std::string& directory, std::string& why, bool* missing = nullptr);

/// For a save of `file`: splits it into `directory` and `name`, makes the directory when it is
/// not there and opens it as openTrustedDirectory does; -1 with `error` set when it cannot.
int openDirectoryToSave(const std::string& file, std::string& directory, std::string& name,
                        std::string& error);

/// Opens the file `name` of the open `directory` for reading, without following a symbolic
/// link, and checks that it is a trusted regular file of at most `maxBytes` bytes: its
/// descriptor with `status` filled, or -1 with `why` set (empty when there is no such file).
int openTrustedFile(int directory, const std::string& name, std::uint64_t maxBytes,
                    System::FileStatus& status, std::string& why);

/// A name for a temporary beside `name` that no other writer, in this process or another,
/// uses, nor one a process of the same id left behind.
std::string temporaryName(const std::string& name);

/// Replaces the file `name` of the open `directory` (`shownDirectory` in messages) with
/// `content`: written to a temporary beside it, synced to the disk when `sync`, then renamed
/// over it. False with `error` set when it cannot, the old file then left as it was. No
/// temporary outlives the call, whichever way it returns or throws. A content larger than the
/// process's file-size limit is refused before anything is written, with EFBIG's text, since
/// writing past the limit would raise SIGXFSZ in the host.
bool replaceFile(int directory, const std::string& shownDirectory, const std::string& name,
                 const std::string& content, bool sync, std::string& error);

} // namespace Impl
} // namespace Plugin
