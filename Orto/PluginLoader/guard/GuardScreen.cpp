// The guard's screen of ELF headers. The dynamic linker checks that the headers fit in the file
// but trusts the loadable segments: one past the end of the file faults when touched, one
// larger than the reservation is mapped over whatever lies beyond it, and a segment that it
// reads from memory (the dynamic section, notes, TLS image) outside the image faults or reads
// a neighbour; so does a relocation, a dynamic-section pointer, a version chain, a symbol's
// version index or a symbol's address that reaches outside the image or its tables. Which of
// those crash depends on the address layout, so a scan cannot prove them harmless; the headers
// can prove them harmful.
#include "guard/GuardScreen.h"
#include "system/System.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Plugin {
namespace Impl {

namespace {

const std::uint32_t PtLoad = 1;
const std::uint32_t PtDynamic = 2;
const std::uint32_t PtNote = 4;
const std::uint32_t PtTls = 7;
const std::uint32_t PtGnuEhFrame = 0x6474e550;
const std::uint32_t PtGnuRelro = 0x6474e552;
const std::uint32_t PtGnuProperty = 0x6474e553;

struct Segment {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
};

std::uint64_t readUnsigned(const unsigned char* at, int bytes, bool bigEndian) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(at[bigEndian ? bytes - 1 - i : i]) << (8 * i);
    return value;
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(System::openFile(path)) {}
    ~ReadOnlyFile() { System::closeFile(fd_); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    /// Reads up to `length` bytes at `offset`; the count read, or -1.
    long read(unsigned char* into, std::size_t length, std::uint64_t offset) const {
        std::size_t done = 0;
        while (done < length) {
            const std::int64_t got = System::readAt(fd_, into + done, length - done, offset + done);
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long>(done);
    }

private:
    int fd_;
};

/// Most libraries keep their program headers in the first page: one read serves both.
const std::size_t FirstRead = 4096;

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool readsFromMemory(std::uint32_t type) {
    return type == PtDynamic || type == PtNote || type == PtTls || type == PtGnuEhFrame ||
           type == PtGnuRelro || type == PtGnuProperty;
}

/// The library's memory image as the dynamic linker lays it out from the file, read on demand.
class Image {
public:
    Image(const ReadOnlyFile& file, const std::vector<unsigned char>& first, std::size_t firstSize,
          const std::vector<Segment>& segments, bool is64, bool bigEndian)
        : file_(file), first_(first), firstSize_(firstSize), segments_(segments), is64_(is64),
          bigEndian_(bigEndian) {
        for (const Segment& s : segments)
            if (s.type == PtLoad) {
                if (!loads_)
                    start_ = s.vaddr;
                end_ = s.vaddr + s.memsz;
                ++loads_;
            }
    }
    std::uint64_t start() const { return start_; }
    std::uint64_t end() const { return end_; }
    bool is64() const { return is64_; }
    bool bigEndian() const { return bigEndian_; }
    bool contains(std::uint64_t address, std::uint64_t length) const {
        return address >= start_ && address <= end_ && length <= end_ - address;
    }
    /// The `length` bytes at `address`, zero where no file bytes back them; false when they do
    /// not lie within one loadable segment or cannot be read.
    bool read(std::uint64_t address, std::uint64_t length, std::vector<unsigned char>& out) const {
        for (const Segment& s : segments_) {
            if (s.type != PtLoad || address < s.vaddr || address - s.vaddr > s.memsz ||
                length > s.memsz - (address - s.vaddr))
                continue;
            if (length > (1u << 26))
                return false;
            out.assign(length, 0);
            const std::uint64_t within = address - s.vaddr;
            if (within >= s.filesz)
                return true;
            const std::uint64_t backed = std::min<std::uint64_t>(length, s.filesz - within);
            const std::uint64_t offset = s.offset + within;
            if (offset + backed <= firstSize_) {
                std::memcpy(out.data(), first_.data() + offset, backed);
                return true;
            }
            return file_.read(out.data(), backed, offset) == static_cast<long>(backed);
        }
        return false;
    }
    std::uint64_t word(const unsigned char* at) const {
        return readUnsigned(at, is64_ ? 8 : 4, bigEndian_);
    }

private:
    const ReadOnlyFile& file_;
    const std::vector<unsigned char>& first_;
    std::size_t firstSize_;
    const std::vector<Segment>& segments_;
    bool is64_;
    bool bigEndian_;
    std::uint64_t start_ = 0, end_ = 0;
    int loads_ = 0;
};

// Dynamic section tags the dynamic linker follows into the image.
const std::uint64_t DtNull = 0, DtNeeded = 1, DtPltRelSz = 2, DtHash = 4, DtStrTab = 5,
                    DtSymTab = 6, DtRela = 7, DtRelaSz = 8, DtStrSz = 10, DtInit = 12, DtFini = 13,
                    DtSoname = 14, DtRpath = 15, DtRel = 17, DtRelSz = 18, DtPltRel = 20,
                    DtJmpRel = 23, DtInitArray = 25, DtFiniArray = 26, DtInitArraySz = 27,
                    DtFiniArraySz = 28, DtRunpath = 29, DtPreinitArray = 32, DtPreinitArraySz = 33,
                    DtGnuHash = 0x6ffffef5, DtVersym = 0x6ffffff0, DtVerdef = 0x6ffffffc,
                    DtVerdefNum = 0x6ffffffd, DtVerneed = 0x6ffffffe, DtVerneedNum = 0x6fffffff;

bool isAddressTag(std::uint64_t tag) {
    switch (tag) {
    case DtHash:
    case DtStrTab:
    case DtSymTab:
    case DtRela:
    case DtInit:
    case DtFini:
    case DtRel:
    case DtJmpRel:
    case DtInitArray:
    case DtFiniArray:
    case DtPreinitArray:
    case DtGnuHash:
    case DtVersym:
    case DtVerdef:
    case DtVerneed:
        return true;
    default:
        return false;
    }
}

/// Every write a relocation table makes must land inside the image: the dynamic linker adds
/// the load address to each offset and writes there, whatever lies there.
bool relocationsFit(const Image& image, std::uint64_t table, std::uint64_t size, bool rela,
                    std::uint64_t& symbols, std::string& reason) {
    if (size == 0)
        return true;
    const std::uint64_t entry = image.is64() ? (rela ? 24 : 16) : (rela ? 12 : 8);
    std::vector<unsigned char> bytes;
    if (!image.read(table, size, bytes)) {
        reason = "its relocation table at " + hex(table) + " lies outside the library's image";
        return false;
    }
    const std::uint64_t word = image.is64() ? 8 : 4;
    for (std::uint64_t at = 0; at + entry <= size; at += entry) {
        const std::uint64_t offset = image.word(bytes.data() + at);
        const std::uint64_t info = image.word(bytes.data() + at + word);
        const std::uint64_t type = image.is64() ? (info & 0xffffffffu) : (info & 0xffu);
        symbols = std::max<std::uint64_t>(symbols, (image.is64() ? info >> 32 : info >> 8) + 1);
        if (type != 0 && !image.contains(offset, word)) {
            reason = "relocation " + std::to_string(at / entry) + " of the table at " + hex(table) +
                     " writes at " + hex(offset) + ", outside the library's image";
            return false;
        }
    }
    return true;
}

/// A 32-bit little-endian field of `bytes`.
std::uint32_t read32(const std::vector<unsigned char>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

/// The version chains: the dynamic linker walks them by the offsets they hold, and reads each
/// name from the string table. `entrySize` and `auxSize` are those of Verneed and Vernaux, or
/// of Verdef and Verdaux; the offsets of the count, first aux, next and aux name/next fields
/// differ between the two.
bool versionsFit(const Image& image, std::uint64_t table, std::uint64_t count, bool needed,
                 std::uint64_t stringSize, std::uint64_t& highest, std::string& reason) {
    const std::uint64_t entrySize = needed ? 16 : 20;
    const std::uint64_t auxSize = needed ? 16 : 8;
    const char* const what = needed ? "version needs" : "version definitions";
    std::uint64_t at = table;
    std::vector<unsigned char> entry, aux;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!image.read(at, entrySize, entry)) {
            reason =
                std::string("its ") + what + " reach " + hex(at) + ", outside the library's image";
            return false;
        }
        // Little-endian fields, as read below; a big-endian file is left to the scan.
        const std::uint64_t auxCount = static_cast<std::uint64_t>(entry[2]) | entry[3] << 8;
        const std::uint64_t auxCountOrFile = needed ? read32(entry, 4) : 0;
        if (needed && auxCountOrFile >= stringSize) {
            reason = std::string("its ") + what + " name string " + std::to_string(auxCountOrFile) +
                     ", past the end of its string table";
            return false;
        }
        const std::uint64_t firstAux = read32(entry, needed ? 8 : 12);
        const std::uint64_t next = read32(entry, needed ? 12 : 16);
        if (!needed)
            highest = std::max<std::uint64_t>(highest, entry[4] | entry[5] << 8);
        const std::uint64_t auxEntries =
            needed ? auxCount : static_cast<std::uint64_t>(entry[6]) | entry[7] << 8;
        std::uint64_t auxAt = at + firstAux;
        for (std::uint64_t k = 0; k < auxEntries; ++k) {
            if (!image.read(auxAt, auxSize, aux)) {
                reason = std::string("its ") + what + " reach " + hex(auxAt) +
                         ", outside the library's image";
                return false;
            }
            const std::uint64_t name = read32(aux, needed ? 8 : 0);
            if (needed)
                highest = std::max<std::uint64_t>(highest, aux[6] | aux[7] << 8);
            if (name >= stringSize) {
                reason = std::string("its ") + what + " name string " + std::to_string(name) +
                         ", past the end of its string table";
                return false;
            }
            auxAt += read32(aux, needed ? 12 : 4);
        }
        if (next == 0)
            break;
        at += next;
    }
    return true;
}

/// The number of dynamic symbols, from the hash tables (0 when they cannot tell).
std::uint64_t symbolCount(const Image& image, std::uint64_t hash, bool haveHash,
                          std::uint64_t gnuHash) {
    std::vector<unsigned char> bytes;
    if (haveHash && image.read(hash, 8, bytes))
        return read32(bytes, 4);
    if (!gnuHash || !image.read(gnuHash, 16, bytes))
        return 0;
    const std::uint64_t buckets = read32(bytes, 0);
    const std::uint64_t offset = read32(bytes, 4);
    const std::uint64_t bloom = read32(bytes, 8) * (image.is64() ? 8 : 4);
    const std::uint64_t bucketsAt = gnuHash + 16 + bloom;
    if (buckets > (1u << 24) || !image.read(bucketsAt, buckets * 4, bytes))
        return 0;
    std::uint64_t last = 0;
    for (std::uint64_t b = 0; b < buckets; ++b)
        last = std::max<std::uint64_t>(last, read32(bytes, b * 4));
    if (last < offset)
        return offset;
    // The chain of the highest bucket ends at the last symbol, marked by its low bit.
    const std::uint64_t chainsAt = bucketsAt + buckets * 4;
    std::vector<unsigned char> chain;
    for (std::uint64_t i = last;; ++i) {
        if (i - last > (1u << 24) || !image.read(chainsAt + (i - offset) * 4, 4, chain))
            return 0;
        if (read32(chain, 0) & 1)
            return i + 1;
    }
}

/// Each symbol's version index names a version the chains define or need: the dynamic linker
/// indexes its table of versions with it unchecked.
bool symbolVersionsFit(const Image& image, std::uint64_t versym, std::uint64_t count,
                       std::uint64_t highest, std::string& reason) {
    std::vector<unsigned char> bytes;
    if (count == 0)
        return true;
    if (count > (1u << 24) || !image.read(versym, count * 2, bytes)) {
        reason = "its symbol versions at " + hex(versym) + " reach outside the library's image";
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t index = (bytes[i * 2] | bytes[i * 2 + 1] << 8) & 0x7fff;
        if (index > highest) {
            reason = "symbol " + std::to_string(i) + " has version " + std::to_string(index) +
                     ", which the library neither defines nor needs";
            return false;
        }
    }
    return true;
}

/// Each symbol's name lies in the string table, and a symbol with an address has it inside the
/// image: the dynamic linker binds other libraries, and this one, to it.
bool symbolsFit(const Image& image, std::uint64_t symtab, std::uint64_t count,
                std::uint64_t stringSize, std::string& reason) {
    const std::uint64_t size = image.is64() ? 24 : 16;
    std::vector<unsigned char> bytes;
    if (count == 0)
        return true;
    if (count > (1u << 24) || !image.read(symtab, count * size, bytes)) {
        reason = "its symbol table at " + hex(symtab) + " reaches outside the library's image";
        return false;
    }
    const std::uint64_t ShnAbs = 0xfff1, SttTls = 6;
    for (std::uint64_t i = 1; i < count; ++i) {
        const unsigned char* symbol = bytes.data() + i * size;
        const std::uint64_t name = readUnsigned(symbol, 4, false);
        const std::uint64_t value = image.word(symbol + (image.is64() ? 8 : 4));
        const std::uint64_t type = symbol[image.is64() ? 4 : 12] & 0xf;
        const std::uint64_t section = readUnsigned(symbol + (image.is64() ? 6 : 14), 2, false);
        if (name >= stringSize) {
            reason = "symbol " + std::to_string(i) + " names string " + std::to_string(name) +
                     ", past the end of its string table";
            return false;
        }
        if (value != 0 && type != SttTls && section != ShnAbs && !image.contains(value, 0)) {
            reason = "symbol " + std::to_string(i) + " has the address " + hex(value) +
                     ", outside the library's image";
            return false;
        }
    }
    return true;
}

/// The dynamic section's pointers, sizes and relocations, as the dynamic linker follows them.
bool dynamicFits(const Image& image, const Segment& dynamic, std::string& reason) {
    const std::uint64_t entrySize = image.is64() ? 16 : 8;
    std::vector<unsigned char> bytes;
    if (!image.read(dynamic.vaddr, dynamic.memsz, bytes))
        return true; // the segment checks have spoken
    std::uint64_t values[64] = {};
    bool seen[64] = {};
    std::vector<std::uint64_t> stringOffsets;
    std::uint64_t verneed = 0, verneedNum = 0, verdef = 0, verdefNum = 0, versym = 0, gnuHash = 0;
    for (std::uint64_t at = 0; at + entrySize <= bytes.size(); at += entrySize) {
        const std::uint64_t tag = image.word(bytes.data() + at);
        const std::uint64_t value = image.word(bytes.data() + at + entrySize / 2);
        if (tag == DtNull)
            break;
        if (isAddressTag(tag) && !image.contains(value, 1)) {
            reason = "its dynamic section points to " + hex(value) + " (tag " + hex(tag) +
                     "), outside the library's image";
            return false;
        }
        if (tag == DtNeeded || tag == DtSoname || tag == DtRpath || tag == DtRunpath)
            stringOffsets.push_back(value);
        if (tag < 64) {
            values[tag] = value;
            seen[tag] = true;
        }
        if (tag == DtVerneed)
            verneed = value;
        if (tag == DtVerneedNum)
            verneedNum = value;
        if (tag == DtVerdef)
            verdef = value;
        if (tag == DtVerdefNum)
            verdefNum = value;
        if (tag == DtVersym)
            versym = value;
        if (tag == DtGnuHash)
            gnuHash = value;
    }
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {DtStrTab, DtStrSz},
        {DtRela, DtRelaSz},
        {DtRel, DtRelSz},
        {DtJmpRel, DtPltRelSz},
        {DtInitArray, DtInitArraySz},
        {DtFiniArray, DtFiniArraySz},
        {DtPreinitArray, DtPreinitArraySz},
    };
    for (const auto& range : ranges)
        if (seen[range.first] && !image.contains(values[range.first], values[range.second])) {
            reason = "its dynamic section's table at " + hex(values[range.first]) + " of " +
                     std::to_string(values[range.second]) +
                     " bytes reaches outside the library's image";
            return false;
        }
    for (std::uint64_t offset : stringOffsets)
        if (seen[DtStrSz] && offset >= values[DtStrSz]) {
            reason = "its dynamic section names string " + std::to_string(offset) +
                     ", past the end of its string table";
            return false;
        }
    // The symbols the relocations name, whose entries and versions the dynamic linker reads.
    std::uint64_t symbols = 0;
    if (seen[DtRela] &&
        !relocationsFit(image, values[DtRela], values[DtRelaSz], true, symbols, reason))
        return false;
    if (seen[DtRel] &&
        !relocationsFit(image, values[DtRel], values[DtRelSz], false, symbols, reason))
        return false;
    if (seen[DtJmpRel] &&
        !relocationsFit(image, values[DtJmpRel], values[DtPltRelSz],
                        !seen[DtPltRel] || values[DtPltRel] == DtRela, symbols, reason))
        return false;
    const std::uint64_t symbolSize = image.is64() ? 24 : 16;
    if (symbols && seen[DtSymTab] &&
        (symbols > (1u << 26) || !image.contains(values[DtSymTab], symbols * symbolSize))) {
        reason = "its relocations name symbol " + std::to_string(symbols - 1) +
                 ", past the end of the library's image";
        return false;
    }
    if (!image.bigEndian() && seen[DtStrSz]) {
        // Indexes 0 and 1 are local and global; others name an entry of the chains.
        std::uint64_t highest = 1;
        if (verneedNum &&
            !versionsFit(image, verneed, verneedNum, true, values[DtStrSz], highest, reason))
            return false;
        if (verdefNum &&
            !versionsFit(image, verdef, verdefNum, false, values[DtStrSz], highest, reason))
            return false;
        const std::uint64_t counted =
            std::max(symbols, symbolCount(image, values[DtHash], seen[DtHash], gnuHash));
        if (versym && !symbolVersionsFit(image, versym, counted, highest, reason))
            return false;
        if (seen[DtSymTab] &&
            !symbolsFit(image, values[DtSymTab], counted, values[DtStrSz], reason))
            return false;
    }
    return true;
}

} // namespace

