// The bounds-checked ELF reader: headers, loadable segments and metadata notes of a file that
// is read, never loaded.
#include "elf/ElfReader.h"
#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <elf.h>

namespace Plugin {
namespace Impl {

namespace {

// The metadata note's owner, type and record versions; PluginRegistration.h writes them.
constexpr char NoteOwner[] = "PluginLoader";
constexpr std::uint32_t NoteType = 1;
constexpr std::uint32_t UnplacedVersion = 1;
constexpr std::uint32_t PlacedVersion = 2;
constexpr std::size_t NoteHeaderSize = 12;

/// Where the bytes come from: a file read with pread, or memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    std::uint64_t size() const { return size_; }
    /// Reads `length` bytes at `offset`, which the caller has checked to lie in the file;
    /// false with `error` set when the read fails.
    virtual bool read(std::uint64_t offset, std::size_t length, unsigned char* out,
                      std::string& error) = 0;

protected:
    std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, std::size_t size)
        : data_(static_cast<const unsigned char*>(data)) {
        size_ = size;
    }
    bool read(std::uint64_t offset, std::size_t length, unsigned char* out, std::string&) override {
        if (length > 0)
            std::memcpy(out, data_ + offset, length);
        return true;
    }

private:
    const unsigned char* data_;
};

std::string errnoText(const char* what, int error) {
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    char buffer[256];
    return std::string(what) + ": " + ::strerror_r(error, buffer, sizeof buffer);
}

class FileSource final : public ByteSource {
public:
    /// Opens and sizes the file; `error` says why when it cannot.
    FileSource(const std::string& path, std::string& error) {
        // Without blocking: a named pipe in a plugin directory must not stall the reader.
        fd_ = System::openFile(path);
        if (fd_ < 0) {
            error = errnoText("cannot open", errno);
            return;
        }
        System::FileStatus status;
        if (!System::fileStatus(fd_, status)) {
            error = errnoText("cannot stat", errno);
        } else if (status.type != System::FileType::Regular) {
            error = status.type == System::FileType::Directory ? "not a regular file: a directory"
                                                               : "not a regular file";
        } else {
            size_ = static_cast<std::uint64_t>(status.size);
        }
    }
    ~FileSource() override { System::closeFile(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool read(std::uint64_t offset, std::size_t length, unsigned char* out,
              std::string& error) override {
        // The headers, the program header table and the notes of a plugin usually lie in the
        // first few kilobytes: one read serves them all, as system calls are dear.
        if (!prefixRead_) {
            prefixRead_ = true;
            prefix_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, PrefixSize)));
            if (!readFully(0, prefix_.size(), prefix_.data(), error))
                return false;
        }
        if (offset + length <= prefix_.size()) {
            if (length > 0)
                std::memcpy(out, prefix_.data() + offset, length);
            return true;
        }
        return readFully(offset, length, out, error);
    }

private:
    static constexpr std::size_t PrefixSize = 4096;

