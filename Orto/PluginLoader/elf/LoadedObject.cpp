// Reading an object for the model of the dynamic linker: the checks of open_verify, the program
// headers, the dynamic section, the hash tables and the version tables.
#include "elf/LoadedObject.h"

#include <algorithm>
#include <cstring>

namespace Plugin {
namespace Impl {
namespace Rtld {

namespace {

/// Whether `p` may be read as a table of `alignment`-aligned entries; a crafted file may place
/// one anywhere, and such a table is taken as absent.
bool aligned(const void* p, std::size_t alignment) {
    // The address itself is tested because the callers turn it into a typed pointer and read
    // entries through that. An address ending in 0x6 fails for 4-byte entries, since 6 % 4 is 2.
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

/// The entries of a dynamic section that the model reads; the last entry of a tag counts, as
/// the linker keeps the last it reads.
class DynamicValues {
    // Tags below DT_NUM use their own number as the slot. The seven GNU and version tags lie far
    // above that range, so slot() packs them into the places DT_NUM to DT_NUM + 6. A tag added
    // there with a new place needs this count raised as well.
    static constexpr int Slots = DT_NUM + 7;
    std::uint64_t values_[Slots] = {};
    bool have_[Slots] = {};

public:
    void set(std::int64_t tag, std::uint64_t value) {
        // Tags without a slot are dropped here, so readEntries can pass on whatever it doesn't
        // handle itself.
        const int at = slot(tag);
        if (at >= 0) {
            values_[at] = value;
            have_[at] = true;
        }
    }
    // On false, `out` keeps its old value. readRelocations relies on this: it presets the natural
    // entry size and lets a size entry, where present, replace it.
    bool get(std::int64_t tag, std::uint64_t& out) const {
        const int at = slot(tag);
        if (at < 0 || !have_[at])
            return false;
        out = values_[at];
        return true;
    }

private:
    static int slot(std::int64_t tag) {
        switch (tag) {
        case DT_STRTAB:
        case DT_STRSZ:
        case DT_FLAGS:
        case DT_SYMTAB:
        case DT_HASH:
        case DT_RELA:
        case DT_RELASZ:
        case DT_RELAENT:
        case DT_REL:
        case DT_RELSZ:
        case DT_RELENT:
        case DT_PLTREL:
        case DT_JMPREL:
        case DT_PLTRELSZ:
            return static_cast<int>(tag);
        case DT_FLAGS_1:
            return DT_NUM;
        case DT_GNU_HASH:
            return DT_NUM + 1;
        case DT_VERSYM:
            return DT_NUM + 2;
        case DT_VERNEED:
            return DT_NUM + 3;
        case DT_VERNEEDNUM:
            return DT_NUM + 4;
        case DT_VERDEF:
            return DT_NUM + 5;
        case DT_VERDEFNUM:
            return DT_NUM + 6;
        default:
            return -1;
        }
    }
};

/// The parts of the dynamic section read before the string table is known.
struct DynamicSection {
    DynamicValues values;
    // readEntries lowers this to the index of DT_NULL, so the second walk in readNames sees the
    // same entries as the first and needs no test for the terminator.
    std::size_t count = 0; // entries before DT_NULL
    std::size_t neededCount = 0;
    // These are offsets into the string table, not texts; readNames resolves them once DT_STRTAB
    // and DT_STRSZ are known, as these may come later in the section.
    std::uint64_t soname = 0, rpath = 0, runpath = 0;
    // A flag of its own is needed because offset 0 is a possible value and can't stand for an
    // absent entry.
    bool haveSoname = false;
};

// Fills in the failure and returns false in every case, so a check can refuse and leave its
// function in one statement. The linker's text may carry a different name than `library`: the
// first of the object's names if it has one, otherwise the name it was found by.
bool refuse(LoadedObject& object, OpenFailure& failure, OpenFailureKind kind,
            const std::string& text) {
    failure.kind = kind;
    // The linker names the object as it was asked for (a needed name as DT_NEEDED writes it),
    // not as it was found.
    failure.linkerText = (object.names.empty() ? object.name : object.names.front()) + ": " + text;
    failure.library = object.name;
    failure.detail = text;
    return false;
}

/// The loads, the dynamic segment and the TLS segment of the program headers.
bool readSegments(LoadedObject& object, const Ehdr& header, Phdr& dyn, bool& haveDynamic,
                  OpenFailure& failure) {
    // The header table is indexed without a bounds test, since verifyFile has already accepted
    // only files that hold all e_phnum entries. Entries are copied out with memcpy because e_phoff
    // need not be aligned for a Phdr.
    const System::MappedFile& file = object.file;
    // The first pass only counts the loads, so that the vector is allocated once at its final
    // size.
    std::size_t loadCount = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        std::uint32_t type;
        std::memcpy(&type, file.data + header.e_phoff + i * sizeof(Phdr), sizeof type);
        loadCount += type == PT_LOAD;
    }
    object.loads.reserve(loadCount);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr phdr;
        std::memcpy(&phdr, file.data + header.e_phoff + i * sizeof(Phdr), sizeof phdr);
        if (phdr.p_type == PT_LOAD) {
            // Subtracting from the file size avoids a sum that could wrap. With an offset of
            // 0x1000, a file size of 0x1400 and a p_filesz of 0x500, only 0x400 bytes are left and
            // the object is refused.
            if (phdr.p_offset > file.size || phdr.p_filesz > file.size - phdr.p_offset)
                return refuse(object, failure, OpenFailureKind::Truncated,
                              "truncated: segment " + std::to_string(i) + " ends at byte " +
                                  std::to_string(std::uint64_t{phdr.p_offset} + phdr.p_filesz) +
                                  ", the file has " + std::to_string(file.size) + " bytes");
            object.loads.push_back(phdr);
        } else if (phdr.p_type == PT_DYNAMIC) {
            // A later dynamic segment replaces an earlier one. Its bounds are not looked at here;
            // readObject tests them before the entries are read.
            dyn = phdr;
            haveDynamic = true;
        } else if (phdr.p_type == PT_TLS && phdr.p_memsz > 0) {
            object.hasTls = true;
            object.tlsSize = phdr.p_memsz;
            // An alignment of 0 means no constraint in ELF. Making it 1 keeps the mask in the next
            // statement at 0 instead of all ones.
            object.tlsAlign = phdr.p_align ? phdr.p_align : 1;
            // The offset of the block's start within its alignment: a p_vaddr of 0x3db8 with an
            // alignment of 0x10 gives 8.
            object.tlsFirstByte = phdr.p_vaddr & (object.tlsAlign - 1);
        }
    }
    return true;
}

/// The dynamic section's entries up to DT_NULL; the last entry of a tag counts.
DynamicSection readEntries(LoadedObject& object, const Phdr& dyn) {
    const System::MappedFile& file = object.file;
    DynamicSection section;
    // The division drops a partial entry at the end: with 16-byte entries, a segment of 0x1d8
    // bytes counts as 29 entries. The caller must have checked that the segment lies in the file.
    section.count = dyn.p_filesz / sizeof(Dyn);
    for (std::size_t i = 0; i < section.count; ++i) {
        Dyn entry;
        std::memcpy(&entry, file.data + dyn.p_offset + i * sizeof(Dyn), sizeof entry);
        if (entry.d_tag == DT_NULL) {
            section.count = i;
            break;
        }
        const std::uint64_t value = entry.d_un.d_val;
        switch (entry.d_tag) {
        case DT_NEEDED:
            // Only counted for now, as the names can't be read before the string table is known.
            // The count lets readNames reserve its vector and stop after the last needed entry.
            ++section.neededCount;
            break;
        case DT_SONAME:
            section.soname = value;
            section.haveSoname = true;
            break;
        case DT_RPATH:
            section.rpath = value;
            // The flag is set even if the text later proves unreadable, so the presence of the
            // entry stays known apart from its content.
            object.hasRpath = true;
            break;
        case DT_RUNPATH:
            section.runpath = value;
            object.hasRunpath = true;
            break;
        default:
            section.values.set(entry.d_tag, value);
        }
    }
    return section;
}

/// The needed names in their order and the texts of DT_SONAME, DT_RPATH and DT_RUNPATH, once
/// the string table is known.
void readNames(LoadedObject& object, const Phdr& dyn, const DynamicSection& section) {
    const System::MappedFile& file = object.file;
    // Counts down the needed entries still to come, so the walk ends at the last of them rather
    // than at the end of the section.
    std::size_t neededCount = section.neededCount;
    object.needed.reserve(neededCount);
    for (std::size_t i = 0; i < section.count && neededCount > 0; ++i) {
        Dyn entry;
        std::memcpy(&entry, file.data + dyn.p_offset + i * sizeof(Dyn), sizeof entry);
        if (entry.d_tag != DT_NEEDED)
            continue;
        --neededCount;
        // A name that the string table can't supply is left out, so `needed` may hold fewer names
        // than there are DT_NEEDED entries; the order of the others is kept.
        if (const char* name = object.string(entry.d_un.d_val))
            object.needed.emplace_back(name);
    }
    if (section.haveSoname)
        if (const char* name = object.string(section.soname))
            object.soname = name;
    if (object.hasRpath)
        if (const char* text = object.string(section.rpath))
            object.rpath = text;
    if (object.hasRunpath)
        if (const char* text = object.string(section.runpath))
            object.runpath = text;
}

/// The symbol table's extent, bounded by the file; the hash tables refine it.
void readSymbolTable(LoadedObject& object, std::uint64_t v) {
    const System::MappedFile& file = object.file;
    for (const Phdr& load : object.loads)
        if (v >= load.p_vaddr && v - load.p_vaddr < load.p_filesz) {
            // ELF gives no symbol count in the dynamic section, so the bytes left in the segment,
            // or in the file if fewer, serve as an upper bound. With 24-byte symbols, 4800 bytes
            // left allow 200 of them.
            const std::uint64_t left = load.p_filesz - (v - load.p_vaddr);
            const std::uint64_t offset = load.p_offset + (v - load.p_vaddr);
            if (offset < file.size && aligned(file.data + offset, alignof(Sym))) {
                object.symtab = reinterpret_cast<const Sym*>(file.data + offset);
                object.symbolLimit = static_cast<std::size_t>(
                    std::min<std::uint64_t>(left, file.size - offset) / sizeof(Sym));
            }
        }
}

// The table is four words (bucket count, first hashed symbol, bloom word count, bloom shift), then
// the bloom words, the buckets and the chain. With 8-byte bloom words, 2 of them and 3 buckets put
// the bloom filter at v + 16, the buckets at v + 32 and the chain at v + 44. Nothing is stored in
// the object until the header, bloom filter and buckets have passed their tests.
void readGnuHash(LoadedObject& object, std::uint64_t v) {
    const unsigned char* h = object.at(v, 16);
    if (!h)
        return;
    std::uint32_t head[4];
    std::memcpy(head, h, sizeof head);
    // Widened to 64 bits before multiplying, since a 32-bit count times 8 or 4 could wrap and make
    // a huge table look small.
    const std::uint64_t bloomBytes = std::uint64_t{head[2]} * sizeof(Addr);
    const std::uint64_t bucketBytes = std::uint64_t{head[0]} * 4;
    const unsigned char* bloom = object.at(v + 16, bloomBytes);
    const unsigned char* buckets = object.at(v + 16 + bloomBytes, bucketBytes);
    // Zero buckets would make the hash modulo the bucket count a division by zero. The mask test
    // refuses bloom sizes that can't be used as a bit mask: 8 & 7 is 0 and passes, 6 & 5 is 4 and
    // doesn't.
    if (head[0] == 0 || !bloom || !buckets || (head[2] & (head[2] - 1)) != 0 ||
        !aligned(bloom, alignof(Addr)) || !aligned(buckets, 4))
        return;
    object.gnuNbuckets = head[0];
    object.gnuSymoffset = head[1];
    object.gnuBloomSize = head[2];
    object.gnuShift = head[3];
    object.gnuBloom = reinterpret_cast<const Addr*>(bloom);
    object.gnuBuckets = reinterpret_cast<const std::uint32_t*>(buckets);
    const std::uint64_t chainAt = v + 16 + bloomBytes + bucketBytes;
    // The chain runs to the last symbol; bound it by the symbols in the file. A first hashed
    // symbol past them leaves no chain and the bound as it is.
    if (object.symbolLimit > object.gnuSymoffset)
        object.symbolLimit = object.gnuSymoffset +
                             static_cast<std::size_t>(
                                 object.wordsAt(chainAt, object.symbolLimit - object.gnuSymoffset));
    // With a first hashed symbol of 10 and a limit of 5000, a chain of 40 readable words has just
    // brought the limit down to 50. If not one word was readable, the limit equals the first
    // hashed symbol and the chain is null.
    object.gnuChain = object.symbolLimit > object.gnuSymoffset
                          ? reinterpret_cast<const std::uint32_t*>(object.at(chainAt, 4))
                          : nullptr;
    // Buckets and chain are set together or not at all, so a null `gnuBuckets` alone tells that
    // the table can't be used.
    if (!object.gnuChain)
        object.gnuBuckets = nullptr;
}

// The table is a bucket count and a chain count, then the buckets and the chain in one run of
// words. The chain has one entry per symbol, so its count also bounds the symbol table. Needs
// `symbolLimit` from readSymbolTable first.
void readSysvHash(LoadedObject& object, std::uint64_t v) {
    const unsigned char* h = object.at(v, 8);
    if (!h)
        return;
    std::uint32_t head[2];
    std::memcpy(head, h, sizeof head);
    // Widening the first count makes the sum and the product 64-bit, so two large 32-bit counts
    // can't wrap to a small size.
    const unsigned char* table = object.at(v + 8, (std::uint64_t{head[0]} + head[1]) * 4);
    if (head[0] > 0 && table && aligned(table, 4)) {
        object.sysvNbuckets = head[0];
        object.sysvNchain = head[1];
        object.sysvBuckets = reinterpret_cast<const std::uint32_t*>(table);
        object.sysvChain = object.sysvBuckets + head[0];
        // Both bounds end up as the smaller one. A chain count of 20 cuts a limit of 5000 to 20,
        // while a limit of 12 cuts the chain count to 12, so an index within the chain is also
        // within the symbol table.
        object.symbolLimit = std::min<std::size_t>(object.symbolLimit, head[1]);
        object.sysvNchain = static_cast<std::uint32_t>(object.symbolLimit);
    }
}

/// The tables of symbol versions, needs and definitions.
void readVersionTables(LoadedObject& object, const DynamicValues& values) {
    std::uint64_t v = 0, w = 0;
    if (values.get(DT_VERSYM, v) && object.symbolLimit > 0) {
        // One 16-bit version per symbol, in symbol order: a limit of 50 needs 100 bytes within one
        // segment. This is why the hash tables are read first; an unrefined limit could ask for
        // more bytes than the segment has, and the table would be taken as absent.
        const unsigned char* table = object.at(v, std::uint64_t{object.symbolLimit} * 2);
        if (table && aligned(table, 2))
            object.versym = reinterpret_cast<const std::uint16_t*>(table);
    }
    if (values.get(DT_VERNEED, v)) {
        // Only the first record is checked here. The later ones are reached through offsets in the
        // records, which walkVersions tests one by one.
        object.verneed = object.at(v, sizeof(Verneed));
        object.verneedCount = values.get(DT_VERNEEDNUM, w) ? w : 0;
    }
    if (values.get(DT_VERDEF, v)) {
        object.verdef = object.at(v, sizeof(Verdef));
        object.verdefCount = values.get(DT_VERDEFNUM, w) ? w : 0;
    }
}

// Collects up to three tables: RELA, REL and the PLT's. One that is absent, empty, outside the
// segments or has too small an entry size is left out without failing the object.
void readRelocations(LoadedObject& object, const DynamicValues& values) {
    object.relocations.reserve(3);
    const auto table = [&](std::int64_t at, std::int64_t size, std::int64_t ent, bool rela) {
        // The native record size is the default, and it stays when the entry size tag is absent or
        // not asked for.
        std::uint64_t where = 0, bytes = 0, entry = rela ? sizeof(Rela) : sizeof(Rel);
        if (!values.get(at, where) || !values.get(size, bytes) || bytes == 0)
            return;
        if (ent)
            values.get(ent, entry);
        // An entry smaller than the record would make reads run into the next one, and an entry
        // size of 0 would divide by zero below. A larger size is accepted and kept as the stride.
        if (entry < (rela ? sizeof(Rela) : sizeof(Rel)))
            return;
        RelTable t;
        t.data = object.at(where, bytes);
        // Whole entries only: 80 bytes of 24-byte entries count as 3.
        t.count = static_cast<std::size_t>(bytes / entry);
        t.entrySize = static_cast<std::size_t>(entry);
        t.rela = rela;
        if (t.data)
            object.relocations.push_back(t);
    };
    table(DT_RELA, DT_RELASZ, DT_RELAENT, true);
    table(DT_REL, DT_RELSZ, DT_RELENT, false);
    std::uint64_t pltrel = 0;
    // The PLT's relocations may have either form, and only DT_PLTREL says which, so without it the
    // table is not read. They have no entry size tag, hence the 0.
    if (values.get(DT_PLTREL, pltrel))
        table(DT_JMPREL, DT_PLTRELSZ, 0, pltrel == DT_RELA);
}

/// Calls `visit` with the index and the version of each needed version, then with those of
/// each defined one (null for the base definition, which only counts for the highest
/// index), in the order of the chains.
/// Without `named`, the versions' names are left empty.
template <typename Visit>
void walkVersions(const LoadedObject& object, Visit visit, bool named = true) {
    // Offsets in the records come from the file, so each record is tested against the file's
    // bounds before it is copied out. The fixed caps on the loops limit the work whatever the
    // counts and offsets say.
    const unsigned char* const end = object.file.data + object.file.size;
    const auto inFile = [&](const unsigned char* p, std::size_t n) {
        return p >= object.file.data && p <= end && static_cast<std::size_t>(end - p) >= n;
    };
    const unsigned char* ent = object.verneed;
    for (std::size_t n = 0;
         ent && n < object.verneedCount + 1 && n < 4096 && inFile(ent, sizeof(Verneed)); ++n) {
        Verneed need;
        std::memcpy(&need, ent, sizeof need);
        const unsigned char* aux = ent;
        const bool auxIn = advance(object.file.data, object.file.size, aux, need.vn_aux);
        for (std::size_t a = 0; auxIn && need.vn_aux && a < 4096 && inFile(aux, sizeof(Vernaux));
             ++a) {
            Vernaux vna;
            std::memcpy(&vna, aux, sizeof vna);
            Version version;
            version.hash = vna.vna_hash;
            // The top bit is a flag and the other 15 are the index: 0x8003 is index 3, hidden.
            version.hidden = (vna.vna_other & 0x8000) != 0;
            if (named) {
                version.name = object.view(vna.vna_name);
                version.filename = object.view(need.vn_file);
            }
            visit(std::size_t{vna.vna_other} & 0x7fff, &version);
            if (vna.vna_next == 0)
                break;
            if (!advance(object.file.data, object.file.size, aux, vna.vna_next))
                break;
        }
        if (need.vn_next == 0)
            break;
        if (!advance(object.file.data, object.file.size, ent, need.vn_next))
            break;
    }
    ent = object.verdef;
    for (std::size_t n = 0; ent && n < 65536 && inFile(ent, sizeof(Verdef)); ++n) {
        Verdef def;
        std::memcpy(&def, ent, sizeof def);
        const unsigned char* defAux = ent;
        // A definition whose name record can't be reached is treated like the base definition: its
        // index is reported with a null version, and the walk goes on to the next one.
        if ((def.vd_flags & VER_FLG_BASE) == 0 &&
            advance(object.file.data, object.file.size, defAux, def.vd_aux) &&
            inFile(defAux, sizeof(Verdaux))) {
            Verdaux vda;
            std::memcpy(&vda, defAux, sizeof vda);
            Version version;
            version.hash = def.vd_hash;
            if (named)
                version.name = object.view(vda.vda_name);
            visit(std::size_t{def.vd_ndx} & 0x7fff, &version);
        } else {
            visit(std::size_t{def.vd_ndx} & 0x7fff, nullptr);
        }
        if (def.vd_next == 0)
            break;
        if (!advance(object.file.data, object.file.size, ent, def.vd_next))
            break;
    }
}

/// The linker's l_versions: the versions that the object's symbol indexes stand for.
void readVersions(LoadedObject& object) {
    // Without a table of symbol versions the object has no use for them.
    if (!object.versym)
        return;
    std::size_t high = 0;
    // The first pass only finds the highest index, so it skips the string lookups. The second
    // walks the same chains, so no index it gets can exceed `high`.
    walkVersions(
        object, [&](std::size_t index, const Version*) { high = std::max(high, index); }, false);
    if (high == 0)
        return;
    // One entry for each index from 0 to the highest. If the tables give 2, 3 and 5, there are six
    // entries, and 0, 1 and 4 keep the default version. Where an index occurs twice the later
    // visit wins, so a definition replaces a need.
    object.versions.assign(high + 1, Version());
    walkVersions(object, [&](std::size_t index, const Version* version) {
        if (version)
            object.versions[index] = *version;
    });
}

} // namespace

std::string errnoText(int error) {
    char buffer[256];
    // This is the GNU form of strerror_r, which returns the text and may leave the buffer unused;
    // the returned pointer must be used, not `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Translates an address of the object to its bytes in the file. The first load whose file-backed
// part holds the address decides, and the whole range must fit in that load. For a load at 0x2000
// with file offset 0x1000, address 0x2010 gives byte 0x1010. Memory beyond p_filesz, such as .bss,
// has no bytes in the file and gives null.
const unsigned char* LoadedObject::at(std::uint64_t vaddr, std::uint64_t size) const {
    for (const Phdr& load : loads) {
        if (vaddr < load.p_vaddr || vaddr - load.p_vaddr >= load.p_filesz)
            continue;
        const std::uint64_t offset = load.p_offset + (vaddr - load.p_vaddr);
        if (size > load.p_filesz - (vaddr - load.p_vaddr))
            return nullptr;
        if (offset > file.size || size > file.size - offset)
            return nullptr;
        return file.data + offset;
    }
    return nullptr;
}

// Counts how many 4-byte words, up to `most`, can be read from `vaddr` as one unbroken run of the
// file, so the caller may index them from a single pointer. It advances by whole stretches of a
// load instead of calling at() for each word. A load with 0x103 bytes left gives 64 words; the 3
// bytes over make no word, and the count stops there.
std::uint64_t LoadedObject::wordsAt(std::uint64_t vaddr, std::uint64_t most) const {
    std::uint64_t n = 0;
    std::uint64_t start = 0;
    while (n < most) {
        const std::uint64_t addr = vaddr + n * 4;
        std::size_t first = 0;
        // Picks the first load that holds the address, the same choice at() makes, so that both
        // agree where loads overlap.
        while (first < loads.size() && (addr < loads[first].p_vaddr ||
                                        addr - loads[first].p_vaddr >= loads[first].p_filesz))
            ++first;
        if (first == loads.size() || !at(addr, 4))
            break;
        const Phdr& load = loads[first];
        const std::uint64_t within = addr - load.p_vaddr;
        // A run that another load maps from elsewhere in the file ends the words.
        if (n == 0)
            start = load.p_offset + within;
        else if (load.p_offset + within != start + n * 4)
            break;
        // The stretch ends with the load or the file. Where an earlier load begins further on, the
        // 3 added bytes round up, so that words starting before it still count: at a distance of 6
        // bytes, (6 + 3) / 4 gives the two words at 0 and 4.
        std::uint64_t room =
            std::min<std::uint64_t>(load.p_filesz - within, file.size - (load.p_offset + within));
        // An earlier load that begins further on takes the words from there.
        for (std::size_t i = 0; i < first; ++i)
            if (loads[i].p_vaddr > addr)
                room = std::min<std::uint64_t>(room, loads[i].p_vaddr - addr + 3);
        // ~addr is the distance to the highest address, which keeps the next address from wrapping
        // round to 0.
        room = std::min<std::uint64_t>(room, ~addr);
        // At least one word is taken, as at() has just confirmed the one at `addr`; without this
        // the loop could stand still.
        const std::uint64_t words = std::max<std::uint64_t>(room / 4, 1);
        n += std::min(words, most - n);
    }
    return n;
}

// Has three kinds of outcome. Found keeps the file mapped for the caller; Fatal carries a failure
// that is to end the search; otherwise `result` stays as constructed, and `error` or `otherClass`
// tells why the candidate was passed over. The order of the tests decides which message a file
// with several defects gets.
Attempt verifyFile(const std::string& path, System::MappedFile& spare) {
    Attempt attempt;
    if (!System::mapFile(path, attempt.file, spare)) {
        // errno is taken at once, before another call can change it.
        attempt.error = errno;
        return attempt;
    }
    const System::MappedFile& file = attempt.file;
    // Unmaps the file and moves the attempt out, so each use must return at once; `attempt` and
    // `file` are not to be used afterwards.
    const auto fatal = [&](OpenFailureKind kind, const std::string& text) {
        attempt.result = Try::Fatal;
        attempt.failure.kind = kind;
        attempt.failure.linkerText = path + ": " + text;
        attempt.failure.library = path;
        System::unmapFile(attempt.file);
        return std::move(attempt);
    };
    if (file.type == System::FileType::Directory)
        return fatal(OpenFailureKind::NotRegularFile,
                     "cannot read file data: " + errnoText(EISDIR));
    if (file.type != System::FileType::Regular)
        return fatal(OpenFailureKind::NotRegularFile, "file too short");
    if (file.size < sizeof(Ehdr)) {
        // Both cases give the linker's same text, but the kind tells a cut-off ELF file, which
        // still has its magic bytes, from something that never was one.
        const bool elf = file.size >= 4 && std::memcmp(file.data, ELFMAG, SELFMAG) == 0;
        return fatal(elf ? OpenFailureKind::Truncated : OpenFailureKind::NotElf, "file too short");
    }
    Ehdr header;
    std::memcpy(&header, file.data, sizeof header);
    const unsigned char* ident = header.e_ident;
    const bool osabi = ident[EI_OSABI] == ELFOSABI_SYSV || ident[EI_OSABI] == ELFOSABI_GNU;
    // With the GNU OS ABI the versions 0 to 3 are accepted, with the System V one only 0.
    const bool abiVersion =
        ident[EI_OSABI] == ELFOSABI_GNU ? ident[EI_ABIVERSION] < 4 : ident[EI_ABIVERSION] == 0;
    bool padding = true;
    for (int i = EI_PAD; i < EI_NIDENT; ++i)
        padding = padding && ident[i] == 0;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return fatal(OpenFailureKind::NotElf, "invalid ELF header");
    // A library of the other word size is no error, as a search may meet one before the right
    // file. This comes ahead of the remaining tests, so their defects don't matter in such a file.
    if (ident[EI_CLASS] != NativeClass) {
        attempt.otherClass = true;
        System::unmapFile(attempt.file);
        return attempt;
    }
    if (ident[EI_DATA] != ELFDATA2LSB)
        return fatal(OpenFailureKind::Other, "ELF file data encoding not little-endian");
    if (ident[EI_VERSION] != EV_CURRENT)
        return fatal(OpenFailureKind::Other, "ELF file version ident does not match current one");
    if (!osabi)
        return fatal(OpenFailureKind::Other, "ELF file OS ABI invalid");
    if (!abiVersion)
        return fatal(OpenFailureKind::Other, "ELF file ABI version invalid");
    if (!padding)
        return fatal(OpenFailureKind::Other, "nonzero padding in e_ident");
    if (header.e_version != EV_CURRENT)
        return fatal(OpenFailureKind::Other, "ELF file version does not match current one");
    if (header.e_machine != NativeMachine) {
        // A file for another machine is reported as if it didn't exist, while the failure kind
        // keeps the real reason.
        attempt.error = ENOENT;
        attempt.failure.kind = OpenFailureKind::WrongMachine;
        System::unmapFile(attempt.file);
        return attempt;
    }
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC)
        return fatal(OpenFailureKind::Other, "only ET_DYN and ET_EXEC can be loaded");
    if (header.e_phentsize != sizeof(Phdr))
        return fatal(OpenFailureKind::Other, "ELF file's phentsize not the expected size");
    // Once this holds, readSegments and interpreterOf can read every program header without
    // further tests.
    const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(Phdr);
    if (header.e_phoff > file.size || table > file.size - header.e_phoff)
        return fatal(OpenFailureKind::Truncated, "cannot read file data");
    attempt.result = Try::Found;
    return attempt;
}

// Needs a mapped file that verifyFile has accepted, and `isMain` set beforehand, since a program
// may be what a library may not. On false the object may be partly filled. Its pointers lead into
// the mapping, so they are valid only as long as the file stays mapped.
bool readObject(LoadedObject& object, OpenFailure& failure) {
    const System::MappedFile& file = object.file;
    Ehdr header;
    std::memcpy(&header, file.data, sizeof header);
    Phdr dyn{};
    bool haveDynamic = false;
    if (!readSegments(object, header, dyn, haveDynamic, failure))
        return false;
    if (object.loads.empty())
        return refuse(object, failure, OpenFailureKind::Other,
                      "object file has no loadable segments");
    if (header.e_type == ET_EXEC && !object.isMain)
        return refuse(object, failure, OpenFailureKind::Other,
                      "cannot dynamically load executable");
    if (!haveDynamic)
        return refuse(object, failure, OpenFailureKind::Other,
                      "object file has no dynamic section");
    // Must come before readEntries, which copies entries from this range without testing it.
    if (dyn.p_offset > file.size || dyn.p_filesz > file.size - dyn.p_offset)
        return refuse(object, failure, OpenFailureKind::Truncated,
                      "the dynamic section lies outside the file");
    const DynamicSection section = readEntries(object, dyn);
    const DynamicValues& values = section.values;
    std::uint64_t v = 0, w = 0;
    if (values.get(DT_STRTAB, v) && values.get(DT_STRSZ, w)) {
        object.strtab = reinterpret_cast<const char*>(object.at(v, w));
        // The size counts only with a table, so a string table outside the segments leaves a size
        // of 0.
        object.strsz = object.strtab ? w : 0;
    }
    if (values.get(DT_FLAGS, v))
        object.flags = v;
    if (values.get(DT_FLAGS_1, v))
        object.flags1 = v;
    if (object.flags1 & DF_1_PIE && !object.isMain)
        return refuse(object, failure, OpenFailureKind::Other,
                      "cannot dynamically load position-independent executable");
    if (object.flags1 & DF_1_NOOPEN && !object.isMain)
        return refuse(object, failure, OpenFailureKind::Other,
                      "shared object cannot be dlopen()ed");
    readNames(object, dyn, section);
    if (values.get(DT_SYMTAB, v))
        readSymbolTable(object, v);
    // The order matters from here on: the symbol table gives the first limit, a hash table lowers
    // it, and the version tables are sized by the result. The older hash table is read only when
    // the object has no DT_GNU_HASH entry.
    if (values.get(DT_GNU_HASH, v))
        readGnuHash(object, v);
    else if (values.get(DT_HASH, v))
        readSysvHash(object, v);
    readVersionTables(object, values);
    readRelocations(object, values);
    // Comes last, as it needs the version tables and, for the names, the string table.
    readVersions(object);
    return true;
}

// Gives the path in PT_INTERP, or an empty string when the program has none that lies within the
// file. The headers are read without bounds tests, so the program must have passed verifyFile. The
// segment normally includes the terminating null; strnlen stops there, or at the segment's end if
// there is none.
std::string interpreterOf(const System::MappedFile& program) {
    std::string interpreter;
    Ehdr header;
    std::memcpy(&header, program.data, sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr phdr;
        std::memcpy(&phdr, program.data + header.e_phoff + i * sizeof(Phdr), sizeof phdr);
        if (phdr.p_type == PT_INTERP && phdr.p_offset < program.size &&
            phdr.p_filesz <= program.size - phdr.p_offset && phdr.p_filesz > 0)
            interpreter.assign(reinterpret_cast<const char*>(program.data + phdr.p_offset),
                               strnlen(reinterpret_cast<const char*>(program.data + phdr.p_offset),
                                       phdr.p_filesz));
    }
    return interpreter;
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
