// The guard's screen of ELF headers. The dynamic linker checks that the headers fit in the file
// but trusts the loadable segments: one past the end of the file faults when touched, one
// larger than the reservation is mapped over whatever lies beyond it, and a segment that it
// reads from memory (the dynamic section, notes, TLS image) outside the image faults or reads
// a neighbour; so does a relocation, a dynamic-section pointer, a version chain, a symbol's
// version index or a symbol's address that reaches outside the image or its tables. Which of
// those crash depends on the address layout, so a trial open cannot prove them harmless; the
// headers can prove them harmful.
#include "elf/ElfBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <elf.h>

namespace Plugin {
namespace Impl {
namespace Elf {

namespace {

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

/// What one check found.
enum class Found {
    Nothing, ///< nothing harmful, as far as it looked
    Harm,    ///< a fault to come; the reason says which
    GaveUp,  ///< the work allowed for the file was spent
};

/// The work a screen may do on one file: each table entry it examines costs a step. An honest
/// file's tables hold fewer entries than it has bytes, so that bound costs it nothing.
class Budget {
public:
    explicit Budget(std::uint64_t fileSize) : limit_(fileSize + (1u << 16)) {}
    /// False, and the budget spent, when `steps` more would pass the bound.
    bool take(std::uint64_t steps) {
        if (steps > limit_ - used_) {
            used_ = limit_;
            exhausted_ = true;
            return false;
        }
        used_ += steps;
        return true;
    }
    std::uint64_t used() const { return used_; }
    std::uint64_t remaining() const { return limit_ - used_; }
    std::uint64_t limit() const { return limit_; }
    bool exhausted() const { return exhausted_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool exhausted_ = false;
};

/// The reads of memory the dynamic linker makes from a segment other than the loadable ones.
bool readsFromMemory(std::uint32_t type) {
    return type == PT_DYNAMIC || type == PT_NOTE || type == PT_TLS || type == PT_GNU_EH_FRAME ||
           type == PT_GNU_RELRO || type == PT_GNU_PROPERTY;
}

/// The largest table the screen copies at once; an honest library's are far smaller.
const std::uint64_t MaxTableBytes = std::uint64_t{1} << 26;

/// The library's memory image as the dynamic linker lays it out from the file, read through
/// the file's one view.
class Image {
public:
    Image(ByteSource& source, const std::vector<Segment>& segments, bool is64)
        : source_(source), segments_(segments), is64_(is64) {
        bool first = true;
        for (const Segment& s : segments)
            if (s.type == PT_LOAD) {
                if (first)
                    start_ = s.vaddr;
                first = false;
                end_ = s.vaddr + s.memorySize;
            }
    }
    bool is64() const { return is64_; }
    std::uint64_t wordSize() const { return is64_ ? 8 : 4; }
    bool contains(std::uint64_t address, std::uint64_t length) const {
        return address >= start_ && address <= end_ && length <= end_ - address;
    }
    /// The `length` bytes at `address`: the file's own bytes where they back all of them, else
    /// a copy in `scratch`, zero where no file bytes back them; null when they do not lie
    /// within one loadable segment or cannot be read. Valid while the source and `scratch` are.
    const unsigned char* read(std::uint64_t address, std::uint64_t length,
                              std::vector<unsigned char>& scratch) const {
        static const unsigned char nothing = 0;
        for (const Segment& s : segments_) {
            if (s.type != PT_LOAD || address < s.vaddr || address - s.vaddr > s.memorySize ||
                length > s.memorySize - (address - s.vaddr))
                continue;
            if (length > MaxTableBytes)
                return nullptr;
            const std::uint64_t within = address - s.vaddr;
            if (length == 0)
                return &nothing;
            if (within >= s.fileSize) {
                scratch.assign(static_cast<std::size_t>(length), 0);
                return scratch.data();
            }
            // The header pass checked that the file holds every loadable segment's bytes.
            const std::uint64_t backed = std::min<std::uint64_t>(length, s.fileSize - within);
            const unsigned char* bytes =
                source_.view(s.offset + within, static_cast<std::size_t>(backed), readError_);
            if (!bytes || backed == length)
                return bytes;
            scratch.assign(static_cast<std::size_t>(length), 0);
            std::memcpy(scratch.data(), bytes, static_cast<std::size_t>(backed));
            return scratch.data();
        }
        return nullptr;
    }
    /// Why a read of the file failed, which makes every later finding moot; empty if none did.
    const std::string& readError() const { return readError_; }
    /// A field of `bytes` of this class's address size, or of 2 or 4 bytes; little-endian.
    std::uint64_t word(const unsigned char* at) const { return number(at, is64_ ? 8 : 4); }
    static std::uint64_t number(const unsigned char* at, int bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The file's byte order is the machine's: one load of each field.
        switch (bytes) {
        case 2: {
            std::uint16_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        case 4: {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        case 8: {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        default:
            break;
        }
#endif
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        return value;
    }

private:
    ByteSource& source_;
    const std::vector<Segment>& segments_;
    bool is64_;
    std::uint64_t start_ = 0, end_ = 0;
    mutable std::string readError_;
};

std::uint32_t field32(const unsigned char* bytes, std::size_t at) {
    return static_cast<std::uint32_t>(Image::number(bytes + at, 4));
}
std::uint32_t field16(const unsigned char* bytes, std::size_t at) {
    return static_cast<std::uint32_t>(Image::number(bytes + at, 2));
}

bool isAddressTag(std::uint64_t tag) {
    switch (tag) {
    case DT_HASH:
    case DT_STRTAB:
    case DT_SYMTAB:
    case DT_RELA:
    case DT_INIT:
    case DT_FINI:
    case DT_REL:
    case DT_JMPREL:
    case DT_INIT_ARRAY:
    case DT_FINI_ARRAY:
    case DT_PREINIT_ARRAY:
    case DT_GNU_HASH:
    case DT_VERSYM:
    case DT_VERDEF:
    case DT_VERNEED:
        return true;
    default:
        return false;
    }
}

/// The screen of one file's dynamic section and what it points at.
class DynamicScreen {
public:
    DynamicScreen(const Image& image, Budget& budget, std::string& reason)
        : image_(image), budget_(budget), reason_(reason) {}

    Found check(const Segment& dynamic);

private:
    Found harm(std::string reason) {
        reason_ = std::move(reason);
        return Found::Harm;
    }
    Found relocations(std::uint64_t table, std::uint64_t size, bool rela);
    Found versionNeeds(std::uint64_t table);
    Found versionDefinitions(std::uint64_t table);
    Found symbolCount(std::uint64_t& count);
    Found symbolVersions(std::uint64_t count);
    Found symbols(std::uint64_t count);

    const Image& image_;
    Budget& budget_;
    std::string& reason_;
    std::uint64_t values_[DT_NUM] = {};
    bool seen_[DT_NUM] = {};
    std::uint64_t verneed_ = 0, verdef_ = 0, versym_ = 0, gnuHash_ = 0;
    bool haveVerneed_ = false, haveVerdef_ = false;
    std::uint64_t symbolsNamed_ = 0; ///< one past the highest symbol a relocation names
    std::uint64_t highestVersion_ = 1;
};

/// Every write a relocation table makes must land inside the image: the dynamic linker adds
/// the load address to each offset and writes there, whatever lies there.
Found DynamicScreen::relocations(std::uint64_t table, std::uint64_t size, bool rela) {
    if (size == 0)
        return Found::Nothing;
    const std::uint64_t word = image_.wordSize();
    const std::uint64_t entry = (rela ? 3 : 2) * word;
    // Counted before the table is read, so that a crafted size costs no copy.
    if (!budget_.take(size / entry))
        return Found::GaveUp;
    std::vector<unsigned char> scratch;
    const unsigned char* bytes = image_.read(table, size, scratch);
    if (!bytes)
        return harm("its relocation table at " + hex(table) + " lies outside the library's image");
    for (std::uint64_t at = 0; at + entry <= size; at += entry) {
        const std::uint64_t offset = image_.word(bytes + at);
        const std::uint64_t info = image_.word(bytes + at + word);
        const std::uint64_t type = image_.is64() ? ELF64_R_TYPE(info) : ELF32_R_TYPE(info);
        const std::uint64_t symbol = image_.is64() ? ELF64_R_SYM(info) : ELF32_R_SYM(info);
        symbolsNamed_ = std::max<std::uint64_t>(symbolsNamed_, symbol + 1);
        if (type != 0 && !image_.contains(offset, word))
            return harm("relocation " + std::to_string(at / entry) + " of the table at " +
                        hex(table) + " writes at " + hex(offset) + ", outside the library's image");
    }
    return Found::Nothing;
}

/// The needed versions, walked as the dynamic linker walks them: by the offsets the entries
/// hold, to the entry whose next offset is 0, whatever the counts say; each name is read from
/// the string table.
Found DynamicScreen::versionNeeds(std::uint64_t table) {
    const std::uint64_t stringSize = values_[DT_STRSZ];
    std::vector<unsigned char> entryScratch, auxScratch;
    for (std::uint64_t at = table, index = 0;; ++index) {
        if (!budget_.take(1))
            return Found::GaveUp;
        const unsigned char* const entry = image_.read(at, sizeof(Elf64_Verneed), entryScratch);
        if (!entry)
            return harm("its version needs reach " + hex(at) + ", outside the library's image");
        // The dynamic linker refuses a first entry of another version with an error of its own.
        if (index == 0 && field16(entry, offsetof(Elf64_Verneed, vn_version)) != 1)
            return Found::Nothing;
        const std::uint64_t file = field32(entry, offsetof(Elf64_Verneed, vn_file));
        if (file >= stringSize)
            return harm("its version needs name string " + std::to_string(file) +
                        ", past the end of its string table");
        for (std::uint64_t auxAt = at + field32(entry, offsetof(Elf64_Verneed, vn_aux));;) {
            if (!budget_.take(1))
                return Found::GaveUp;
            const unsigned char* const aux = image_.read(auxAt, sizeof(Elf64_Vernaux), auxScratch);
            if (!aux)
                return harm("its version needs reach " + hex(auxAt) +
                            ", outside the library's image");
            const std::uint64_t name = field32(aux, offsetof(Elf64_Vernaux, vna_name));
            if (name >= stringSize)
                return harm("its version needs name string " + std::to_string(name) +
                            ", past the end of its string table");
            highestVersion_ = std::max<std::uint64_t>(
                highestVersion_, field16(aux, offsetof(Elf64_Vernaux, vna_other)) & 0x7fff);
            const std::uint64_t next = field32(aux, offsetof(Elf64_Vernaux, vna_next));
            if (next == 0)
                break;
            auxAt += next;
        }
        const std::uint64_t next = field32(entry, offsetof(Elf64_Verneed, vn_next));
        if (next == 0)
            return Found::Nothing;
        at += next;
    }
}

/// The defined versions, walked as the needed ones.
Found DynamicScreen::versionDefinitions(std::uint64_t table) {
    const std::uint64_t stringSize = values_[DT_STRSZ];
    std::vector<unsigned char> entryScratch, auxScratch;
    for (std::uint64_t at = table;;) {
        if (!budget_.take(1))
            return Found::GaveUp;
        const unsigned char* const entry = image_.read(at, sizeof(Elf64_Verdef), entryScratch);
        if (!entry)
            return harm("its version definitions reach " + hex(at) +
                        ", outside the library's image");
        highestVersion_ = std::max<std::uint64_t>(
            highestVersion_, field16(entry, offsetof(Elf64_Verdef, vd_ndx)) & 0x7fff);
        // The linker reads one name per definition, its first auxiliary's (to match the
        // versions other objects need); the other auxiliaries are never looked at.
        const std::uint64_t auxAt = at + field32(entry, offsetof(Elf64_Verdef, vd_aux));
        const unsigned char* const aux = image_.read(auxAt, sizeof(Elf64_Verdaux), auxScratch);
        if (!aux)
            return harm("its version definitions reach " + hex(auxAt) +
                        ", outside the library's image");
        const std::uint64_t name = field32(aux, offsetof(Elf64_Verdaux, vda_name));
        if (name >= stringSize)
            return harm("its version definitions name string " + std::to_string(name) +
                        ", past the end of its string table");
        const std::uint64_t next = field32(entry, offsetof(Elf64_Verdef, vd_next));
        if (next == 0)
            return Found::Nothing;
        at += next;
    }
}

/// The number of dynamic symbols, from the hash tables (0 when they cannot tell).
Found DynamicScreen::symbolCount(std::uint64_t& count) {
    count = 0;
    std::vector<unsigned char> scratch;
    const unsigned char* bytes = nullptr;
    if (seen_[DT_HASH] && (bytes = image_.read(values_[DT_HASH], 8, scratch))) {
        count = field32(bytes, 4);
        return Found::Nothing;
    }
    if (!gnuHash_ || !(bytes = image_.read(gnuHash_, 16, scratch)))
        return Found::Nothing;
    const std::uint64_t buckets = field32(bytes, 0);
    const std::uint64_t offset = field32(bytes, 4);
    const std::uint64_t bloom = std::uint64_t{field32(bytes, 8)} * image_.wordSize();
    const std::uint64_t bucketsAt = gnuHash_ + 16 + bloom;
    if (!budget_.take(buckets))
        return Found::GaveUp;
    if (buckets > MaxTableBytes / 4 || !(bytes = image_.read(bucketsAt, buckets * 4, scratch)))
        return Found::Nothing;
    std::uint64_t last = 0;
    for (std::uint64_t b = 0; b < buckets; ++b)
        last = std::max<std::uint64_t>(last, field32(bytes, b * 4));
    if (last < offset) {
        count = offset;
        return Found::Nothing;
    }
    // The chain of the highest bucket ends at the last symbol, marked by its low bit.
    const std::uint64_t chainsAt = bucketsAt + buckets * 4;
    std::vector<unsigned char> chainScratch;
    for (std::uint64_t i = last;; ++i) {
        if (!budget_.take(1))
            return Found::GaveUp;
        const unsigned char* const chain =
            image_.read(chainsAt + (i - offset) * 4, 4, chainScratch);
        if (!chain)
            return Found::Nothing;
        if (field32(chain, 0) & 1) {
            count = i + 1;
            return Found::Nothing;
        }
    }
}

/// Each symbol's version index names a version the chains define or need: the dynamic linker
/// indexes its table of versions with it unchecked.
Found DynamicScreen::symbolVersions(std::uint64_t count) {
    if (count == 0)
        return Found::Nothing;
    if (!budget_.take(count))
        return Found::GaveUp;
    std::vector<unsigned char> scratch;
    const unsigned char* const bytes =
        count > MaxTableBytes / 2 ? nullptr : image_.read(versym_, count * 2, scratch);
    if (!bytes)
        return harm("its symbol versions at " + hex(versym_) +
                    " reach outside the library's image");
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t index = field16(bytes, i * 2) & 0x7fff;
        if (index > highestVersion_)
            return harm("symbol " + std::to_string(i) + " has version " + std::to_string(index) +
                        ", which the library neither defines nor needs");
    }
    return Found::Nothing;
}

/// Each symbol's name lies in the string table, and a symbol with an address has it inside the
/// image: the dynamic linker binds other libraries, and this one, to it.
Found DynamicScreen::symbols(std::uint64_t count) {
    if (count == 0)
        return Found::Nothing;
    if (!budget_.take(count))
        return Found::GaveUp;
    const std::uint64_t table = values_[DT_SYMTAB];
    const std::uint64_t size = image_.is64() ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    std::vector<unsigned char> scratch;
    const unsigned char* const bytes =
        count > MaxTableBytes / size ? nullptr : image_.read(table, count * size, scratch);
    if (!bytes)
        return harm("its symbol table at " + hex(table) + " reaches outside the library's image");
    for (std::uint64_t i = 1; i < count; ++i) {
        const unsigned char* symbol = bytes + i * size;
        const std::uint64_t name = Image::number(symbol, 4);
        std::uint64_t value, type, section;
        if (image_.is64()) {
            value = Image::number(symbol + offsetof(Elf64_Sym, st_value), 8);
            type = ELF64_ST_TYPE(symbol[offsetof(Elf64_Sym, st_info)]);
            section = Image::number(symbol + offsetof(Elf64_Sym, st_shndx), 2);
        } else {
            value = Image::number(symbol + offsetof(Elf32_Sym, st_value), 4);
            type = ELF32_ST_TYPE(symbol[offsetof(Elf32_Sym, st_info)]);
            section = Image::number(symbol + offsetof(Elf32_Sym, st_shndx), 2);
        }
        if (name >= values_[DT_STRSZ])
            return harm("symbol " + std::to_string(i) + " names string " + std::to_string(name) +
                        ", past the end of its string table");
        if (value != 0 && type != STT_TLS && section != SHN_ABS && !image_.contains(value, 0))
            return harm("symbol " + std::to_string(i) + " has the address " + hex(value) +
                        ", outside the library's image");
    }
    return Found::Nothing;
}

/// The dynamic section's pointers, sizes and relocations, as the dynamic linker follows them.
Found DynamicScreen::check(const Segment& dynamic) {
    const std::uint64_t entrySize = 2 * image_.wordSize();
    // No more entries than the budget allows are copied: the walk would stop there anyway.
    const std::uint64_t readable =
        std::min(dynamic.memorySize, (budget_.remaining() + 1) * entrySize);
    std::vector<unsigned char> scratch;
    const unsigned char* const bytes = image_.read(dynamic.vaddr, readable, scratch);
    if (!bytes)
        return Found::Nothing; // the segment checks have spoken
    std::uint64_t walked = 0;  // the bytes of the entries before the end of the section
    for (std::uint64_t at = 0; at + entrySize <= readable; at += entrySize) {
        if (!budget_.take(1))
            return Found::GaveUp;
        const std::uint64_t tag = image_.word(bytes + at);
        const std::uint64_t value = image_.word(bytes + at + entrySize / 2);
        if (tag == DT_NULL)
            break;
        walked = at + entrySize;
        if (isAddressTag(tag) && !image_.contains(value, 1))
            return harm("its dynamic section points to " + hex(value) + " (tag " + hex(tag) +
                        "), outside the library's image");
        if (tag < DT_NUM) {
            values_[tag] = value;
            seen_[tag] = true;
        }
        switch (tag) {
        case DT_VERNEED:
            verneed_ = value;
            haveVerneed_ = true;
            break;
        case DT_VERDEF:
            verdef_ = value;
            haveVerdef_ = true;
            break;
        case DT_VERSYM:
            versym_ = value;
            break;
        case DT_GNU_HASH:
            gnuHash_ = value;
            break;
        default:
            break;
        }
    }
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {DT_STRTAB, DT_STRSZ},
        {DT_RELA, DT_RELASZ},
        {DT_REL, DT_RELSZ},
        {DT_JMPREL, DT_PLTRELSZ},
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
        {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ},
    };
    for (const auto& range : ranges)
        if (seen_[range.first] && !image_.contains(values_[range.first], values_[range.second]))
            return harm("its dynamic section's table at " + hex(values_[range.first]) + " of " +
                        std::to_string(values_[range.second]) +
                        " bytes reaches outside the library's image");
    // The names the entries give, in their order.
    for (std::uint64_t at = 0; seen_[DT_STRSZ] && at < walked; at += entrySize) {
        const std::uint64_t tag = image_.word(bytes + at);
        const std::uint64_t offset = image_.word(bytes + at + entrySize / 2);
        if ((tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH) &&
            offset >= values_[DT_STRSZ])
            return harm("its dynamic section names string " + std::to_string(offset) +
                        ", past the end of its string table");
    }
    // The symbols the relocations name, whose entries and versions the dynamic linker reads.
    Found found = Found::Nothing;
    if (seen_[DT_RELA] &&
        (found = relocations(values_[DT_RELA], values_[DT_RELASZ], true)) != Found::Nothing)
        return found;
    if (seen_[DT_REL] &&
        (found = relocations(values_[DT_REL], values_[DT_RELSZ], false)) != Found::Nothing)
        return found;
    if (seen_[DT_JMPREL] &&
        (found = relocations(values_[DT_JMPREL], values_[DT_PLTRELSZ],
                             !seen_[DT_PLTREL] || values_[DT_PLTREL] == DT_RELA)) != Found::Nothing)
        return found;
    const std::uint64_t symbolSize = image_.is64() ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    if (symbolsNamed_ && seen_[DT_SYMTAB] &&
        (symbolsNamed_ > MaxTableBytes / symbolSize ||
         !image_.contains(values_[DT_SYMTAB], symbolsNamed_ * symbolSize)))
        return harm("its relocations name symbol " + std::to_string(symbolsNamed_ - 1) +
                    ", past the end of the library's image");
    if (!seen_[DT_STRSZ])
        return Found::Nothing;
    // Indexes 0 and 1 are local and global; others name an entry of the chains.
    if (haveVerneed_ && (found = versionNeeds(verneed_)) != Found::Nothing)
        return found;
    if (haveVerdef_ && (found = versionDefinitions(verdef_)) != Found::Nothing)
        return found;
    std::uint64_t counted = 0;
    if ((found = symbolCount(counted)) != Found::Nothing)
        return found;
    counted = std::max(symbolsNamed_, counted);
    if (versym_ && (found = symbolVersions(counted)) != Found::Nothing)
        return found;
    if (seen_[DT_SYMTAB] && (found = symbols(counted)) != Found::Nothing)
        return found;
    return Found::Nothing;
}

/// The loadable segments and the segments read from memory, as the dynamic linker maps them.
Found segmentsFit(const std::vector<Segment>& segments, Budget& budget, std::string& reason) {
    const Segment* lastLoad = nullptr;
    std::size_t lastLoadIndex = 0;
    std::size_t loads = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.type != PT_LOAD)
            continue;
        ++loads;
        const auto name = [i] { return "segment " + std::to_string(i); };
        if (s.fileSize > s.memorySize) {
            reason = name() + " takes " + std::to_string(s.fileSize) + " bytes of the file into " +
                     std::to_string(s.memorySize) + " bytes of memory";
            return Found::Harm;
        }
        if (s.vaddr + s.memorySize < s.vaddr) {
            reason = name() + " ends past the end of the address space";
            return Found::Harm;
        }
        if (lastLoad && s.vaddr < lastLoad->vaddr) {
            reason = name() + " lies below segment " + std::to_string(lastLoadIndex) +
                     " in memory; loadable segments must ascend";
            return Found::Harm;
        }
        lastLoad = &s;
        lastLoadIndex = i;
    }
    if (!lastLoad)
        return Found::Nothing;
    // The dynamic linker reserves up to the end of the last loadable segment and maps the
    // others inside that reservation without checking that they fit.
    const std::uint64_t imageEnd = lastLoad->vaddr + lastLoad->memorySize;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.type == PT_LOAD && s.vaddr + s.memorySize > imageEnd) {
            reason = "segment " + std::to_string(i) + " ends at address " +
                     hex(s.vaddr + s.memorySize) + ", past the end of the library's image at " +
                     hex(imageEnd);
            return Found::Harm;
        }
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (!readsFromMemory(s.type) || s.memorySize == 0)
            continue;
        if (!budget.take(loads))
            return Found::GaveUp;
        const bool inside =
            std::any_of(segments.begin(), segments.end(), [&s](const Segment& load) {
                return load.type == PT_LOAD && s.vaddr >= load.vaddr &&
                       s.vaddr + s.memorySize >= s.vaddr &&
                       s.vaddr + s.memorySize <= load.vaddr + load.memorySize;
            });
        if (!inside) {
            reason = "segment " + std::to_string(i) + " (type " + hex(s.type) +
                     ") lies outside the library's loadable segments";
            return Found::Harm;
        }
    }
    return Found::Nothing;
}

} // namespace

ElfScreen screen(ByteSource& source, const Headers& headers, ElfPlatform platform) {
    ElfScreen result;
    if (headers.notElf) {
        result.verdict = ElfScreen::Verdict::NotElf;
        result.reason = "not an ELF file";
        return result;
    }
    if (headers.truncated) {
        result.verdict = ElfScreen::Verdict::Unmappable;
        result.reason = headers.damage;
        return result;
    }
    // Headers that do not fit, or of another platform, are refused by the dynamic linker.
    if (!headers.damage.empty())
        return result;
    Budget budget(source.size());
    std::string reason;
    Found found = segmentsFit(headers.segments, budget, reason);
    std::string readError;
    if (found == Found::Nothing) {
        const Image image(source, headers.segments, platform.elfClass == ELFCLASS64);
        for (const Segment& s : headers.segments)
            if (s.type == PT_DYNAMIC &&
                (found = DynamicScreen(image, budget, reason).check(s)) != Found::Nothing)
                break;
        readError = image.readError();
    }
    result.steps = budget.used();
    if (!readError.empty()) {
        // What the file did not let us read says nothing about it.
        result.reason = std::move(readError);
    } else if (found == Found::Harm) {
        result.verdict = ElfScreen::Verdict::Unmappable;
        result.reason = std::move(reason);
    } else if (budget.exhausted()) {
        result.reason = "the screen stopped after " + std::to_string(budget.limit()) +
                        " steps, more than a file of " + std::to_string(source.size()) +
                        " bytes needs";
    }
    return result;
}

} // namespace Elf

ElfScreen screenElfFile(const std::string& path) {
    std::string error;
    Elf::FileSource source(path, error);
    if (!error.empty())
        return ElfScreen(); // the trial open, or the host's, reports it
    return Elf::screen(source, Elf::readHeaders(source, ElfPlatform::native()),
                       ElfPlatform::native());
}

ElfScreen screenElfImage(const void* data, std::size_t size, ElfPlatform platform) {
    Elf::MemorySource source(data, size);
    return Elf::screen(source, Elf::readHeaders(source, platform), platform);
}

} // namespace Impl
} // namespace Plugin