    bool readFully(std::uint64_t offset, std::size_t length, unsigned char* out,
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
            if (got == 0) {
                error = "cannot read: the file ended at byte " + std::to_string(offset + done) +
                        " while it was read, it had " + std::to_string(size_) + " bytes";
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    bool prefixRead_ = false;
    std::vector<unsigned char> prefix_;
};

/// The exact decimal text of a + b, which may not fit in 64 bits.
std::string decimalSum(std::uint64_t a, std::uint64_t b) {
    if (a <= std::numeric_limits<std::uint64_t>::max() - b)
        return std::to_string(a + b);
    const std::string x = std::to_string(a);
    const std::string y = std::to_string(b);
    std::string sum;
    int carry = 0;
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

/// Whether [offset, offset + length) lies inside a file of `size` bytes, without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

std::string className(unsigned value) {
    if (value == ELFCLASS32)
        return "ELFCLASS32 (1)";
    if (value == ELFCLASS64)
        return "ELFCLASS64 (2)";
    return std::to_string(value);
}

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

std::string typeName(unsigned value) {
    static const char* const names[] = {"ET_NONE", "ET_REL", "ET_EXEC", "ET_DYN", "ET_CORE"};
    if (value < sizeof names / sizeof names[0])
        return std::to_string(value) + " (" + names[value] + ")";
    return std::to_string(value);
}

/// A program header, whatever the class.
struct Segment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t align = 0;
};

/// What the header pass found: the segments, or the damage and whether it is a truncation.
struct Headers {
    std::string damage;
    bool truncated = false;
    std::vector<Segment> segments;
};

template <typename Ehdr, typename Phdr>
bool readSegments(ByteSource& source, const unsigned char* start, ElfPlatform platform,
                  Headers& headers) {
    const std::uint64_t size = source.size();
    if (size < sizeof(Ehdr)) {
        headers.damage = "ELF header outside the file: it needs " + std::to_string(sizeof(Ehdr)) +
                         " bytes, the file has " + std::to_string(size) + " bytes";
        return false;
    }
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
    if (header.e_phentsize != sizeof(Phdr)) {
        headers.damage = "wrong program header entry size: " + std::to_string(header.e_phentsize) +
                         " bytes, expected " + std::to_string(sizeof(Phdr));
        return false;
    }
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Phdr);
    if (!fits(header.e_phoff, tableSize, size)) {
        headers.damage =
            "program header table outside the file: " + std::to_string(header.e_phnum) +
            " entries at byte " + std::to_string(header.e_phoff) + " end at byte " +
            decimalSum(header.e_phoff, tableSize) + ", the file has " + std::to_string(size) +
            " bytes";
        return false;
    }
    std::vector<unsigned char> table(static_cast<std::size_t>(tableSize));
    if (!source.read(header.e_phoff, table.size(), table.data(), headers.damage))
        return false;
    headers.segments.reserve(header.e_phnum);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr entry;
        std::memcpy(&entry, table.data() + i * sizeof(Phdr), sizeof entry);
        Segment segment;
        segment.type = entry.p_type;
        segment.flags = entry.p_flags;
        segment.offset = entry.p_offset;
        segment.fileSize = entry.p_filesz;
        segment.align = entry.p_align;
        headers.segments.push_back(segment);
    }
    return true;
}

/// Reads the ELF header and the program header table and checks the loadable segments'
/// extent; on failure `damage` is set.
Headers readHeaders(ByteSource& source, ElfPlatform platform) {
    Headers headers;
    const std::uint64_t size = source.size();
    if (size < 4) {
        headers.damage = "not an ELF file: the file has " + std::to_string(size) + " bytes";
        return headers;
    }
    // One read for the identification and the header of either class.
    unsigned char start[sizeof(Elf64_Ehdr)] = {};
    const std::size_t startSize =
        size < sizeof start ? static_cast<std::size_t>(size) : sizeof start;
    if (!source.read(0, startSize, start, headers.damage))
        return headers;
    const unsigned char* const ident = start;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        static const char hex[] = "0123456789abcdef";
        std::string bytes;
        for (int i = 0; i < SELFMAG; ++i) {
            bytes += i ? " " : "";
            bytes += hex[ident[i] >> 4];
            bytes += hex[ident[i] & 0xf];
        }
        headers.damage = "not an ELF file: it begins with the bytes " + bytes + ", not 7f 45 4c 46";
        return headers;
    }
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