Screen screenElf(const std::string& path, std::int64_t fileSize, std::string& reason) {
    const ReadOnlyFile file(path);
    if (!file.isOpen())
        return Screen::Plausible;
    std::vector<unsigned char> first(FirstRead);
    const long read = file.read(first.data(), first.size(), 0);
    if (read < 0)
        return Screen::Plausible;
    const std::size_t got = static_cast<std::size_t>(read);
    const unsigned char* header = first.data();
    if (got < 4 || std::memcmp(header,
                               "\x7f"
                               "ELF",
                               4) != 0)
        return Screen::NotElf;
    const bool is64 = header[4] == 2;
    const bool bigEndian = header[5] == 2;
    if ((header[4] != 1 && !is64) || (header[5] != 1 && !bigEndian) || got < (is64 ? 64u : 52u))
        return Screen::Plausible;
    const std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    const std::uint64_t phoff =
        is64 ? readUnsigned(header + 32, 8, bigEndian) : readUnsigned(header + 28, 4, bigEndian);
    const std::uint64_t phentsize = readUnsigned(header + (is64 ? 54 : 42), 2, bigEndian);
    const std::uint64_t phnum = readUnsigned(header + (is64 ? 56 : 44), 2, bigEndian);
    // Headers that do not fit are refused by the dynamic linker itself.
    if (phentsize != (is64 ? 56u : 32u) || phnum == 0 || phoff > size ||
        phnum * phentsize > size - phoff)
        return Screen::Plausible;
    std::vector<unsigned char> table;
    const unsigned char* tableStart;
    if (phoff + phnum * phentsize <= got) {
        tableStart = first.data() + phoff;
    } else {
        table.resize(phnum * phentsize);
        if (file.read(table.data(), table.size(), phoff) != static_cast<long>(table.size()))
            return Screen::Plausible;
        tableStart = table.data();
    }

    std::vector<Segment> segments(phnum);
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const unsigned char* entry = tableStart + i * phentsize;
        Segment& s = segments[i];
        s.type = static_cast<std::uint32_t>(readUnsigned(entry, 4, bigEndian));
        if (is64) {
            s.offset = readUnsigned(entry + 8, 8, bigEndian);
            s.vaddr = readUnsigned(entry + 16, 8, bigEndian);
            s.filesz = readUnsigned(entry + 32, 8, bigEndian);
            s.memsz = readUnsigned(entry + 40, 8, bigEndian);
        } else {
            s.offset = readUnsigned(entry + 4, 4, bigEndian);
            s.vaddr = readUnsigned(entry + 8, 4, bigEndian);
            s.filesz = readUnsigned(entry + 16, 4, bigEndian);
            s.memsz = readUnsigned(entry + 20, 4, bigEndian);
        }
    }

    const Segment* lastLoad = nullptr;
    std::uint64_t lastLoadIndex = 0;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const Segment& s = segments[i];
        if (s.type != PtLoad)
            continue;
        const std::string name = "segment " + std::to_string(i);
        if (s.filesz != 0 && (s.offset + s.filesz < s.offset || s.offset + s.filesz > size)) {
            reason = "truncated: " + name + " ends at byte " + std::to_string(s.offset + s.filesz) +
                     ", the file has " + std::to_string(size) + " bytes";
            return Screen::Unmappable;
        }
        if (s.filesz > s.memsz) {
            reason = name + " takes " + std::to_string(s.filesz) + " bytes of the file into " +
                     std::to_string(s.memsz) + " bytes of memory";
            return Screen::Unmappable;
        }
        if (s.vaddr + s.memsz < s.vaddr) {
            reason = name + " ends past the end of the address space";
            return Screen::Unmappable;
        }
        if (lastLoad && s.vaddr < lastLoad->vaddr) {
            reason = name + " lies below segment " + std::to_string(lastLoadIndex) +
                     " in memory; loadable segments must ascend";
            return Screen::Unmappable;
        }
        lastLoad = &s;
        lastLoadIndex = i;
    }
    if (!lastLoad)
        return Screen::Plausible;
    // The dynamic linker reserves up to the end of the last loadable segment and maps the
    // others inside that reservation without checking that they fit.
    const std::uint64_t imageEnd = lastLoad->vaddr + lastLoad->memsz;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const Segment& s = segments[i];
        if (s.type == PtLoad && s.vaddr + s.memsz > imageEnd) {
            reason = "segment " + std::to_string(i) + " ends at address " + hex(s.vaddr + s.memsz) +
                     ", past the end of the library's image at " + hex(imageEnd);
            return Screen::Unmappable;
        }
    }
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const Segment& s = segments[i];
        if (!readsFromMemory(s.type) || s.memsz == 0)
            continue;
        bool inside = false;
        for (const Segment& load : segments)
            if (load.type == PtLoad && s.vaddr >= load.vaddr && s.vaddr + s.memsz >= s.vaddr &&
                s.vaddr + s.memsz <= load.vaddr + load.memsz)
                inside = true;
        if (!inside) {
            reason = "segment " + std::to_string(i) + " (type " + hex(s.type) +
                     ") lies outside the library's loadable segments";
            return Screen::Unmappable;
        }
    }
    const Image image(file, first, got, segments, is64, bigEndian);
    for (const Segment& s : segments)
        if (s.type == PtDynamic && !dynamicFits(image, s, reason))
            return Screen::Unmappable;
    return Screen::Plausible;
}

} // namespace Impl
} // namespace Plugin
