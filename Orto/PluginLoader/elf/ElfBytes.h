// The ELF reader's one view of a file: its bytes, read once and checked against its size, and
// its ELF and program headers (private to elf/).
#pragma once

#include "elf/ElfReader.h"
#include "system/System.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Elf {

/// One file's bytes as the reader sees them: a buffer in memory, or a file opened once and
/// sized once, whose ranges are read when first asked for and kept, so that no byte of its
/// headers is read twice.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    std::uint64_t size() const { return size_; }
    /// The `length` bytes at `offset`, which the caller has checked to lie in the file; valid
    /// as long as the source. Null with `error` set when they cannot be read.
    virtual const unsigned char* view(std::uint64_t offset, std::size_t length,
                                      std::string& error) = 0;

protected:
    std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, std::size_t size);
    const unsigned char* view(std::uint64_t offset, std::size_t length,
                              std::string& error) override;

private:
    const unsigned char* data_;
};

class FileSource final : public ByteSource {
public:
    /// Opens the file without blocking and sizes it; `error` says why when it cannot, or when
    /// it is not a regular file.
    FileSource(const std::string& path, std::string& error);
    ~FileSource() override;
    /// The status of the file opened, read whatever its type; null when it could not be.
    const System::FileStatus* status() const { return haveStatus_ ? &status_ : nullptr; }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    const unsigned char* view(std::uint64_t offset, std::size_t length,
                              std::string& error) override;

private:
    struct Chunk {
        std::uint64_t offset = 0;
        std::size_t size = 0;
        /// Not zeroed first: every byte of it is read from the file before it is looked at.
        std::unique_ptr<unsigned char[]> bytes;
    };
    bool readFully(std::uint64_t offset, std::size_t length, unsigned char* out,
                   std::string& error);

    int fd_ = -1;
    bool haveStatus_ = false;
    System::FileStatus status_;
    // A deque keeps every chunk where it is while more are added.
    std::deque<Chunk> chunks_;
};

/// A program header, whatever the class.
struct Segment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t memorySize = 0;
    std::uint64_t align = 0;
};

/// What the header pass found: the segments, or the damage and what kind it is.
struct Headers {
    std::string damage;
    bool notElf = false;    ///< no ELF magic: the dynamic linker refuses it at once
    bool truncated = false; ///< a loadable segment ends past the end of the file
    std::vector<Segment> segments;
};

/// Reads the ELF header and the program header table of a file of `platform` and checks that
/// the loadable segments lie in the file; on failure `damage` says why, with the numbers.
Headers readHeaders(ByteSource& source, ElfPlatform platform);

/// The guard's screen of a file whose header pass gave `headers`.
ElfScreen screen(ByteSource& source, const Headers& headers, ElfPlatform platform);

/// Whether [offset, offset + length) lies inside `size` bytes, without overflow.
inline bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

/// The exact decimal text of a + b, which may not fit in 64 bits.
std::string decimalSum(std::uint64_t a, std::uint64_t b);

} // namespace Elf
} // namespace Impl
} // namespace Plugin
