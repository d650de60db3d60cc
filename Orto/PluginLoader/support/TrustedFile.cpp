// Trusted cache files, their directories, their replacement and their checksum.
#include "support/TrustedFile.h"
#include "support/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Plugin {
namespace Impl {

// Hashes content, judges whether files and directories may be trusted, and replaces files whole.
// Opens go through descriptors: a directory or file is opened first, then its status is taken from
// that descriptor, so the object checked is the one handed back. A save runs openDirectoryToSave,
// then replaceFile on the descriptor it returned; a read runs openTrustedFile on a directory
// descriptor. The caller owns and must close each descriptor returned. Failures come back as -1 or
// false, with a text for the message.
std::uint64_t fnv1a(const char* data, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended: as a signed char 0xE9 is
        // -23 and would flip the upper 56 bits of the hash too, giving another sum where char is
        // signed.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Root's files pass whoever runs the process; otherwise the owner must be the effective user, not
// the real one.
std::string distrust(const System::FileStatus& status) {
    if (status.owner != 0 && status.owner != System::effectiveUser())
        return "it belongs to user " + std::to_string(status.owner);
    // 022 is the write bit of group and of others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
    // and is refused. Read bits do not matter here.
    if (status.permissions & 022)
        return "its group or others can write it";
    return std::string();
}

// Both outputs are set even when the result is false. "a.db" gives "." and "a.db"; "cache/" gives
// an empty name and is refused, as are "." and "..", which name directories.
bool splitPath(const std::string& file, std::string& directory, std::string& name) {
    name = baseName(file);
    directory = directoryOf(file);
    return !name.empty() && name != "." && name != "..";
}

void makeDirectories(const std::string& directory) {
    // Only ENOENT, a missing parent, is worth going on for; an existing directory ends here with
    // EEXIST. With only "/a" there, "/a/b/c" fails first, the recursion makes "/a/b", and the last
    // call then makes "c". Failures are not reported: openDirectoryToSave finds them when it opens
    // the directory.
    if (System::makeDirectory(directory, 0700) || errno != ENOENT)
        return;
    const std::size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    makeDirectories(directory.substr(0, slash));
    System::makeDirectory(directory, 0700);
}

int openTrustedDirectory(const std::string& directory, std::string& why, bool* missing) {
    Descriptor fd(System::openDirectoryDescriptor(directory));
    // Read at once, before a later call can change errno.
    if (missing)
        *missing = fd.get() < 0 && errno == ENOENT;
    if (fd.get() < 0) {
        why = "cannot open the directory " + directory + ": " + std::strerror(errno);
        return -1;
    }
    System::FileStatus status;
    if (!System::fileStatus(fd.get(), status)) {
        why = "cannot read the status of " + directory + ": " + std::strerror(errno);
        return -1;
    }
    const std::string distrusted = distrust(status);
    if (!distrusted.empty()) {
        why = "the directory " + directory + " is not trusted: " + distrusted;
        return -1;
    }
    // Gives the descriptor up to the caller; the earlier returns leave it to Descriptor to close.
    return fd.release();
}

int openDirectoryToSave(const std::string& file, std::string& directory, std::string& name,
                        std::string& error) {
    if (!splitPath(file, directory, name)) {
        error = file + " names no file";
        return -1;
    }
    makeDirectories(directory);
    return openTrustedDirectory(directory, error);
}

// A missing file leaves `why` untouched, so the caller must pass it empty to tell absence from
// refusal.
int openTrustedFile(int directory, const std::string& name, std::uint64_t maxBytes,
                    System::FileStatus& status, std::string& why) {
    Descriptor fd(System::openAt(directory, name, System::OpenMode::Read));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            why = "it is a symbolic link";
        else if (errno != ENOENT)
            why = std::string("it does not open: ") + std::strerror(errno);
        return -1;
    }
    if (!System::fileStatus(fd.get(), status)) {
        why = std::string("its status cannot be read: ") + std::strerror(errno);
        return -1;
    }
    // The type is checked before the size, which means a length of content only for a regular
    // file.
    if (status.type != System::FileType::Regular) {
        why = "it is not a regular file";
        return -1;
    }
    const std::string distrusted = distrust(status);
    if (!distrusted.empty()) {
        why = "it is not trusted: " + distrusted;
        return -1;
    }
    // A negative size is caught before the cast, which would make 2^64 - 1 of -1. A file of
    // exactly `maxBytes` passes.
    if (status.size < 0 || static_cast<std::uint64_t>(status.size) > maxBytes) {
        why = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return -1;
    }
    return fd.release();
}

std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned> serial{0};
    // Random too: a process killed during a save leaves its temporary, and a later process may
    // have its id (a container's first process always has 1).
    return name + ".tmp." + std::to_string(System::processId()) + "." +
           std::to_string(serial.fetch_add(1)) + "." + System::randomHex(8);
}

namespace {

/// A temporary of an open directory, removed when this goes unless it was kept.
class Temporary {
public:
    Temporary(int directory, const std::string& name) : directory_(directory), name_(name) {}
    ~Temporary() {
        if (!kept_)
            System::removeAt(directory_, name_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    void keep() { kept_ = true; }

private:
    int directory_;
    // A reference, so the string given must outlive this object; replaceFile declares it first.
    const std::string& name_;
    bool kept_ = false;
};

/// Writes all of `content`; false with errno set when a write fails.
bool writeWhole(int fd, const std::string& content) {
    std::size_t done = 0;
    // A write may take only part of the bytes, so each round goes on from `done`. Empty content
    // writes nothing and succeeds.
    while (done < content.size()) {
        const std::int64_t wrote =
            System::writeSome(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno and could repeat forever, so it counts as an I/O
            // error.
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

bool replaceFile(int directory, const std::string& shownDirectory, const std::string& name,
                 const std::string& content, bool sync, std::string& error) {
    const std::uint64_t limit = System::fileSizeLimit();
    if (content.size() > limit) {
        error = "cannot write " + shownDirectory + "/" + name + ": " + std::strerror(EFBIG) +
                ": its " + std::to_string(content.size()) +
                " bytes are more than the process's file-size limit of " + std::to_string(limit) +
                " bytes";
        return false;
    }
    // A name of this process's own, so that no writer ever opens another's temporary.
    const std::string temporary = temporaryName(name);
    const std::string shown = shownDirectory + "/" + temporary;
    Descriptor out(System::openAt(directory, temporary, System::OpenMode::CreatePrivate));
    if (out.get() < 0) {
        error = "cannot create " + shown + ": " + std::strerror(errno);
        return false;
    }
    // Made only after the create succeeded, so that a failed create never removes a file this call
    // did not make.
    Temporary created(directory, temporary);
    const bool written = writeWhole(out.get(), content) && (!sync || System::syncFile(out.get()));
    // Saved because the close below may change errno; the message then gives the write's or sync's
    // error when one of them failed, else the close's.
    const int writeErrno = errno;
    // release() leaves -1 behind, so the destructor does not close the same number again. The
    // close comes before the rename because it can still report a failed write.
    const bool closed = System::closeFile(out.release());
    if (!written || !closed) {
        error = "cannot write " + shown + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    if (!System::renameAt(directory, temporary, name)) {
        error = "cannot rename " + shown + " to " + shownDirectory + "/" + name + ": " +
                std::strerror(errno);
        return false;
    }
    // After the rename the temporary's name is gone, so there is nothing left to remove.
    created.keep();
    return true;
}

} // namespace Impl
} // namespace Plugin