std::uint32_t number(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

/// Where a record's registration stands: version 2 records name their unit and their rank in
/// it, version 1 records stand where they lie.
struct Placement {
    bool placed = false;
    std::uint32_t unit = 0;
    std::uint32_t position = 0;
};

/// Parses one metadata record; on failure returns false with `what` set.
bool parseRecord(const unsigned char* record, std::size_t size, ElfPluginRecord& out,
                 Placement& placement, std::string& what) {
    if (size < 4) {
        what = "the record has " + std::to_string(size) + " bytes, too few for its version";
        return false;
    }
    const std::uint32_t version = number(record);
    if (version != UnplacedVersion && version != PlacedVersion) {
        what = "unknown record version " + std::to_string(version) + ", expected 1 or 2";
        return false;
    }
    std::size_t at = 4;
    if (version == PlacedVersion) {
        if (size < 12) {
            what = "the record has " + std::to_string(size) +
                   " bytes, too few for its version, unit and position";
            return false;
        }
        placement.placed = true;
        placement.unit = number(record + 4);
        placement.position = number(record + 8);
        at = 12;
    }
    static const char* const fieldNames[] = {"key", "name", "group", "provides", "requires"};
    std::string* const fields[] = {&out.key, &out.name, &out.group, &out.provides, &out.requires_};
    for (std::size_t f = 0; f < 5; ++f) {
        const std::string field = fieldNames[f];
        if (size - at < 4) {
            what = "the record ends at byte " + std::to_string(size) +
                   " before the length of the " + field + " at byte " + std::to_string(at);
            return false;
        }
        const std::uint32_t length = number(record + at);
        at += 4;
        if (length >= size - at) {
            what = "the " + field + " (" + std::to_string(length) + " bytes and a NUL at byte " +
                   std::to_string(at) + ") runs past the end of the record at byte " +
                   std::to_string(size);
            return false;
        }
        const unsigned char* text = record + at;
        if (const void* nul = std::memchr(text, 0, length)) {
            what = "the " + field + " holds a NUL at byte " +
                   std::to_string(at + static_cast<std::size_t>(
                                           static_cast<const unsigned char*>(nul) - text)) +
                   " of the record";
            return false;
        }
        if (text[length] != 0) {
            what = "the " + field + " is not followed by a NUL at byte " +
                   std::to_string(at + length) + " of the record";
            return false;
        }
        fields[f]->assign(reinterpret_cast<const char*>(text), length);
        at += std::size_t{length} + 1;
    }
    if (at != size) {
        what = "the record has " + std::to_string(size - at) + " bytes after the requires";
        return false;
    }
    return true;
}

std::uint64_t alignUp(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

/// Walks the notes of one note segment (bytes at file offset `base`); notes that begin before
/// `consumed` were already read from an overlapping segment.
bool readNotes(const std::vector<unsigned char>& bytes, std::uint64_t base, std::size_t index,
               std::uint64_t align, std::uint64_t& consumed, ElfInspection& inspection,
               std::vector<Placement>& placements) {
    const std::uint64_t size = bytes.size();
    std::uint64_t at = 0;
    while (at < size) {
        const auto where = [&] {
            return " at byte " + std::to_string(base + at) + " (segment " + std::to_string(index) +
                   ")";
        };
        if (size - at < NoteHeaderSize) {
            inspection.damage = "malformed note" + where() + ": " + std::to_string(size - at) +
                                " bytes are left in the segment, a note header needs 12";
            return false;
        }
        const std::uint64_t nameSize = number(bytes.data() + at);
        const std::uint64_t descSize = number(bytes.data() + at + 4);
        const std::uint32_t type = number(bytes.data() + at + 8);
        // The 32-bit sizes cannot overflow these 64-bit sums.
        const std::uint64_t nameAt = at + NoteHeaderSize;
        const std::uint64_t descAt = alignUp(nameAt + nameSize, align);
        if (nameAt + nameSize > size || descAt + descSize > size) {
            inspection.damage = "malformed note" + where() + ": its name (" +
                                std::to_string(nameSize) + " bytes) and description (" +
                                std::to_string(descSize) + " bytes) run past the end of the " +
                                "segment at byte " + std::to_string(base + size);
            return false;
        }
        const bool ours = nameSize == sizeof NoteOwner &&
                          std::memcmp(bytes.data() + nameAt, NoteOwner, sizeof NoteOwner) == 0;
        if (ours && type == NoteType && base + at >= consumed) {
            ElfPluginRecord record;
            Placement placement;
            std::string what;
            if (!parseRecord(bytes.data() + descAt, static_cast<std::size_t>(descSize), record,
                             placement, what)) {
                inspection.damage = "malformed metadata note" + where() + ": " + what;
                return false;
            }
            inspection.plugins.push_back(std::move(record));
            placements.push_back(placement);
        }
        // The last note of a segment may lack its padding.
        at = std::min(alignUp(descAt + descSize, align), size);
    }
    consumed = std::max(consumed, base + size);
    return true;
}

/// Puts the records in the order of their registrations. A unit's notes lie together, in the
/// order its compiler chose, and the units follow the link order, which is also the order of
/// their static initialisation; so each run of records of one unit is sorted by position.
void orderByRegistration(std::vector<ElfPluginRecord>& records,
                         const std::vector<Placement>& placements) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        if (placements[begin].placed)
            while (end < order.size() && placements[end].placed &&
                   placements[end].unit == placements[begin].unit)
                ++end;
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(end),
                         [&placements](std::size_t a, std::size_t b) {
                             return placements[a].position < placements[b].position;
                         });
        begin = end;
    }
    std::vector<ElfPluginRecord> sorted;
    sorted.reserve(records.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
}

