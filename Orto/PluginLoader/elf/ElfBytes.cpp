// The ELF reader's view of one file and its header pass.
#include "elf/ElfBytes.h"

#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <elf.h>

namespace Plugin {
namespace Impl {
namespace Elf {

namespace {

// Callers pass errno as an argument, so its value is taken before the string work here can change
// it. ENOENT with "cannot open" gives "cannot open: No such file or directory" in the C locale.
std::string errnoText(const char* what, int error) {
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    char buffer[256];
    // Uses the returned pointer, not `buffer`, and copies the text into the string before `buffer`
    // goes away.
    return std::string(what) + ": " + ::strerror_r(error, buffer, sizeof buffer);
}

// At least a page at a time: the headers, the program header table and the notes of a plugin
// usually lie in its first few kilobytes, and the tables its dynamic section names together,
// so few reads serve them all, as system calls are dear.
constexpr std::uint64_t MinimumRead = 4096;

std::string className(unsigned value) {
    if (value == ELFCLASS32)
        return "ELFCLASS32 (1)";
    if (value == ELFCLASS64)
        return "ELFCLASS64 (2)";
    return std::to_string(value);
}

// A known value gives its number and name, as in "62 (EM_X86_64)". An unknown one returns from the
// default case as a bare number, so `name` is not null where the text is joined.
std::string machineName(unsigned value) {
    const char* name = nullptr;
    switch (value) {
    case EM_386:
        name = "EM_386";
        break;
    case EM_X86_64:
        name = "EM_X86_64";
        break;
    case EM_ARM:
        name = "EM_ARM";
        break;
    case EM_AARCH64:
        name = "EM_AARCH64";
        break;
    default:
        return std::to_string(value);
    }
    return std::to_string(value) + " (" + name + ")";
}

// The value itself is the index, so the names must stay in the order of the ET_ constants from 0
// to 4: 3 gives "3 (ET_DYN)", while 5 fails the bound and gives "5".
std::string typeName(unsigned value) {
    static const char* const names[] = {"ET_NONE", "ET_REL", "ET_EXEC", "ET_DYN", "ET_CORE"};
    if (value < sizeof names / sizeof names[0])
        return std::to_string(value) + " (" + names[value] + ")";
    return std::to_string(value);
}

// One body serves both classes, whose structures share field names but differ in widths and order.
// It expects the class and encoding to be checked already and `start` to hold the first bytes of
// the file. Each failed check leaves its reason in `damage`; the table is viewed only after its
// range is known to lie in the file.
template <typename Ehdr, typename Phdr>
bool readSegments(ByteSource& source, const unsigned char* start, ElfPlatform platform,
                  Headers& headers) {
    const std::uint64_t size = source.size();
    // The identification needs only 16 bytes, so a shorter header can still get here: a 64-bit
    // file of 40 bytes is refused because its header takes 64.
    if (size < sizeof(Ehdr)) {
        headers.damage = "ELF header outside the file: it needs " + std::to_string(sizeof(Ehdr)) +
                         " bytes, the file has " + std::to_string(size) + " bytes";
        return false;
    }
    // Copied, not cast, because a byte buffer promises no alignment for the structure.
    Ehdr header;
    std::memcpy(&header, start, sizeof header);

    if (header.e_machine != platform.machine) {
        headers.damage = "wrong machine: " + machineName(header.e_machine) +
                         ", this platform needs " + machineName(platform.machine);
        return false;
    }
    if (header.e_type != ET_DYN) {
        headers.damage = "not a shared object: its type is " + typeName(header.e_type) +
                         ", a plugin library needs 3 (ET_DYN)";
        return false;
    }
    // The loop below steps by sizeof(Phdr), so another entry size would make it read every entry
    // after the first from the wrong place.
    if (header.e_phentsize != sizeof(Phdr)) {
        headers.damage = "wrong program header entry size: " + std::to_string(header.e_phentsize) +
                         " bytes, expected " + std::to_string(sizeof(Phdr));
        return false;
    }
    // Widened before the multiplication. The count has 16 bits, so the table takes at most 65535 *
    // 56 bytes in a 64-bit file, and the later cast to size_t loses nothing.
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Phdr);
    if (!fits(header.e_phoff, tableSize, size)) {
        headers.damage =
            "program header table outside the file: " + std::to_string(header.e_phnum) +
            " entries at byte " + std::to_string(header.e_phoff) + " end at byte " +
            decimalSum(header.e_phoff, tableSize) + ", the file has " + std::to_string(size) +
            " bytes";
        return false;
    }
    const unsigned char* table =
        source.view(header.e_phoff, static_cast<std::size_t>(tableSize), headers.damage);
    // Null means a failed read, with `damage` already set by the view. An empty table of a file is
    // no failure, as FileSource gives a non-null pointer for zero bytes.
    if (!table)
        return false;
    headers.segments.reserve(header.e_phnum);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr entry;
        std::memcpy(&entry, table + i * sizeof(Phdr), sizeof entry);
        Segment segment;
        segment.type = entry.p_type;
        segment.flags = entry.p_flags;
        segment.offset = entry.p_offset;
        segment.vaddr = entry.p_vaddr;
        segment.fileSize = entry.p_filesz;
        segment.memorySize = entry.p_memsz;
        segment.align = entry.p_align;
        headers.segments.push_back(segment);
    }
    return true;
}

} // namespace

// Keeps the pointer without copying, so the caller's buffer must outlive this source and the views
// taken from it.
MemorySource::MemorySource(const void* data, std::size_t size)
    : data_(static_cast<const unsigned char*>(data)) {
    size_ = size;
}

// Nothing is read here, so nothing can fail and `error` stays untouched. The bounds rest wholly on
// the caller's check.
const unsigned char* MemorySource::view(std::uint64_t offset, std::size_t, std::string&) {
    return data_ + offset;
}

// A failure does not throw: it leaves size_ at 0 and `error` filled, so the caller must look at
// `error` before using the source.
FileSource::FileSource(const std::string& path, std::string& error) {
    // Without blocking: a named pipe must not stall the reader.
    fd_ = System::openFile(path);
    if (fd_ < 0) {
        error = errnoText("cannot open", errno);
        return;
    }
    haveStatus_ = System::fileStatus(fd_, status_);
    if (!haveStatus_) {
        error = errnoText("cannot stat", errno);
    } else if (status_.type != System::FileType::Regular) {
        error = status_.type == System::FileType::Directory ? "not a regular file: a directory"
                                                            : "not a regular file";
    } else {
        // The size is taken once, and later ranges are checked against it even if the file changes
        // meanwhile; readFully reports a file that has become shorter.
        size_ = static_cast<std::uint64_t>(status_.size);
    }
}

FileSource::~FileSource() {
    System::closeFile(fd_);
}

// A range that lies wholly in one kept chunk is served from it; otherwise a new chunk is read from
// `offset` on. In a file of 10000 bytes, view(0, 64) reads 4096 bytes, view(64, 616) then needs no
// read, and view(9000, 100) reads the last 1000.
const unsigned char* FileSource::view(std::uint64_t offset, std::size_t length,
                                      std::string& error) {
    // Null would mean failure, so an empty range gets the address of a real byte, which nobody may
    // read past.
    static const unsigned char nothing = 0;
    if (length == 0)
        return &nothing;
    for (const Chunk& chunk : chunks_)
        if (offset >= chunk.offset && offset - chunk.offset <= chunk.size &&
            length <= chunk.size - (offset - chunk.offset))
            return chunk.bytes.get() + (offset - chunk.offset);
    Chunk chunk;
    chunk.offset = offset;
    // Cutting at the end of the file never takes the chunk below `length`, since the caller has
    // checked that the range fits.
    chunk.size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(length, MinimumRead), size_ - offset));
    chunk.bytes.reset(new unsigned char[chunk.size]);
    if (!readFully(chunk.offset, chunk.size, chunk.bytes.get(), error))
        return nullptr;
    // Added only after a full read, so a failed range leaves no chunk behind. Moving the chunk
    // moves only its pointer; the bytes stay where they are.
    chunks_.push_back(std::move(chunk));
    return chunks_.back().bytes.get();
}