ElfInspection inspect(ByteSource& source, ElfPlatform platform) {
    ElfInspection inspection;
    Headers headers = readHeaders(source, platform);
    if (!headers.damage.empty()) {
        inspection.damage = std::move(headers.damage);
        return inspection;
    }
    const std::vector<Segment>& segments = headers.segments;
    std::size_t loadable = 0;
    std::size_t executable = 0;
    bool code = false;
    for (const Segment& segment : segments) {
        if (segment.type != PT_LOAD)
            continue;
        ++loadable;
        if (segment.flags & PF_X) {
            ++executable;
            code = code || segment.fileSize > 0;
        }
    }
    if (!code) {
        inspection.damage =
            "no executable loadable segment with data: " + std::to_string(loadable) +
            " loadable segments, " + std::to_string(executable) +
            " executable, none with bytes in the file";
        return inspection;
    }

    std::vector<std::size_t> notes;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i].type == PT_NOTE)
            notes.push_back(i);
    std::stable_sort(notes.begin(), notes.end(), [&segments](std::size_t a, std::size_t b) {
        return segments[a].offset < segments[b].offset;
    });
    std::uint64_t consumed = 0;
    std::vector<unsigned char> bytes;
    std::vector<Placement> placements;
    for (const std::size_t i : notes) {
        const Segment& segment = segments[i];
        if (!fits(segment.offset, segment.fileSize, source.size())) {
            inspection.damage = "note segment " + std::to_string(i) + " ends at byte " +
                                decimalSum(segment.offset, segment.fileSize) + ", the file has " +
                                std::to_string(source.size()) + " bytes";
            inspection.plugins.clear();
            return inspection;
        }
        if (segment.fileSize > std::numeric_limits<std::size_t>::max() / 2) {
            inspection.damage = "note segment " + std::to_string(i) +
                                " is too large to read: " + std::to_string(segment.fileSize) +
                                " bytes";
            inspection.plugins.clear();
            return inspection;
        }
        bytes.resize(static_cast<std::size_t>(segment.fileSize));
        if (!source.read(segment.offset, bytes.size(), bytes.data(), inspection.damage) ||
            !readNotes(bytes, segment.offset, i, segment.align == 8 ? 8 : 4, consumed, inspection,
                       placements)) {
            inspection.plugins.clear();
            return inspection;
        }
    }
    orderByRegistration(inspection.plugins, placements);
    inspection.hasMetadata = !inspection.plugins.empty();
    return inspection;
}

} // namespace

ElfPlatform ElfPlatform::native() {
#if defined(__x86_64__)
    return ElfPlatform{ELFCLASS64, EM_X86_64};
#elif defined(__i386__)
    return ElfPlatform{ELFCLASS32, EM_386};
#else
#error "ElfPlatform::native: only x86-64 and i386 are supported"
#endif
}

ElfInspection inspectElfFile(const std::string& path) {
    std::string error;
    FileSource source(path, error);
    if (!error.empty()) {
        ElfInspection inspection;
        inspection.damage = std::move(error);
        return inspection;
    }
    return inspect(source, ElfPlatform::native());
}

ElfInspection inspectElfImage(const void* data, std::size_t size, ElfPlatform platform) {
    MemorySource source(data, size);
    return inspect(source, platform);
}

ElfSegmentCheck checkElfSegments(const std::string& path) {
    ElfSegmentCheck check;
    FileSource source(path, check.message);
    if (!check.message.empty())
        return check;
    Headers headers = readHeaders(source, ElfPlatform::native());
    check.message = std::move(headers.damage);
    check.status = headers.truncated       ? ElfSegmentStatus::Truncated
                   : check.message.empty() ? ElfSegmentStatus::Sound
                                           : ElfSegmentStatus::Unchecked;
    return check;
}

} // namespace Impl
} // namespace Plugin