// One call may return fewer bytes than asked: after 1000 of 4096, the next asks for 3096 at offset
// + 1000.
bool FileSource::readFully(std::uint64_t offset, std::size_t length, unsigned char* out,
                           std::string& error) {
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t got = System::readAt(fd_, out + done, length - done, offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errnoText("cannot read", errno);
            return false;
        }
        // The end came before the size measured at opening. Without this case `done` would stop
        // growing and the loop would not end.
        if (got == 0) {
            error = "cannot read: the file ended at byte " + std::to_string(offset + done) +
                    " while it was read, it had " + std::to_string(size_) + " bytes";
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

/// The exact decimal text of a + b, which may not fit in 64 bits.
std::string decimalSum(std::uint64_t a, std::uint64_t b) {
    // Tested by subtraction, as a + b would already have wrapped.
    if (a <= std::numeric_limits<std::uint64_t>::max() - b)
        return std::to_string(a + b);
    const std::string x = std::to_string(a);
    const std::string y = std::to_string(b);
    std::string sum;
    int carry = 0;
    // Adds digit by digit from the right, as on paper, and goes on while a carry is left:
    // 18446744073709551615 + 1 gives 18446744073709551616.
    for (std::size_t i = 0; i < x.size() || i < y.size() || carry; ++i) {
        int digit = carry;
        if (i < x.size())
            digit += x[x.size() - 1 - i] - '0';
        if (i < y.size())
            digit += y[y.size() - 1 - i] - '0';
        sum += static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
    std::reverse(sum.begin(), sum.end());
    return sum;
}

// Checks run from the magic to the segments, each relying on those before it, and the first
// failure ends the pass. Callers test `damage`: when it is set, `segments` is empty. Only a
// missing or incomplete magic sets `notElf`.
Headers readHeaders(ByteSource& source, ElfPlatform platform) {
    Headers headers;
    const std::uint64_t size = source.size();
    if (size < 4) {
        headers.damage = "not an ELF file: the file has " + std::to_string(size) + " bytes";
        headers.notElf = true;
        return headers;
    }
    // One view for the identification and the header of either class.
    const std::size_t startSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof(Elf64_Ehdr)));
    // Zero-filled, so the bytes past the end of a file shorter than 64 bytes have a defined value.
    unsigned char start[sizeof(Elf64_Ehdr)] = {};
    const unsigned char* const viewed = source.view(0, startSize, headers.damage);
    if (!viewed)
        return headers;
    std::memcpy(start, viewed, startSize);
    const unsigned char* const ident = start;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        static const char hex[] = "0123456789abcdef";
        std::string bytes;
        // High half of each byte first: a script that begins with "#!/b" is reported as "23 21 2f
        // 62".
        for (int i = 0; i < SELFMAG; ++i) {
            bytes += i ? " " : "";
            bytes += hex[ident[i] >> 4];
            bytes += hex[ident[i] & 0xf];
        }
        headers.damage = "not an ELF file: it begins with the bytes " + bytes + ", not 7f 45 4c 46";
        headers.notElf = true;
        return headers;
    }
    // Comes after the magic, so a 10-byte file that begins with it counts as a damaged ELF file,
    // not as something else.
    if (size < EI_NIDENT) {
        headers.damage = "ELF header outside the file: it needs at least 16 bytes, the file has " +
                         std::to_string(size) + " bytes";
        return headers;
    }
    if (ident[EI_CLASS] != platform.elfClass) {
        headers.damage = "wrong ELF class: " + className(ident[EI_CLASS]) +
                         ", this platform needs " + className(platform.elfClass);
        return headers;
    }
    // The header fields are copied in the byte order of the host, so only little-endian files give
    // right numbers.
    if (ident[EI_DATA] != ELFDATA2LSB) {
        headers.damage = "wrong data encoding: " + std::to_string(ident[EI_DATA]) +
                         ", this platform needs 1 (ELFDATA2LSB, little-endian)";
        return headers;
    }
    if (ident[EI_VERSION] != EV_CURRENT) {
        headers.damage = "wrong ELF version: " + std::to_string(ident[EI_VERSION]) + ", expected 1";
        return headers;
    }
    const bool read = platform.elfClass == ELFCLASS64
                          ? readSegments<Elf64_Ehdr, Elf64_Phdr>(source, start, platform, headers)
                          : readSegments<Elf32_Ehdr, Elf32_Phdr>(source, start, platform, headers);
    if (!read) {
        headers.segments.clear();
        return headers;
    }
    for (std::size_t i = 0; i < headers.segments.size(); ++i) {
        const Segment& segment = headers.segments[i];
        // Uses the size in the file, as memory beyond it has no bytes there. Offset 4096 with 8192
        // bytes ends at 12288, which truncates a file of 10000. Other segment types are not
        // checked here.
        if (segment.type == PT_LOAD && !fits(segment.offset, segment.fileSize, size)) {
            headers.damage = "truncated: segment " + std::to_string(i) + " ends at byte " +
                             decimalSum(segment.offset, segment.fileSize) + ", the file has " +
                             std::to_string(size) + " bytes";
            headers.truncated = true;
            headers.segments.clear();
            return headers;
        }
    }
    return headers;
}

} // namespace Elf
} // namespace Impl
} // namespace Plugin
