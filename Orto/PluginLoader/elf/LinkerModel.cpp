// The dynamic linker's open, search, version check and symbol binding, reproduced on files that
// are read and never loaded.
#include "elf/LinkerModel.h"
#include "support/Environment.h"
#include "support/Paths.h"

#include "system/LinkerView.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <elf.h>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Plugin {
namespace Impl {

namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
using Sym = Elf64_Sym;
using Rel = Elf64_Rel;
using Rela = Elf64_Rela;
using Verneed = Elf64_Verneed;
using Vernaux = Elf64_Vernaux;
using Verdef = Elf64_Verdef;
using Verdaux = Elf64_Verdaux;
using Addr = Elf64_Addr;
// Class, machine and byte order must fit before verify lets parse read a file through the native
// Ehdr and Phdr types. These constants and the aliases above change together, so one build models
// one word size.
constexpr unsigned char NativeClass = ELFCLASS64;
constexpr std::uint16_t NativeMachine = EM_X86_64;
// The class named is that of the file refused, not the host's: a 64-bit build reports ELFCLASS32.
// verify can only tell that the class differs, and with two classes in use that leaves the other
// one.
constexpr const char* OtherClassText = "wrong ELF class: ELFCLASS32";
constexpr const char* LibDir = "lib/x86_64-linux-gnu";
// Compared for equality with the low 16 bits of a cache entry's flags in cacheLookup, so entries
// for the other word size or another ABI drop out before their path is opened.
constexpr std::uint32_t CacheArchFlags = 0x0303; // FLAG_ELF_LIBC6 | FLAG_X8664_LIB64
// A 64-bit r_info holds the symbol index in its upper 32 bits and the relocation type in its lower
// 32: 0x0000000500000007 gives symbol 5 and type 7, a jump slot.
inline std::uint32_t relSym(std::uint64_t info) {
    return static_cast<std::uint32_t>(ELF64_R_SYM(info));
}
inline std::uint32_t relType(std::uint64_t info) {
    return static_cast<std::uint32_t>(ELF64_R_TYPE(info));
}
// For these types matches refuses an undefined symbol even when it carries a value. A program may
// give an undefined function the address of its own PLT stub. That address serves pointer
// comparisons, but a PLT slot bound to it would lead back to the stub.
bool pltClass(std::uint32_t type) {
    return type == R_X86_64_JUMP_SLOT || type == R_X86_64_DTPMOD64 || type == R_X86_64_DTPOFF64 ||
           type == R_X86_64_TPOFF64 || type == R_X86_64_TLSDESC;
}
// A copy relocation in the program asks for the original of a variable that lives in a library.
// searchedAndDefines therefore passes over the program for these, or it would find its own copy.
bool copyClass(std::uint32_t type) {
    return type == R_X86_64_COPY;
}
// These types hold a fixed offset from the thread pointer, so the block of the object that defines
// the variable must lie in the static TLS area. bind collects such objects and open charges them
// for the space.
bool staticTlsReloc(std::uint32_t type) {
    return type == R_X86_64_TPOFF64 || type == R_X86_64_TPOFF32;
}
#elif defined(__i386__)
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
using Sym = Elf32_Sym;
using Rel = Elf32_Rel;
using Rela = Elf32_Rela;
using Verneed = Elf32_Verneed;
using Vernaux = Elf32_Vernaux;
using Verdef = Elf32_Verdef;
using Verdaux = Elf32_Verdaux;
using Addr = Elf32_Addr;
constexpr unsigned char NativeClass = ELFCLASS32;
constexpr std::uint16_t NativeMachine = EM_386;
constexpr const char* OtherClassText = "wrong ELF class: ELFCLASS64";
constexpr const char* LibDir = "lib/i386-linux-gnu";
constexpr std::uint32_t CacheArchFlags = 0x0003; // FLAG_ELF_LIBC6
// A 32-bit r_info holds the symbol index in its upper 24 bits and the type in its lower 8:
// 0x00000507 gives symbol 5 and type 7, a jump slot.
inline std::uint32_t relSym(std::uint32_t info) {
    return ELF32_R_SYM(info);
}
inline std::uint32_t relType(std::uint32_t info) {
    return ELF32_R_TYPE(info);
}
bool pltClass(std::uint32_t type) {
    return type == R_386_JMP_SLOT || type == R_386_TLS_DTPMOD32 || type == R_386_TLS_DTPOFF32 ||
           type == R_386_TLS_TPOFF32 || type == R_386_TLS_TPOFF || type == R_386_TLS_DESC;
}
bool copyClass(std::uint32_t type) {
    return type == R_386_COPY;
}
bool staticTlsReloc(std::uint32_t type) {
    return type == R_386_TLS_TPOFF32 || type == R_386_TLS_TPOFF;
}
#else
#error "LinkerModel: only x86-64 and i386 are supported"
#endif

std::string errnoText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text's address, which need not be `buffer`, so the result is
    // what counts. It becomes a std::string before the local buffer goes away.
    return ::strerror_r(error, buffer, sizeof buffer);
}

/// The glibc-hwcaps subdirectories this processor supports, best first.
std::vector<std::string> hwcapsSubdirectories() {
    // Stays empty on i386 and on a processor below the v2 level. cacheLookup uses the position in
    // this list as a rank, so the order from best to least must hold.
    std::vector<std::string> names;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return names;
    // Kept apart because the next query overwrites a, b, c and d. The words of the other two
    // leaves start at zero, so a processor without such a leaf counts as lacking its features.
    const unsigned ecx1 = c;
    unsigned ecx81 = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        ecx81 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        ebx7 = b;
    unsigned long long xcr0 = 0;
    // Bit 27 says that the system has enabled XSAVE. Without it xgetbv is an illegal instruction,
    // so xcr0 stays zero and the ymm and zmm tests below fail.
    if (ecx1 & (1u << 27)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    const auto bit = [](unsigned word, int n) { return (word >> n) & 1u; };
    const bool v2 = bit(ecx1, 0) && bit(ecx1, 9) && bit(ecx1, 13) && bit(ecx1, 19) &&
                    bit(ecx1, 20) && bit(ecx1, 23) && bit(ecx81, 0);
    // A processor with AVX is not enough: the system must also save the wider registers on a task
    // switch. Bits 1 and 2 of xcr0 (mask 6) stand for the SSE and AVX state.
    const bool ymm = (xcr0 & 6) == 6;
    const bool v3 = v2 && ymm && bit(ecx1, 28) && bit(ebx7, 5) && bit(ebx7, 3) && bit(ebx7, 8) &&
                    bit(ecx1, 29) && bit(ecx1, 12) && bit(ecx81, 5) && bit(ecx1, 22);
    // The mask 0xe6 adds bits 5, 6 and 7, the three parts of the AVX-512 state, to the two asked
    // for above. Its equality test needs all five, so a system that saves a part of them stays at
    // v3.
    const bool zmm = (xcr0 & 0xe6) == 0xe6;
    const bool v4 = v3 && zmm && bit(ebx7, 16) && bit(ebx7, 30) && bit(ebx7, 28) && bit(ebx7, 17) &&
                    bit(ebx7, 31);
    // Each level includes the one below, so a v4 processor gets all three names and a v2 processor
    // just the last. Every name ends in a slash, as searchDirs puts it directly between directory
    // and file name.
    if (v4)
        names.push_back("glibc-hwcaps/x86-64-v4/");
    if (v3)
        names.push_back("glibc-hwcaps/x86-64-v3/");
    if (v2)
        names.push_back("glibc-hwcaps/x86-64-v2/");
#endif
    return names;
}

/// The subdirectories tried below every directory searched, in the linker's order, the
/// directory itself last: glibc-hwcaps, then the legacy tls/PLATFORM/HWCAP combinations.
std::vector<std::string> capabilityStrings(const std::string& platform) {
    std::vector<std::string> caps = hwcapsSubdirectories();
#if defined(__x86_64__)
    const std::string hwcap = "x86_64";
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The SSE2 bit of CPUID leaf 1 decides. An empty string adds no part below, which halves the
    // number of combinations.
    const std::string hwcap = __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 26)) ? "sse2" : "";
#endif
    std::vector<std::string> parts;
    if (!platform.empty())
        parts.push_back(platform);
    if (!hwcap.empty())
        parts.push_back(hwcap);
    // Every subset of the parts, the larger first, with and without "tls".
    for (const bool tls : {true, false}) {
        const std::size_t n = parts.size();
        // The mask runs down from all ones to zero, and its highest bit stands for the first part.
        // With parts P and H this gives tls/P/H/, tls/P/, tls/H/, tls/, then P/H/, P/, H/ and the
        // empty string. With no parts the shift gives 1, so the single mask 0 still yields "tls/"
        // and "".
        for (std::size_t mask = (std::size_t{1} << n); mask-- > 0;) {
            std::string sub = tls ? "tls/" : "";
            for (std::size_t i = 0; i < n; ++i)
                if (mask & (std::size_t{1} << (n - 1 - i)))
                    sub += parts[i] + "/";
            caps.push_back(sub);
        }
    }
    // The last entry is the empty string, which makes searchDirs try the directory itself after
    // its subdirectories.
    return caps;
}

/// Moves `at` by `step` bytes within the `size` bytes at `data`; false, and `at` unchanged, when
/// that would leave them. Offsets, not pointers, so that no pointer leaves the buffer.
bool advance(const unsigned char* data, std::size_t size, const unsigned char*& at,
             std::uint64_t step) {
    const std::size_t offset = static_cast<std::size_t>(at - data);
    // The step is compared with the room left, not added to the offset, so a huge step cannot wrap
    // round. With 100 bytes and an offset of 90, a step of 20 fails against 10. A step of exactly
    // 10 passes and leaves `at` one past the end, so callers check for room before they read
    // there.
    if (offset > size || step > size - offset)
        return false;
    at += step;
    return true;
}

/// Whether `p` may be read as a table of `alignment`-aligned entries; a crafted file may place
/// one anywhere, and such a table is taken as absent.
bool aligned(const void* p, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// The value must equal the one the link editor stored in DT_GNU_HASH, so the sum wraps at 32 bits
// and bytes count as unsigned. A signed byte above 0x7f would give another hash. The empty name
// gives 5381, and "a" gives 5381 * 33 + 97 = 177670.
std::uint32_t gnuHash(std::string_view name) {
    std::uint32_t h = 5381;
    for (const unsigned char c : name)
        h = h * 33 + c;
    return h;
}

// The hash of the older DT_HASH tables. Each round folds the top four bits back in and clears
// them, so the result stays below 2^28. "ab" gives 97, then 97 * 16 + 98 = 1650.
std::uint32_t elfHash(std::string_view name) {
    std::uint32_t h = 0;
    for (const unsigned char c : name) {
        h = (h << 4) + c;
        const std::uint32_t g = h & 0xf0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

/// A quick hash of a name, eight bytes at a time, for the model's own tables.
std::uint64_t quickHash(std::string_view name) {
    // The length goes into the seed, so names that differ just in trailing zero bytes start from
    // different values. The words are read in machine order, which is fine because no file holds
    // these hashes.
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ name.size();
    const char* p = name.data();
    std::size_t n = name.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The last bytes: two loads of four that may overlap, or one at a time.
    std::uint64_t word = 0;
    // With five bytes left the loads cover bytes 0 to 3 and 1 to 4: each byte is read, and nothing
    // past the end of the name.
    if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        word = first | std::uint64_t{last} << 32;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    // Runs for an empty tail too, with a word of zero, so a name of exactly eight bytes gets the
    // same final mixing as the others.
    h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

/// One version a symbol index stands for in an object (the linker's l_versions entry).
struct Version {
    // Zero marks an index without a version: bind then looks the symbol up unversioned, and
    // matches lets such a definition answer a versioned lookup unless either side is hidden.
    std::uint32_t hash = 0;
    // Both views point into the dynamic string table of the object that holds the version, so they
    // last as long as that file's bytes. dropBytes releases the versions along with the bytes.
    std::string_view name;
    std::string_view filename;
    // Bit 15 of the index in a needed version. It asks for exactly this version: matches then no
    // longer accepts a definition that has none.
    bool hidden = false;
};

/// The entries of a dynamic section that the model reads; the last entry of a tag counts, as
/// the linker keeps the last it reads.
class DynamicValues {
public:
    // Tags that slot does not know are dropped silently. DT_NEEDED, DT_SONAME and the run paths
    // don't come here, as parse handles them itself.
    void set(std::int64_t tag, std::uint64_t value) {
        const int at = slot(tag);
        if (at >= 0) {
            values_[at] = value;
            have_[at] = true;
        }
    }
    // Leaves `out` as it was when the tag is absent. parse relies on this where it presets the
    // default size of a relocation entry.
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
            // Those tags are all below DT_NUM and serve as their own index. The others are huge
            // numbers, so they get places by hand from DT_NUM on.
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
    // One more than the highest place handed out in slot. A new tag outside the DT_NUM range needs
    // its own place there and a larger count here, or set writes past the arrays.
    static constexpr int Slots = DT_NUM + 7;
    std::uint64_t values_[Slots] = {};
    bool have_[Slots] = {};
};

// A relocation table that lies wholly in the file. The stride comes from the file and may exceed
// the structure's size, so bind steps by entrySize and not by a typed pointer.
struct RelTable {
    const unsigned char* data = nullptr;
    std::size_t count = 0;
    std::size_t entrySize = 0;
    bool rela = false;
};

// One file of the model, with pointers into its bytes. Other objects, the scope and the open's
// lists hold its address. It is therefore built in place in State::objects, a deque, where adding
// or removing at the end leaves the other addresses valid.
struct Object {
    std::string name;               // the linker's l_name: the path it was opened by
    std::vector<std::string> names; // the names it was asked for
    std::string soname;
    System::MappedFile file;
    bool isMain = false;
    // The object whose need first brought this one in, null for an open and for the host's start
    // from a list. mapObject follows this chain upwards when it searches the DT_RPATH directories.
    Object* loader = nullptr;
    std::string origin;

    // The PT_LOAD headers in the order of the file, each checked by parse to lie within the file.
    // They are the whole address map: all the tables below are found through them.
    std::vector<Phdr> loads;
    const Sym* symtab = nullptr;
    const char* strtab = nullptr;
    std::size_t strsz = 0;
    // GNU hash
    const std::uint32_t* gnuBuckets = nullptr;
    const std::uint32_t* gnuChain = nullptr;
    const Addr* gnuBloom = nullptr;
    std::uint32_t gnuNbuckets = 0, gnuSymoffset = 0, gnuBloomSize = 0, gnuShift = 0;
    // SysV hash
    const std::uint32_t* sysvBuckets = nullptr;
    const std::uint32_t* sysvChain = nullptr;
    std::uint32_t sysvNbuckets = 0, sysvNchain = 0;
    // Every use of a symbol index is checked against this count. parse lowers it as the hash
    // tables tell more, and the tables indexed by symbol are accepted just when they cover it.
    std::size_t symbolLimit = 0; // symbols that lie in the file
    const std::uint16_t* versym = nullptr;
    const unsigned char* verneed = nullptr;
    std::size_t verneedCount = 0;
    const unsigned char* verdef = nullptr;
    std::size_t verdefCount = 0;
    // Indexed by the low 15 bits of a versym entry. Needed and defined versions share one
    // numbering within an object, so one array holds both.
    std::vector<Version> versions;
    /// The versions it defines, each by its hash and its first auxiliary's name, read when
    /// another object first needs one.
    struct Definition {
        std::uint32_t hash;
        std::string_view name;
    };
    // Mutable, like the flag below, because definesVersion fills it on first use through a const
    // reference. It is sorted by hash.
    mutable std::vector<Definition> definitions;
    mutable bool definitionsRead = false;
    bool hasRpath = false, hasRunpath = false;
    std::string rpath, runpath;
    std::vector<std::string> needed;
    std::uint64_t flags = 0, flags1 = 0;
    // tlsFirstByte is the TLS segment's address modulo its alignment, which the placement in
    // memory has to reproduce. The alignment starts at 1, so an object without a segment causes no
    // division by zero.
    std::uint64_t tlsSize = 0, tlsAlign = 1, tlsFirstByte = 0;
    bool hasTls = false;
    // The object already has its block in the static area, from the start or from an earlier open,
    // so it is not charged again.
    bool staticTlsGiven = false;
    std::vector<RelTable> relocations;
    std::vector<Object*> deps;
    // The dependencies are searched once and then kept. rollback clears the mark when one of them
    // is removed, which makes the next walk search for them again.
    bool depsKnown = false;
    // Set at the host's start or by an open that succeeded, and not cleared afterwards.
    // startInGlobalScope depends on that.
    bool inGlobalScope = false;
    std::size_t definedCount = 0; // names it gives the symbol index
    std::uint64_t listMark = 0;   // the open whose search list holds it
    std::uint64_t walkMark = 0;   // the last walk of dependencies that reached it

    // The object owns its file. Removing it from the deque releases the bytes, and with them every
    // view and pointer into them.
    ~Object() { System::unmapFile(file); }

    // Translates an address to its bytes in the file, or null. The first load that holds the
    // address decides, and the range must end within that load's file part. With a load at 0x2000,
    // file offset 0x1000 and 0x500 bytes, address 0x2100 lies at offset 0x1100 and allows up to
    // 0x400 bytes. Memory beyond p_filesz is zero-filled at run time, has no bytes here and counts
    // as absent.
    const unsigned char* at(std::uint64_t vaddr, std::uint64_t size) const {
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

    /// How many consecutive 4-byte words from `vaddr` on `at` finds, up to `most`, that also
    /// follow one another in the file, where they are read through one pointer: a run at a time
    /// within the load that holds each word first.
    std::uint64_t wordsAt(std::uint64_t vaddr, std::uint64_t most) const {
        // `n` counts the words accepted so far and `start` is the file offset of the first. Each
        // round of the loop takes one run of words, so a long chain costs a few steps and not one
        // search per word.
        std::uint64_t n = 0;
        std::uint64_t start = 0;
        while (n < most) {
            const std::uint64_t addr = vaddr + n * 4;
            std::size_t first = 0;
            while (first < loads.size() && (addr < loads[first].p_vaddr ||
                                            addr - loads[first].p_vaddr >= loads[first].p_filesz))
                ++first;
            // The search above picks the same load as `at` does. The call then confirms that the
            // whole word fits in it, so at least one word can be taken below.
            if (first == loads.size() || !at(addr, 4))
                break;
            const Phdr& load = loads[first];
            const std::uint64_t within = addr - load.p_vaddr;
            // A run that another load maps from elsewhere in the file ends the words.
            if (n == 0)
                start = load.p_offset + within;
            else if (load.p_offset + within != start + n * 4)
                break;
            // Bytes left in this run. The limit for an earlier load below adds 3 so that the
            // division by 4 rounds up: if that load begins 10 bytes further on, the words at 0, 4
            // and 8 still start before it, and (10 + 3) / 4 is 3.
            std::uint64_t room = std::min<std::uint64_t>(load.p_filesz - within,
                                                         file.size - (load.p_offset + within));
            // An earlier load that begins further on takes the words from there.
            for (std::size_t i = 0; i < first; ++i)
                if (loads[i].p_vaddr > addr)
                    room = std::min<std::uint64_t>(room, loads[i].p_vaddr - addr + 3);
            // The distance to the top of the address space, so that the next `vaddr + n * 4` does
            // not wrap round to low addresses.
            room = std::min<std::uint64_t>(room, ~addr);
            // At least one, because the word at `addr` is known to be readable. A zero here would
            // repeat the same round for ever.
            const std::uint64_t words = std::max<std::uint64_t>(room / 4, 1);
            n += std::min(words, most - n);
        }
        return n;
    }

    /// A string of the dynamic string table, or null when it lies outside it.
    const char* string(std::uint64_t offset) const {
        // The terminator must lie inside the table too, so callers can treat the result as an
        // ordinary C string. An offset to an unterminated tail counts as outside.
        if (!strtab || offset >= strsz || !std::memchr(strtab + offset, 0, strsz - offset))
            return nullptr;
        return strtab + offset;
    }
    // An offset outside the table and an empty name both come out as an empty view. Callers that
    // must tell them apart use string.
    std::string_view view(std::uint64_t offset) const {
        const char* s = string(offset);
        return s ? std::string_view(s) : std::string_view();
    }

    // Null for an index at or past the limit, which also covers an object without a symbol table.
    const Sym* symbol(std::size_t index) const {
        if (!symtab || index >= symbolLimit)
            return nullptr;
        return symtab + index;
    }

    // The program's own path does not count, since no needed entry finds it that way. The names it
    // was given still do.
    bool matchesName(std::string_view wanted) const {
        if (!isMain && wanted == name)
            return true;
        for (const std::string& other : names)
            if (other == wanted)
                return true;
        return false;
    }
};

/// What a symbol lookup looks for.
struct Lookup {
    // A view into the string table of the object being bound, valid while that object is loaded.
    // StartAnswers makes its own copy.
    std::string_view name;
    /// The GNU hash, computed on first use: a lookup answered from memory needs none.
    mutable std::uint32_t gnu = 0;
    mutable bool gnuKnown = false;
    /// The SysV hash, computed on first use: most objects have a GNU hash table.
    mutable std::uint32_t sysv = 0;
    mutable bool sysvKnown = false;
    // Null asks for the symbol without a version. Otherwise it points into the versions of the
    // object being bound, which must not change during the lookup.
    const Version* version = nullptr;
    bool plt = false;
    bool copy = false;
};

// The hash is kept in the lookup itself, although that is const here, so the search through many
// objects computes it once.
std::uint32_t gnuOf(const Lookup& lookup) {
    if (!lookup.gnuKnown) {
        lookup.gnu = gnuHash(lookup.name);
        lookup.gnuKnown = true;
    }
    return lookup.gnu;
}

/// The answers of the host's start to the lookups made so far. Its objects never change once
/// they are all in the global scope, so the same name, version and kind of relocation always
/// finds the same definition among them; plugins bind mostly the same few names.
class StartAnswers {
public:
    /// The answer remembered for `lookup`: true with `answer` set (null for none), or false.
    bool find(const Lookup& lookup, std::uint64_t hash, const Object*& answer) const {
        if (slots_.empty())
            return false;
        // Open addressing with linear steps. The mask works because the number of slots is a power
        // of two, and the loop ends because remember keeps at least half of them empty.
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (!slot.used)
                return false;
            // The hash is compared first, as it is cheap, but the full comparison decides: two
            // lookups with equal hashes must not share an answer.
            if (slot.hash == hash && same(slot, lookup)) {
                answer = slot.answer;
                return true;
            }
        }
    }
    void remember(const Lookup& lookup, std::uint64_t hash, const Object* answer) {
        // Grows before the table would be more than half full. It begins at 64 slots; the 33rd
        // entry needs (32 + 1) * 2 = 66 and doubles it to 128.
        if ((count_ + 1) * 2 > slots_.size()) {
            std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
            // After the swap `slots_` is the larger, empty table, and the old entries are placed
            // again by their stored hash, since the mask has changed. place counts them anew.
            old.swap(slots_);
            count_ = 0;
            for (Slot& slot : old)
                if (slot.used)
                    place(std::move(slot));
        }
        Slot slot;
        slot.used = true;
        slot.hash = hash;
        // The names are copied because the lookup's views point into a plugin's file, which a
        // failed open unmaps while the answers stay.
        slot.name.assign(lookup.name.data(), lookup.name.size());
        if (lookup.version) {
            slot.versioned = true;
            slot.versionHash = lookup.version->hash;
            slot.versionName.assign(lookup.version->name.data(), lookup.version->name.size());
            slot.hidden = lookup.version->hidden;
        }
        slot.plt = lookup.plt;
        slot.copy = lookup.copy;
        // Null is stored as well: that the start defines no such symbol is an answer worth
        // keeping, as every symbol a plugin takes from elsewhere asks for it.
        slot.answer = answer;
        place(std::move(slot));
    }
    // One is added to the version's hash so that a version with hash zero still differs from no
    // version. `hidden` is left out, which costs at most a longer probe, because same compares it.
    static std::uint64_t hashOf(const Lookup& lookup) {
        std::uint64_t h = quickHash(lookup.name);
        if (lookup.version)
            h ^= (std::uint64_t{lookup.version->hash} + 1) * 0x9e3779b97f4a7c15ull;
        return h ^ (lookup.plt ? 0x51 : 0) ^ (lookup.copy ? 0xa200 : 0);
    }

private:
    struct Slot {
        bool used = false;
        std::uint64_t hash = 0;
        std::string name;
        bool versioned = false;
        std::uint32_t versionHash = 0;
        std::string versionName;
        bool hidden = false;
        bool plt = false;
        bool copy = false;
        const Object* answer = nullptr;
    };
    // Compares everything that matches and searchedAndDefines look at in a lookup. A new field
    // there that affects the result has to be added here and to Slot too.
    static bool same(const Slot& slot, const Lookup& lookup) {
        if (slot.plt != lookup.plt || slot.copy != lookup.copy || slot.name != lookup.name ||
            slot.versioned != (lookup.version != nullptr))
            return false;
        return !lookup.version ||
               (slot.versionHash == lookup.version->hash && slot.hidden == lookup.version->hidden &&
                slot.versionName == lookup.version->name);
    }
    // Expects a free slot and a new key: remember makes room first and is called after find has
    // failed.
    void place(Slot&& slot) {
        std::size_t at = slot.hash & (slots_.size() - 1);
        while (slots_[at].used)
            at = (at + 1) & (slots_.size() - 1);
        slots_[at] = std::move(slot);
        ++count_;
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

/// The linker's check_match: whether symbol `index` of `object` answers the lookup.
bool matches(const Object& object, std::uint32_t index, const Lookup& lookup, int& numVersions,
             bool& versionedSeen) {
    const Sym* sym = object.symbol(index);
    if (!sym)
        return false;
    const unsigned type = ELF32_ST_TYPE(sym->st_info);
    // A value of zero means undefined, except for an absolute symbol and for TLS, where zero is
    // the offset of the first variable in the block.
    if ((sym->st_value == 0 && sym->st_shndx != SHN_ABS && type != STT_TLS) ||
        (lookup.plt && sym->st_shndx == SHN_UNDEF))
        return false;
    // The types up to STT_FUNC are untyped, data and function symbols. Section and file symbols
    // fall out here, as nothing may bind to them.
    if (type > STT_FUNC && type != STT_COMMON && type != STT_TLS && type != STT_GNU_IFUNC)
        return false;
    if (object.view(sym->st_name) != lookup.name)
        return false;
    const unsigned bind = ELF32_ST_BIND(sym->st_info);
    if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)
        return false;
    const std::uint16_t* verstab = object.versym;
    if (lookup.version) {
        // An object without version information satisfies any versioned lookup. Whether it should
        // have had the version is the matter of checkVersions.
        if (!verstab)
            return true;
        const std::uint16_t raw = verstab[index];
        const std::uint16_t ndx = raw & 0x7fff;
        // An index beyond the known versions is taken like one with hash zero, that is, as a
        // symbol without a version.
        const Version* have = ndx < object.versions.size() ? &object.versions[ndx] : nullptr;
        const bool same =
            have && have->hash == lookup.version->hash && have->name == lookup.version->name;
        const std::uint32_t haveHash = have ? have->hash : 0;
        // A version that differs is refused. A definition with no version still answers unless the
        // lookup is hidden or the symbol itself is. A need for V2 thus accepts an unversioned
        // symbol but not one of V1.
        if (!same && (lookup.version->hidden || haveHash != 0 || (raw & 0x8000)))
            return false;
        return true;
    }
    // A lookup without a version takes the indexes 0 to 2 at once. From 3 on it counts the default
    // versions, those without the hidden bit, and lets definedIn decide. The count goes up even
    // when the symbol is refused here.
    if (verstab && (verstab[index] & 0x7fff) >= 3) {
        if ((verstab[index] & 0x8000) == 0 && numVersions++ == 0)
            versionedSeen = true;
        return false;
    }
    return true;
}

/// Whether the object's GNU hash table rules the name out at once, by its Bloom filter, as the
/// linker's do_lookup_x does first.
inline bool bloomRejects(const Object& object, std::uint32_t h) {
    // Without a GNU table there is no filter to ask, so the object has to be searched properly.
    if (!object.gnuBuckets)
        return false;
    // Must come before the mask below, where a size of zero would turn into an index without
    // limit.
    if (object.gnuBloomSize == 0)
        return true;
    constexpr unsigned Bits = sizeof(Addr) * 8;
    // parse has checked that the size is a power of two, so the mask is a modulo. On x86-64 a hash
    // of 200 falls in word 3, as 200 / 64 is 3, if the filter has at least four words.
    const Addr word = object.gnuBloom[(h / Bits) & (object.gnuBloomSize - 1)];
    // The linker shifts a hash value of the machine's word width.
    const std::uint64_t shifted = object.gnuShift < 64 ? std::uint64_t{h} >> object.gnuShift : 0;
    const Addr mask = (Addr{1} << (h % Bits)) | (Addr{1} << (shifted % Bits));
    // Both bits must be set for the name to be possible. A hash of 200 with a shift of 6 tests
    // bits 8 and 3 of its word. A pass proves nothing yet, but a miss is certain.
    return (word & mask) != mask;
}

/// The linker's do_lookup_x in one object.
bool definedIn(const Object& object, const Lookup& lookup) {
    // Both are filled by matches over one object's chain. They start afresh here, since a default
    // version in one object says nothing about the next.
    int numVersions = 0;
    bool versionedSeen = false;
    if (object.gnuBuckets) {
        const std::uint32_t h = gnuOf(lookup);
        if (object.gnuBloomSize == 0)
            return false;
        constexpr unsigned Bits = sizeof(Addr) * 8;
        // The same filter as in bloomRejects. Objects reached through symbolIndex come here
        // directly, without that test.
        const Addr word = object.gnuBloom[(h / Bits) & (object.gnuBloomSize - 1)];
        // The linker shifts a hash value of the machine's word width.
        const std::uint64_t shifted =
            object.gnuShift < 64 ? std::uint64_t{h} >> object.gnuShift : 0;
        const Addr mask = (Addr{1} << (h % Bits)) | (Addr{1} << (shifted % Bits));
        if ((word & mask) != mask)
            return false;
        // A bucket holds the index of its first symbol, zero when it is empty. An index below the
        // first hashed symbol would read in front of the chain array.
        std::uint32_t index = object.gnuBuckets[h % object.gnuNbuckets];
        if (index == 0 || index < object.gnuSymoffset)
            return false;
        // The symbols of a bucket stand side by side, so the index just counts up until a chain
        // word with its lowest bit set. The limit ends the walk if no such word comes.
        for (; index < object.symbolLimit; ++index) {
            // The lowest bit of a chain word marks the end and not the hash, so the comparison
            // shifts it away. Just the symbols that pass have their names compared.
            const std::uint32_t chain = object.gnuChain[index - object.gnuSymoffset];
            if (((chain ^ h) >> 1) == 0 &&
                matches(object, index, lookup, numVersions, versionedSeen))
                return true;
            if (chain & 1)
                break;
        }
    } else if (object.sysvBuckets) {
        // The chain is a linked list of indexes from the file and could lead back to itself. No
        // honest walk is longer than the number of symbols, so the count ends it there.
        std::size_t steps = 0;
        if (!lookup.sysvKnown) {
            lookup.sysv = elfHash(lookup.name);
            lookup.sysvKnown = true;
        }
        for (std::uint32_t index = object.sysvBuckets[lookup.sysv % object.sysvNbuckets];
             index != STN_UNDEF && index < object.sysvNchain && steps++ < object.sysvNchain;
             index = object.sysvChain[index])
            if (matches(object, index, lookup, numVersions, versionedSeen))
                return true;
    }
    // Reached when no symbol matched outright. An unversioned lookup is then content with a single
    // default version of index 3 or higher, but two of them would be ambiguous and count as not
    // found.
    return numVersions == 1 && versionedSeen;
}

/// One entry of /etc/ld.so.cache.
struct CacheEntry {
    // The low 16 bits say for which ABI the file is. Entries of the old format leave hwcap at
    // zero, so they count as plain files.
    std::uint32_t flags = 0;
    std::string key, value;
    std::uint64_t hwcap = 0;
};

/// Reads /etc/ld.so.cache in either format glibc writes: the old "ld.so-1.7.0" one, with or
/// without the new one after it, and the new "glibc-ld.so.cache1.1" one alone.
std::vector<CacheEntry> readCache(const std::string& path, std::vector<std::string>& hwcapNames) {
    std::vector<CacheEntry> entries;
    System::MappedFile file;
    // A system without a readable cache yields an empty list and no error: the search goes on in
    // the system directories.
    if (!System::mapFile(path, file) || !file.data) {
        System::unmapFile(file);
        return entries;
    }
    const unsigned char* data = file.data;
    const std::size_t size = file.size;
    // A read past the end gives zero instead of failing. That lets the code below read counts,
    // offsets and tags first and judge the values afterwards.
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        std::uint32_t value = 0;
        if (at <= size && size - at >= 4)
            std::memcpy(&value, data + at, 4);
        return value;
    };
    // Offsets of the two formats count from different places, hence the base. A string that starts
    // or ends outside the file comes out empty.
    const auto text = [&](std::size_t base, std::uint32_t offset) -> std::string {
        const std::size_t at = base + offset;
        if (at >= size)
            return std::string();
        const void* end = std::memchr(data + at, 0, size - at);
        if (!end)
            return std::string();
        return std::string(reinterpret_cast<const char*>(data + at),
                           static_cast<const unsigned char*>(end) - (data + at));
    };
    static const char OldMagic[] = "ld.so-1.7.0";
    static const char NewMagic[] = "glibc-ld.so.cache1.1";
    std::size_t newAt = std::string::npos;
    // The old header has 16 bytes with the number of entries in the last four. Entries of 12 bytes
    // follow, then the strings.
    if (size >= 16 && std::memcmp(data, OldMagic, sizeof OldMagic - 1) == 0) {
        const std::uint32_t count = u32(12);
        const std::size_t entriesEnd = 16 + std::size_t{count} * 12;
        // The count is tested by itself as well, because the product above can wrap where size_t
        // has 32 bits.
        if (count < size / 12 && entriesEnd <= size) {
            // The new cache begins at the next multiple of eight: entries that end at byte 100 put
            // it at 104. When it is there it is used alone, and the old entries are not read.
            const std::size_t aligned = (entriesEnd + 7) & ~std::size_t{7};
            if (aligned + 20 <= size && std::memcmp(data + aligned, NewMagic, 20) == 0) {
                newAt = aligned;
            } else {
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::size_t at = 16 + std::size_t{i} * 12;
                    CacheEntry entry;
                    entry.flags = u32(at);
                    // In the old format the string offsets count from the end of the entries, in
                    // the new one from the start of the new cache.
                    entry.key = text(entriesEnd, u32(at + 4));
                    entry.value = text(entriesEnd, u32(at + 8));
                    entries.push_back(std::move(entry));
                }
            }
        }
    } else if (size >= 48 && std::memcmp(data, NewMagic, 20) == 0) {
        newAt = 0;
    }
    if (newAt != std::string::npos && newAt + 48 <= size) {
        // The new header has 48 bytes, and its entries 24 each. All its offsets count from newAt,
        // which is not zero when the old format comes first.
        const std::uint32_t count = u32(newAt + 20);
        const std::uint32_t extension = u32(newAt + 32);
        if (count < size / 24 && newAt + 48 + std::size_t{count} * 24 <= size) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::size_t at = newAt + 48 + std::size_t{i} * 24;
                CacheEntry entry;
                entry.flags = u32(at);
                entry.key = text(newAt, u32(at + 4));
                entry.value = text(newAt, u32(at + 8));
                // The 64-bit value is put together from its two halves, low one first. cacheLookup
                // reads bit 62 as the mark of a glibc-hwcaps entry and the low half as an index
                // into hwcapNames.
                entry.hwcap = u32(at + 16) | std::uint64_t{u32(at + 20)} << 32;
                entries.push_back(std::move(entry));
            }
        }
        // The extensions: a section of glibc-hwcaps subdirectory names (tag 1).
        const std::size_t ext = newAt + extension;
        if (extension != 0 && ext + 8 <= size && u32(ext) == 0xeaa42174u) {
            const std::uint32_t sections = u32(ext + 4);
            // A section has 16 bytes: the tag first, then the offset at byte 8 and the length at
            // byte 12. The limit keeps a senseless count short, and a section past the end reads
            // as tag zero and is skipped.
            for (std::uint32_t s = 0; s < sections && s < 64; ++s) {
                const std::size_t sec = ext + 8 + std::size_t{s} * 16;
                if (u32(sec) != 1)
                    continue;
                const std::uint32_t offset = u32(sec + 8);
                const std::uint32_t bytes = u32(sec + 12);
                // Each word is the offset of one name. The names keep their order, even unreadable
                // ones as empty strings, because the entries refer to them by position.
                for (std::uint32_t n = 0; n + 4 <= bytes && n < 4096; n += 4)
                    hwcapNames.push_back(text(newAt, u32(newAt + offset + n)));
            }
        }
    }
    // The entries hold copies of all strings, so the file can go at once.
    System::unmapFile(file);
    return entries;
}

} // namespace

// The whole state of one model. The constructor runs start and notes what the host's start loaded.
// After that each open adds objects at the end of the list, or rolls back to the length it began
// with.
struct LinkerModel::State {
    /// Builds the host's scope: the loaded objects given, or the program and what it needs.
    __attribute__((visibility("hidden"))) void start(const Options& options);

    Options options;
    std::string platform;
    std::vector<std::string> caps;
    std::deque<Object> objects; // the loaded objects, in the linker's list order
    std::vector<Object*> scope; // the global scope
    // The program. Its DT_RPATH serves every search that a DT_RUNPATH does not rule out, and copy
    // relocations skip it.
    Object* main = nullptr;
    // Empty when the host could be modelled. The constructor does not fail on a bad host, so
    // callers have to ask.
    std::string hostProblem;
    /// The weak references of the file the last open named that it left unbound.
    std::set<std::string> unresolvedWeak;
    // The object whose unbound weak references are recorded. Those of its dependencies are passed
    // over.
    const Object* weakOf = nullptr;
    // The static TLS block as the linker lays it out: what the program's start used, and its
    // size with the reserve for libraries opened later.
    std::uint64_t staticTlsUsed = 0;
    std::uint64_t staticTlsSize = 0;

    /// The static TLS the linker reserves at start for libraries opened later: 288 bytes of
    /// initial-exec TLS for each namespace and the optional part (measured on glibc 2.36:
    /// 1,664 bytes with its defaults).
    std::size_t staticTlsReserve() const {
        constexpr std::size_t IeTlsPerNamespace = 288;
        // With four namespaces and 512 optional bytes this gives 4 * 288 + 512 = 1664.
        return options.namespaces * IeTlsPerNamespace + options.optionalStaticTls;
    }

    /// The linker's layout of the start's TLS blocks (_dl_determine_tlsoffset, the TCB above
    /// the blocks): `objects` in module order, the program first.
    void layOutStaticTls(const std::vector<const Object*>& modules) {
        // Offsets grow away from the thread pointer, so a block is named by its far end. freeTop
        // and freeBottom bound the one gap that alignment has left between blocks and that small
        // blocks may still fill.
        std::uint64_t maxAlign = 64; // the thread control block's alignment
        std::uint64_t freeTop = 0, freeBottom = 0, offset = 0;
        for (const Object* map : modules) {
            const std::uint64_t align = map->tlsAlign;
            // The distance from an aligned address, in the direction of growth, that gives the
            // block its proper first byte: with alignment 16 and tlsFirstByte 4 it is 12. The mask
            // needs an alignment that is a power of two.
            const std::uint64_t firstByte = (-map->tlsFirstByte) & (align - 1);
            const std::uint64_t size = map->tlsSize;
            maxAlign = std::max(maxAlign, align);
            const auto roundUp = [](std::uint64_t v, std::uint64_t a) {
                return (v + a - 1) / a * a;
            };
            // Try the gap first. After a block of 8 bytes aligned to 64, which ends at offset 64,
            // the gap runs from 0 to 56. A block of 16 bytes aligned to 8 then goes to offset 16
            // inside it, and the total stays at 64.
            if (freeBottom - freeTop >= size) {
                const std::uint64_t off = roundUp(freeTop + size - firstByte, align) + firstByte;
                if (off <= freeBottom) {
                    freeTop = off;
                    continue;
                }
            }
            const std::uint64_t off = roundUp(offset + size - firstByte, align) + firstByte;
            // Just one gap is remembered, so a new one replaces the old when it is larger.
            if (off > offset + size + (freeBottom - freeTop)) {
                freeTop = offset;
                freeBottom = off - size;
            }
            offset = off;
        }
        staticTlsUsed = offset;
        // The total is rounded up to the strictest alignment seen. With 64 bytes used, a reserve
        // of 1664 and alignment 64 it is 1728. open takes later blocks from the difference to
        // staticTlsUsed.
        staticTlsSize = (offset + staticTlsReserve() + maxAlign - 1) / maxAlign * maxAlign;
    }
    bool cacheRead = false;
    std::vector<CacheEntry> cache;
    std::vector<std::string> cacheHwcaps;
    // Answers are kept for the life of the model, so a directory created later is not noticed.
    std::unordered_map<std::string, bool> dirExists;
    std::vector<std::string> systemDirs;

    /// What became of one attempt to open a candidate file.
    enum class Try { Found, Skip, Fatal };

    // The defaults describe a file that could not be opened. With Found the attempt holds the
    // file's bytes, and whoever takes the attempt has to pass them on or unmap them.
    struct Attempt {
        Try result = Try::Skip;
        bool otherClass = false;
        int error = ENOENT;
        OpenFailure failure;
        System::MappedFile file;
    };

    // Spares a failed open for each file name in the many capability subdirectories that most
    // systems don't have. searchDirs asks for these and not for the plain directory.
    bool directoryExists(const std::string& dir) {
        const auto known = dirExists.find(dir);
        if (known != dirExists.end())
            return known->second;
        System::FileStatus status;
        const bool exists =
            System::targetStatus(dir, status) && status.type == System::FileType::Directory;
        dirExists.emplace(dir, exists);
        return exists;
    }

    /// The memory of the last file let go of, for the next one read.
    System::MappedFile spare;
    // Objects release their own files, so just the buffer kept for reuse is left to do here.
    ~State() { System::unmapFile(spare); }

    /// The linker's open_verify: opens `path` and checks its ELF header.
    Attempt verify(const std::string& path) {
        // The order of the checks decides which message comes out when several things are wrong.
        // Skip means that a search goes on with the next directory; Fatal ends it, even if a good
        // file would follow.
        Attempt attempt;
        if (!System::mapFile(path, attempt.file, spare)) {
            // errno is read at once, before another call can change it. It becomes the reason in
            // the message if no other candidate is found.
            attempt.error = errno;
            return attempt;
        }
        const System::MappedFile& file = attempt.file;
        // Fills in the failure and lets go of the bytes, so a fatal attempt needs no cleaning up
        // by the caller.
        const auto fatal = [&](OpenFailureKind kind, const std::string& text) {
            attempt.result = Try::Fatal;
            attempt.failure.kind = kind;
            attempt.failure.linkerText = path + ": " + text;
            attempt.failure.library = path;
            System::unmapFile(attempt.file);
            return attempt;
        };
        if (file.type == System::FileType::Directory)
            return fatal(OpenFailureKind::NotRegularFile,
                         "cannot read file data: " + errnoText(EISDIR));
        if (file.type != System::FileType::Regular)
            return fatal(OpenFailureKind::NotRegularFile, "file too short");
        // Even a file too short for a header may show the ELF magic. That tells a library cut off
        // early from a file of another kind, while the linker's text is the same for both.
        if (file.size < sizeof(Ehdr)) {
            const bool elf = file.size >= 4 && std::memcmp(file.data, ELFMAG, SELFMAG) == 0;
            return fatal(elf ? OpenFailureKind::Truncated : OpenFailureKind::NotElf,
                         "file too short");
        }
        Ehdr header;
        std::memcpy(&header, file.data, sizeof header);
        const unsigned char* ident = header.e_ident;
        const bool osabi = ident[EI_OSABI] == ELFOSABI_SYSV || ident[EI_OSABI] == ELFOSABI_GNU;
        // The GNU ABI allows versions 0 to 3, the System V one just 0. The flag is computed here
        // but judged further down, after the magic and the class.
        const bool abiVersion =
            ident[EI_OSABI] == ELFOSABI_GNU ? ident[EI_ABIVERSION] < 4 : ident[EI_ABIVERSION] == 0;
        bool padding = true;
        for (int i = EI_PAD; i < EI_NIDENT; ++i)
            padding = padding && ident[i] == 0;
        if (std::memcmp(ident, ELFMAG, SELFMAG) != 0)
            return fatal(OpenFailureKind::NotElf, "invalid ELF header");
        // No failure but a Skip: a search path may hold libraries of both word sizes, and the
        // right one may come later. Nothing past e_ident may be read, since the other class lays
        // it out differently.
        if (ident[EI_CLASS] != NativeClass) {
            attempt.otherClass = true;
            System::unmapFile(attempt.file);
            return attempt;
        }
        if (ident[EI_DATA] != ELFDATA2LSB)
            return fatal(OpenFailureKind::Other, "ELF file data encoding not little-endian");
        if (ident[EI_VERSION] != EV_CURRENT)
            return fatal(OpenFailureKind::Other,
                         "ELF file version ident does not match current one");
        if (!osabi)
            return fatal(OpenFailureKind::Other, "ELF file OS ABI invalid");
        if (!abiVersion)
            return fatal(OpenFailureKind::Other, "ELF file ABI version invalid");
        if (!padding)
            return fatal(OpenFailureKind::Other, "nonzero padding in e_ident");
        if (header.e_version != EV_CURRENT)
            return fatal(OpenFailureKind::Other, "ELF file version does not match current one");
        // Also a Skip. The kind is set all the same, so that mapObject can name the cause when a
        // path was given directly.
        if (header.e_machine != NativeMachine) {
            attempt.error = ENOENT;
            attempt.failure.kind = OpenFailureKind::WrongMachine;
            System::unmapFile(attempt.file);
            return attempt;
        }
        if (header.e_type != ET_DYN && header.e_type != ET_EXEC)
            return fatal(OpenFailureKind::Other, "only ET_DYN and ET_EXEC can be loaded");
        if (header.e_phentsize != sizeof(Phdr))
            return fatal(OpenFailureKind::Other, "ELF file's phentsize not the expected size");
        // e_phnum has 16 bits, so the product cannot overflow. parse reads the program headers
        // without checking their bounds and depends on this test.
        const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(Phdr);
        if (header.e_phoff > file.size || table > file.size - header.e_phoff)
            return fatal(OpenFailureKind::Truncated, "cannot read file data");
        attempt.result = Try::Found;
        return attempt;
    }

    // Indexes over `objects`: the names each answers to, its file, the symbols it defines.
    std::unordered_map<std::string, std::size_t> nameIndex;
    std::unordered_map<std::string, std::size_t> sonameIndex;
    // Device and inode, so that one file reached through several paths or links is one object.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> fileIndex;
    // The keys are views into the string tables of the objects. An object with an entry here must
    // therefore keep its bytes, which is why open marks an object droppable just when its
    // definedCount is zero.
    std::unordered_map<std::string_view, std::vector<Object*>> symbolIndex;
    /// The objects of the host's start, which come first in every lookup: they are searched
    /// through their own hash tables, as the linker does, instead of indexing the thousands of
    /// symbols each of them defines for the few that the opens ask for.
    std::vector<const Object*> startObjects;
    // True while the constructor runs start. startObjects is still empty then, so indexObject
    // needs this flag to leave out the symbols.
    bool starting = false;
    // The number of the current open. An object is in its search list when its listMark is equal,
    // so the marks of earlier opens lapse without being cleared.
    std::uint64_t generation = 0;
    std::uint64_t walks = 0;
    // Set by open for the host, so that the next object adopted becomes the program. adopt takes
    // it back at once, or the first dependency would count as the program too.
    bool programPending = false;

    // A linear search, needed on the rare path where a file is met again under a new name. The
    // number of objects stands for not found.
    std::size_t position(const Object* object) const {
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (&objects[i] == object)
                return i;
        return objects.size();
    }

    void addName(std::size_t at, const std::string& name) { nameIndex.try_emplace(name, at); }

    void indexObject(std::size_t at) {
        Object& object = objects[at];
        // The program answers to no path of its own, as matchesName has it too.
        if (!object.isMain)
            addName(at, object.name);
        for (const std::string& name : object.names)
            addName(at, name);
        if (!object.soname.empty())
            sonameIndex.try_emplace(object.soname, at);
        fileIndex.emplace(std::make_pair(object.file.device, object.file.inode), at);
        // The second test covers rebuildIndexes, which goes through the start's objects again long
        // after `starting` has been cleared.
        if (starting || at < startObjects.size())
            return;
        const auto add = [&](std::uint32_t index) {
            const Sym* sym = object.symbol(index);
            // The same test for an undefined symbol as in matches. The index may hold more than a
            // lookup accepts, as definedIn checks again, but must not miss anything.
            if (!sym || (sym->st_value == 0 && sym->st_shndx != SHN_ABS &&
                         ELF32_ST_TYPE(sym->st_info) != STT_TLS))
                return;
            const std::string_view name = object.view(sym->st_name);
            if (name.empty())
                return;
            // Objects are indexed in list order, so the definers of a name stand in the order in
            // which the search must try them. A name with several versions in one object comes up
            // repeatedly, and comparing with the last entry keeps that object single.
            std::vector<Object*>& definers = symbolIndex[name];
            if (definers.empty() || definers.back() != &object)
                definers.push_back(&object), ++object.definedCount;
        };
        if (object.gnuBuckets) {
            // Walks every bucket to its end mark. This reaches just the hashed symbols, the ones
            // that a lookup could find.
            for (std::uint32_t b = 0; b < object.gnuNbuckets; ++b)
                for (std::uint32_t index = object.gnuBuckets[b];
                     index >= object.gnuSymoffset && index < object.symbolLimit && index != 0;
                     ++index) {
                    add(index);
                    if (object.gnuChain[index - object.gnuSymoffset] & 1)
                        break;
                }
        } else if (object.sysvBuckets) {
            // Symbol 0 is the reserved undefined one. The chain has one entry per symbol, so
            // counting through them needs no buckets.
            for (std::uint32_t index = 1; index < object.sysvNchain; ++index)
                add(index);
        }
    }

    void rebuildIndexes() {
        nameIndex.clear();
        sonameIndex.clear();
        fileIndex.clear();
        symbolIndex.clear();
        for (std::size_t i = 0; i < objects.size(); ++i)
            indexObject(i);
    }

    Object* loadedByName(const std::string& name) {
        const auto byName = nameIndex.find(name);
        const auto bySoname = sonameIndex.find(name);
        // A missing name gets the position past the last object, so plain comparison picks the
        // object that was loaded first. If both are missing the positions are equal and the answer
        // is null.
        const std::size_t first = byName == nameIndex.end() ? objects.size() : byName->second;
        const std::size_t second =
            bySoname == sonameIndex.end() ? objects.size() : bySoname->second;
        if (first <= second)
            return first < objects.size() ? &objects[first] : nullptr;
        // A match on the SONAME gives the object that name as well.
        Object& object = objects[second];
        // The name is added so that the next search finds it directly and matchesName knows it
        // when versions are checked.
        object.names.push_back(name);
        addName(second, name);
        return &object;
    }

    // Catches a file already loaded under another path. It needs the mapped file, so it comes
    // after verify, while loadedByName saves opening the file at all.
    Object* loadedByFile(const System::MappedFile& file) {
        const auto found = fileIndex.find(std::make_pair(file.device, file.inode));
        return found == fileIndex.end() ? nullptr : &objects[found->second];
    }

    /// Reads the program headers and the dynamic section of a verified file into `object`;
    /// false with `failure` set when the linker would refuse it.
    bool parse(Object& object, OpenFailure& failure) {
        // Expects a file that verify has passed, with name and isMain set. It fills the object
        // from the program headers, then the dynamic section, then the tables that the section
        // points to. On false the caller removes the object.
        const System::MappedFile& file = object.file;
        Ehdr header;
        std::memcpy(&header, file.data, sizeof header);
        const auto refuse = [&](OpenFailureKind kind, const std::string& text) {
            failure.kind = kind;
            failure.linkerText = object.name + ": " + text;
            failure.library = object.name;
            failure.detail = text;
            return false;
        };
        Phdr dyn{};
        bool haveDynamic = false;
        std::size_t loadCount = 0;
        // A first pass over the types alone, so that the list of loads is allocated once and at
        // its exact size.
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
                // After this check `at` can add an offset within the load to p_offset without
                // overflow.
                if (phdr.p_offset > file.size || phdr.p_filesz > file.size - phdr.p_offset)
                    return refuse(OpenFailureKind::Truncated,
                                  "truncated: segment " + std::to_string(i) + " ends at byte " +
                                      std::to_string(std::uint64_t{phdr.p_offset} + phdr.p_filesz) +
                                      ", the file has " + std::to_string(file.size) + " bytes");
                object.loads.push_back(phdr);
            } else if (phdr.p_type == PT_DYNAMIC) {
                dyn = phdr;
                haveDynamic = true;
            } else if (phdr.p_type == PT_TLS && phdr.p_memsz > 0) {
                object.hasTls = true;
                object.tlsSize = phdr.p_memsz;
                // An alignment of zero means none. As 1 it makes the mask in the next line zero
                // and the divisions in the TLS layout valid.
                object.tlsAlign = phdr.p_align ? phdr.p_align : 1;
                object.tlsFirstByte = phdr.p_vaddr & (object.tlsAlign - 1);
            }
        }
        if (object.loads.empty())
            return refuse(OpenFailureKind::Other, "object file has no loadable segments");
        if (header.e_type == ET_EXEC && !object.isMain)
            return refuse(OpenFailureKind::Other, "cannot dynamically load executable");
        if (!haveDynamic)
            return refuse(OpenFailureKind::Other, "object file has no dynamic section");
        if (dyn.p_offset > file.size || dyn.p_filesz > file.size - dyn.p_offset)
            return refuse(OpenFailureKind::Truncated, "the dynamic section lies outside the file");
        DynamicValues values;
        std::size_t neededCount = 0;
        // Offsets into a string table whose own entry may come later in the section. They are
        // turned into text after the loop.
        std::uint64_t soname = 0, rpath = 0, runpath = 0;
        bool haveSoname = false;
        std::size_t count = dyn.p_filesz / sizeof(Dyn);
        for (std::size_t i = 0; i < count; ++i) {
            Dyn entry;
            std::memcpy(&entry, file.data + dyn.p_offset + i * sizeof(Dyn), sizeof entry);
            if (entry.d_tag == DT_NULL) {
                // The section may have spare entries after DT_NULL. Shortening the count here
                // makes the second pass over the section stop at the same place.
                count = i;
                break;
            }
            const std::uint64_t value = entry.d_un.d_val;
            switch (entry.d_tag) {
            case DT_NEEDED:
                ++neededCount;
                break;
            case DT_SONAME:
                soname = value;
                haveSoname = true;
                break;
            case DT_RPATH:
                rpath = value;
                object.hasRpath = true;
                break;
            case DT_RUNPATH:
                runpath = value;
                object.hasRunpath = true;
                break;
            default:
                values.set(entry.d_tag, value);
            }
        }
        const auto value = [&](std::int64_t tag, std::uint64_t& out) {
            return values.get(tag, out);
        };
        std::uint64_t v = 0, w = 0;
        if (value(DT_STRTAB, v) && value(DT_STRSZ, w)) {
            // The whole table must lie in one load, otherwise there is none. Names then read as
            // empty, and needed entries are passed over.
            object.strtab = reinterpret_cast<const char*>(object.at(v, w));
            object.strsz = object.strtab ? w : 0;
        }
        if (value(DT_FLAGS, v))
            object.flags = v;
        if (value(DT_FLAGS_1, v))
            object.flags1 = v;
        if (object.flags1 & DF_1_PIE && !object.isMain)
            return refuse(OpenFailureKind::Other,
                          "cannot dynamically load position-independent executable");
        if (object.flags1 & DF_1_NOOPEN && !object.isMain)
            return refuse(OpenFailureKind::Other, "shared object cannot be dlopen()ed");
        // The needed names in their order, once the string table is known.
        object.needed.reserve(neededCount);
        // The second pass ends as soon as the last DT_NEEDED has been seen, as the counter is
        // taken down with each.
        for (std::size_t i = 0; i < count && neededCount > 0; ++i) {
            Dyn entry;
            std::memcpy(&entry, file.data + dyn.p_offset + i * sizeof(Dyn), sizeof entry);
            if (entry.d_tag != DT_NEEDED)
                continue;
            --neededCount;
            if (const char* name = object.string(entry.d_un.d_val))
                object.needed.emplace_back(name);
        }
        if (haveSoname)
            if (const char* name = object.string(soname))
                object.soname = name;
        if (object.hasRpath)
            if (const char* text = object.string(rpath))
                object.rpath = text;
        if (object.hasRunpath)
            if (const char* text = object.string(runpath))
                object.runpath = text;
        // The symbol table's extent: bounded by the file, refined by the hash tables.
        if (value(DT_SYMTAB, v)) {
            for (const Phdr& load : object.loads)
                if (v >= load.p_vaddr && v - load.p_vaddr < load.p_filesz) {
                    // No dynamic tag gives the number of symbols, so the bytes left in the load
                    // and in the file give an upper bound. It may well include data that follows
                    // the table.
                    const std::uint64_t left = load.p_filesz - (v - load.p_vaddr);
                    const std::uint64_t offset = load.p_offset + (v - load.p_vaddr);
                    if (offset < file.size && aligned(file.data + offset, alignof(Sym))) {
                        object.symtab = reinterpret_cast<const Sym*>(file.data + offset);
                        object.symbolLimit = static_cast<std::size_t>(
                            std::min<std::uint64_t>(left, file.size - offset) / sizeof(Sym));
                    }
                }
        }
        // DT_HASH is read just when there is no DT_GNU_HASH entry, so an object uses one table at
        // most.
        if (value(DT_GNU_HASH, v)) {
            const unsigned char* h = object.at(v, 16);
            if (h) {
                // The four words are the number of buckets, the index of the first hashed symbol,
                // the number of filter words and the filter's shift. With 3 buckets and 2 filter
                // words on x86-64 the buckets begin 16 + 16 = 32 bytes in, and the chain at 44.
                std::uint32_t head[4];
                std::memcpy(head, h, sizeof head);
                const std::uint64_t bloomBytes = std::uint64_t{head[2]} * sizeof(Addr);
                const std::uint64_t bucketBytes = std::uint64_t{head[0]} * 4;
                const unsigned char* bloom = object.at(v + 16, bloomBytes);
                const unsigned char* buckets = object.at(v + 16 + bloomBytes, bucketBytes);
                // At least one bucket, because lookups take the hash modulo their number, and a
                // power of two for the filter, because they mask with its size less one. A filter
                // size of zero passes and rejects every name later.
                if (head[0] > 0 && bloom && buckets && (head[2] & (head[2] - 1)) == 0 &&
                    aligned(bloom, alignof(Addr)) && aligned(buckets, 4)) {
                    object.gnuNbuckets = head[0];
                    object.gnuSymoffset = head[1];
                    object.gnuBloomSize = head[2];
                    object.gnuShift = head[3];
                    object.gnuBloom = reinterpret_cast<const Addr*>(bloom);
                    object.gnuBuckets = reinterpret_cast<const std::uint32_t*>(buckets);
                    const std::uint64_t chainAt = v + 16 + bloomBytes + bucketBytes;
                    // The chain runs to the last symbol; bound it by the symbols in the file.
                    // A first hashed symbol past them leaves no chain and the bound as it is.
                    if (object.symbolLimit > object.gnuSymoffset)
                        object.symbolLimit =
                            object.gnuSymoffset +
                            static_cast<std::size_t>(
                                object.wordsAt(chainAt, object.symbolLimit - object.gnuSymoffset));
                    // Its entry 0 belongs to symbol gnuSymoffset, so users subtract that. wordsAt
                    // has made sure that an entry exists for each symbol up to the limit.
                    object.gnuChain =
                        object.symbolLimit > object.gnuSymoffset
                            ? reinterpret_cast<const std::uint32_t*>(object.at(chainAt, 4))
                            : nullptr;
                    // gnuBuckets tells the other code that the table can be used. Taking it back
                    // makes lookups find nothing here, and keeps them off a null chain.
                    if (!object.gnuChain)
                        object.gnuBuckets = nullptr;
                }
            }
        } else if (value(DT_HASH, v)) {
            const unsigned char* h = object.at(v, 8);
            if (h) {
                std::uint32_t head[2];
                std::memcpy(head, h, sizeof head);
                // Buckets and chain are two adjacent arrays after the head of two words. The sum
                // is formed in 64 bits, so two large counts cannot wrap to a small size.
                const unsigned char* table =
                    object.at(v + 8, (std::uint64_t{head[0]} + head[1]) * 4);
                if (head[0] > 0 && table && aligned(table, 4)) {
                    object.sysvNbuckets = head[0];
                    object.sysvNchain = head[1];
                    object.sysvBuckets = reinterpret_cast<const std::uint32_t*>(table);
                    object.sysvChain = object.sysvBuckets + head[0];
                    // The chain has one entry per symbol, so its length is the exact number of
                    // symbols. The smaller of the two bounds then applies to both.
                    object.symbolLimit = std::min<std::size_t>(object.symbolLimit, head[1]);
                    object.sysvNchain = static_cast<std::uint32_t>(object.symbolLimit);
                }
            }
        }
        if (value(DT_VERSYM, v) && object.symbolLimit > 0) {
            // Must come after the hash tables have settled symbolLimit. matches and bind use a
            // symbol index here without another check, so a table too short for the limit is left
            // out.
            const unsigned char* table = object.at(v, std::uint64_t{object.symbolLimit} * 2);
            if (table && aligned(table, 2))
                object.versym = reinterpret_cast<const std::uint16_t*>(table);
        }
        if (value(DT_VERNEED, v)) {
            // Just the first record is checked here. The later ones are reached by offsets, and
            // the walks check each before reading it.
            object.verneed = object.at(v, sizeof(Verneed));
            object.verneedCount = value(DT_VERNEEDNUM, w) ? w : 0;
        }
        if (value(DT_VERDEF, v)) {
            object.verdef = object.at(v, sizeof(Verdef));
            object.verdefCount = value(DT_VERDEFNUM, w) ? w : 0;
        }
        object.relocations.reserve(3);
        const auto table = [&](std::int64_t at, std::int64_t size, std::int64_t ent, bool rela) {
            std::uint64_t where = 0, bytes = 0, entry = rela ? sizeof(Rela) : sizeof(Rel);
            if (!value(at, where) || !value(size, bytes) || bytes == 0)
                return;
            // A missing entry-size tag leaves the default from above in place.
            if (ent)
                value(ent, entry);
            // Refuses a stride shorter than the structure, and with it the zero that the division
            // below could not take.
            if (entry < (rela ? sizeof(Rela) : sizeof(Rel)))
                return;
            RelTable t;
            t.data = object.at(where, bytes);
            t.count = static_cast<std::size_t>(bytes / entry);
            t.entrySize = static_cast<std::size_t>(entry);
            t.rela = rela;
            if (t.data)
                object.relocations.push_back(t);
        };
        table(DT_RELA, DT_RELASZ, DT_RELAENT, true);
        table(DT_REL, DT_RELSZ, DT_RELENT, false);
        std::uint64_t pltrel = 0;
        // The PLT relocations have no tag for their entry size, hence the 0, which means the
        // default. DT_PLTREL says which of the two formats they have.
        if (value(DT_PLTREL, pltrel))
            table(DT_JMPREL, DT_PLTRELSZ, 0, pltrel == DT_RELA);
        // Comes last, as it needs the string table and the version tables.
        readVersions(object);
        return true;
    }

    /// The linker's l_versions: the versions that the object's symbol indexes stand for.
    void readVersions(Object& object) {
        // Without a table of symbol versions the object has no use for them.
        if (!object.versym)
            return;
        // Two walks over the same chains: the first finds the highest index, so that the array is
        // allocated once, and the second fills it. Indexes have 15 bits, so the array has at most
        // 32768 entries.
        std::size_t high = 0;
        walkVersions(
            object, [&](std::size_t index, const Version*) { high = std::max(high, index); },
            false);
        if (high == 0)
            return;
        object.versions.assign(high + 1, Version());
        walkVersions(object, [&](std::size_t index, const Version* version) {
            // Defined versions are visited after needed ones, so on an equal index the definition
            // stays. The base definition leaves its entry at hash zero, which reads as no version.
            if (version)
                object.versions[index] = *version;
        });
    }

    /// Calls `visit` with the index and the version of each needed version, then with those of
    /// each defined one (null for the base definition, which only counts for the highest
    /// index), in the order of the chains.
    /// Without `named`, the versions' names are left empty.
    template <typename Visit>
    static void walkVersions(const Object& object, Visit visit, bool named = true) {
        const unsigned char* const end = object.file.data + object.file.size;
        // Records are checked before they are copied out, and copied because nothing guarantees
        // their alignment in the file.
        const auto inFile = [&](const unsigned char* p, std::size_t n) {
            return p >= object.file.data && p <= end && static_cast<std::size_t>(end - p) >= n;
        };
        const unsigned char* ent = object.verneed;
        // The links are byte offsets from the current record and can just lead forward, so each
        // walk ends. The fixed limits keep it short when the links are tiny steps through a large
        // file.
        for (std::size_t n = 0;
             ent && n < object.verneedCount + 1 && n < 4096 && inFile(ent, sizeof(Verneed)); ++n) {
            Verneed need;
            std::memcpy(&need, ent, sizeof need);
            const unsigned char* aux = ent;
            const bool auxIn = advance(object.file.data, object.file.size, aux, need.vn_aux);
            for (std::size_t a = 0;
                 auxIn && need.vn_aux && a < 4096 && inFile(aux, sizeof(Vernaux)); ++a) {
                Vernaux vna;
                std::memcpy(&vna, aux, sizeof vna);
                Version version;
                // The hash comes from the file and is not computed here. matches compares it with
                // another object's stored hash before it looks at the name.
                version.hash = vna.vna_hash;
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
            // The base definition names the object itself and is no version that a symbol could
            // ask for. A record whose first auxiliary cannot be read is passed on as null in the
            // same way.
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

    /// $ORIGIN, $LIB and $PLATFORM in a run path or a needed name; false when the text cannot
    /// be used (an $ORIGIN under secure execution, an unknown origin).
    bool expand(const Object& object, const std::string& text, std::string& out) {
        out.clear();
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '$') {
                out += text[i++];
                continue;
            }
            std::string token;
            std::size_t next = i + 1;
            if (next < text.size() && text[next] == '{') {
                const std::size_t close = text.find('}', next);
                // A "${" that is not closed is kept as ordinary text, beginning with the dollar
                // sign.
                if (close == std::string::npos) {
                    out += text[i++];
                    continue;
                }
                token = text.substr(next + 1, close - next - 1);
                next = close + 1;
            } else {
                // Without braces the token runs over letters, digits and underscores. $ORIGINx is
                // therefore an unknown token, and ${ORIGIN}x is needed to put an x behind the
                // directory.
                std::size_t end = next;
                while (end < text.size() &&
                       (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                    ++end;
                token = text.substr(next, end - next);
                next = end;
            }
            if (token == "ORIGIN") {
                // The whole text is given up, not just the token. splitPath then leaves out that
                // directory.
                if (options.secure || object.origin.empty())
                    return false;
                out += object.origin;
            } else if (token == "LIB") {
                out += LibDir;
            } else if (token == "PLATFORM") {
                if (platform.empty())
                    return false;
                out += platform;
            } else {
                // Just the dollar sign is copied, and the scan goes on behind it, so an unknown
                // $FOO comes out unchanged.
                out += text[i++];
                continue;
            }
            i = next;
        }
        return true;
    }

    /// A search path split as the linker splits it, each directory ending in "/", duplicates
    /// dropped.
    std::vector<std::string> splitPath(const Object* object, const std::string& text,
                                       const char* separators) {
        std::vector<std::string> dirs;
        std::size_t start = 0;
        // Runs once more when the start equals the length, so an empty element at the end counts
        // too. An empty element means the current directory: "a::b" gives a/, ./ and b/, and an
        // empty text gives ./ alone.
        while (start <= text.size()) {
            std::size_t end = text.find_first_of(separators, start);
            if (end == std::string::npos)
                end = text.size();
            std::string part = text.substr(start, end - start);
            std::string dir;
            const bool usable = object ? expand(*object, part, dir) : (dir = part, true);
            if (usable) {
                if (dir.empty())
                    dir = "./";
                if (dir.back() != '/')
                    dir += '/';
                // The first mention keeps its place, so dropping repetitions does not change the
                // order of the search.
                if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
                    dirs.push_back(dir);
            }
            start = end + 1;
        }
        return dirs;
    }

    /// The linker's open_path over `dirs`: the object found, or a fatal failure, or nothing.
    Object* searchDirs(const std::vector<std::string>& dirs, const std::string& name,
                       Object* loader, bool& otherClass, int& lastError, OpenFailure& failure,
                       std::vector<std::string>& tried, bool& fatal) {
        for (const std::string& dir : dirs) {
            // Noted before anything is opened, so the failure lists directories that don't exist
            // as well.
            tried.push_back(dir);
            for (const std::string& cap : caps) {
                const std::string candidateDir = dir + cap;
                // The plain directory is not asked about but tried at once: a failed open there
                // supplies the error code for the message.
                if (!cap.empty() && !directoryExists(candidateDir))
                    continue;
                Attempt attempt = verify(candidateDir + name);
                // Remembered over all directories. If nothing is found in the end, a library of
                // the other word size is a better explanation than a missing one.
                if (attempt.otherClass)
                    otherClass = true;
                if (attempt.result == Try::Fatal) {
                    failure = attempt.failure;
                    fatal = true;
                    return nullptr;
                }
                if (attempt.result == Try::Found)
                    return adopt(std::move(attempt), candidateDir + name, name, loader, failure,
                                 fatal);
                // The error of the last candidate stays, and its text goes into the final message.
                lastError = attempt.error;
            }
        }
        return nullptr;
    }

    /// Makes a verified file an object, or finds it already loaded under another name.
    Object* adopt(Attempt attempt, const std::string& path, const std::string& name, Object* loader,
                  OpenFailure& failure, bool& fatal) {
        // The new bytes are let go, as the loaded object has its own. The name is added to it, so
        // that the next search needs no file.
        if (Object* same = loadedByFile(attempt.file)) {
            System::unmapFile(attempt.file);
            same->names.push_back(name);
            addName(position(same), name);
            return same;
        }
        // The object is built at its final address and removed again if parse refuses it. It is
        // not in any index until then, so removing it is all there is to undo.
        objects.emplace_back();
        Object& object = objects.back();
        object.file = attempt.file;
        object.name = path;
        object.loader = loader;
        object.isMain = programPending;
        programPending = false;
        // The program answers to no path of its own; any other object to its path already.
        if (object.isMain || name != path)
            object.names.push_back(name);
        // $ORIGIN must be absolute, so a relative path is joined to the working directory at the
        // time of the open.
        object.origin =
            directoryOf(path[0] == '/' ? path : System::currentDirectory() + "/" + path);
        if (!parse(object, failure)) {
            objects.pop_back();
            fatal = true;
            return nullptr;
        }
        // After parse, because the SONAME and the symbols are needed for the indexes.
        indexObject(objects.size() - 1);
        return &object;
    }

    const std::vector<CacheEntry>& ldCache() {
        if (!cacheRead) {
            // Set before the read, so a cache that cannot be read is not tried again.
            cacheRead = true;
            cache = readCache("/etc/ld.so.cache", cacheHwcaps);
        }
        return cache;
    }

    /// The cache's file for `name`: the best glibc-hwcaps entry this processor supports, else
    /// the first plain one.
    std::string cacheLookup(const std::string& name) {
        // This call also fills cacheHwcaps, so it must stand before the loop that uses them.
        const std::vector<CacheEntry>& entries = ldCache();
        const std::vector<std::string> supported = hwcapsSubdirectories();
        std::string best;
        // Ranks below the size are glibc-hwcaps entries, the size itself is a plain entry, and one
        // more means nothing yet. With v3 and v2 supported it starts at 3, a plain file makes it
        // 2, a v2 entry 1 and a v3 entry 0.
        std::size_t bestRank = supported.size() + 1;
        for (const CacheEntry& entry : entries) {
            if (entry.key != name || (entry.flags & 0xffff) != CacheArchFlags)
                continue;
            if (entry.hwcap & (std::uint64_t{1} << 62)) {
                const std::uint32_t index = static_cast<std::uint32_t>(entry.hwcap);
                // The name behind the index may be missing when the extension part could not be
                // read. The entry is then left out and a plain one can still serve.
                if (index >= cacheHwcaps.size())
                    continue;
                const std::string sub = "glibc-hwcaps/" + cacheHwcaps[index] + "/";
                for (std::size_t rank = 0; rank < supported.size(); ++rank)
                    if (supported[rank] == sub && rank < bestRank) {
                        bestRank = rank;
                        best = entry.value;
                    }
            } else if (entry.hwcap == 0 && bestRank == supported.size() + 1) {
                bestRank = supported.size();
                best = entry.value;
            }
        }
        return best;
    }

    /// The linker's _dl_map_object for `name`, needed by `loader` (null for an open).
    Object* mapObject(Object* loader, const std::string& name, OpenFailure& failure) {
        if (Object* known = loadedByName(name))
            return known;
        bool fatal = false;
        bool otherClass = false;
        int lastError = ENOENT;
        std::vector<std::string> tried;
        Object* found = nullptr;
        if (name.find('/') == std::string::npos) {
            // A DT_RUNPATH in the loader switches off every DT_RPATH, its own and those above it.
            // Otherwise the order is: the run paths up the chain of loaders, the program's,
            // LD_LIBRARY_PATH, the loader's DT_RUNPATH, the cache and the system directories.
            if (!loader || !loader->hasRunpath) {
                bool didMain = false;
                // From the object that needs the library up to the one that was opened. didMain
                // notes that the program was on the way, so that its directories are not searched
                // twice.
                for (Object* l = loader; l && !found && !fatal; l = l->loader)
                    if (l->hasRpath) {
                        found = searchDirs(splitPath(l, l->rpath, ":"), name, loader, otherClass,
                                           lastError, failure, tried, fatal);
                        didMain = didMain || l == main;
                    }
                if (!found && !fatal && !didMain && main && main->hasRpath)
                    found = searchDirs(splitPath(main, main->rpath, ":"), name, loader, otherClass,
                                       lastError, failure, tried, fatal);
            }
            if (!found && !fatal && options.haveLibraryPath && !options.secure && main)
                found = searchDirs(splitPath(main, options.libraryPath, ":;"), name, loader,
                                   otherClass, lastError, failure, tried, fatal);
            if (!found && !fatal && loader && loader->hasRunpath)
                found = searchDirs(splitPath(loader, loader->runpath, ":"), name, loader,
                                   otherClass, lastError, failure, tried, fatal);
            // An open without a loader goes by the flag of the program.
            const bool nodeflib =
                (loader ? loader : main) && ((loader ? loader : main)->flags1 & DF_1_NODEFLIB);
            if (!found && !fatal) {
                std::string cached = cacheLookup(name);
                if (nodeflib)
                    for (const std::string& dir : systemDirs)
                        if (cached.compare(0, dir.size(), dir) == 0)
                            cached.clear();
                if (!cached.empty()) {
                    tried.push_back("/etc/ld.so.cache");
                    Attempt attempt = verify(cached);
                    if (attempt.otherClass)
                        otherClass = true;
                    if (attempt.result == Try::Fatal) {
                        failure = attempt.failure;
                        fatal = true;
                    } else if (attempt.result == Try::Found) {
                        found = adopt(std::move(attempt), cached, name, loader, failure, fatal);
                    }
                }
            }
            if (!found && !fatal && !nodeflib)
                found = searchDirs(systemDirs, name, loader, otherClass, lastError, failure, tried,
                                   fatal);
        } else {
            std::string expanded;
            // A needed name with a slash is a path and is not searched for, though $ORIGIN and the
            // like are replaced. If that fails, or for an open, the name is used as it stands.
            const std::string& path = loader && expand(*loader, name, expanded) ? expanded : name;
            Attempt attempt = verify(path);
            if (attempt.result == Try::Fatal) {
                failure = attempt.failure;
                fatal = true;
            } else if (attempt.result == Try::Found) {
                found = adopt(std::move(attempt), path, name, loader, failure, fatal);
            } else {
                otherClass = attempt.otherClass;
                lastError = attempt.error;
                if (attempt.failure.kind == OpenFailureKind::WrongMachine)
                    failure.kind = OpenFailureKind::WrongMachine;
            }
        }
        if (found || fatal) {
            // A fatal failure found while loading a dependency gets the name of the object that
            // asked for it.
            if (fatal && failure.neededBy.empty() && loader)
                failure.neededBy = loader->name;
            return found;
        }
        // Read before the failure is reset in the next line.
        const bool wrongMachine = failure.kind == OpenFailureKind::WrongMachine;
        failure = OpenFailure();
        failure.library = name;
        failure.neededBy = loader ? loader->name : std::string();
        failure.directoriesTried = tried;
        if (otherClass) {
            failure.kind = OpenFailureKind::WrongClass;
            failure.linkerText = name + ": " + OtherClassText;
        } else {
            // Permission is named just for a file opened directly. For a dependency the last error
            // may come from any of the directories, so it is reported as missing there.
            failure.kind = wrongMachine                     ? OpenFailureKind::WrongMachine
                           : lastError == EACCES && !loader ? OpenFailureKind::NoPermission
                                                            : OpenFailureKind::MissingLibrary;
            failure.linkerText = name + ": cannot open shared object file: " + errnoText(lastError);
        }
        return nullptr;
    }

    /// Maps the dependencies of `root` breadth first, as the linker does; the objects in the
    /// order of its search list, or false with `failure`.
    bool mapDependencies(Object* root, std::vector<Object*>& list, OpenFailure& failure) {
        list.clear();
        list.push_back(root);
        // A fresh number for each walk marks the objects reached, so no marks have to be cleared
        // and each object is listed once.
        const std::uint64_t walk = ++walks;
        root->walkMark = walk;
        // The list grows while it is walked, which makes the order breadth first. If A needs B and
        // C, and both need D, the list is A, B, C, D.
        for (std::size_t i = 0; i < list.size(); ++i) {
            Object* object = list[i];
            if (!object->depsKnown) {
                object->deps.clear();
                object->deps.reserve(object->needed.size());
                for (const std::string& name : object->needed) {
                    Object* dep = mapObject(object, name, failure);
                    if (!dep) {
                        // A partial list is not kept: depsKnown is still false, so a later walk
                        // starts over.
                        object->deps.clear();
                        return false;
                    }
                    object->deps.push_back(dep);
                }
                object->depsKnown = true;
            }
            for (Object* dep : object->deps)
                if (dep->walkMark != walk) {
                    dep->walkMark = walk;
                    list.push_back(dep);
                }
        }
        return true;
    }

    /// The linker's _dl_check_map_versions for one object.
    bool checkVersions(Object& object, const std::vector<Object*>& searchList,
                       OpenFailure& failure) {
        const unsigned char* const end = object.file.data + object.file.size;
        const auto inFile = [&](const unsigned char* p, std::size_t n) {
            return p >= object.file.data && p <= end && static_cast<std::size_t>(end - p) >= n;
        };
        const unsigned char* ent = object.verneed;
        for (std::size_t n = 0; ent && n < 4096 && inFile(ent, sizeof(Verneed)); ++n) {
            Verneed need;
            std::memcpy(&need, ent, sizeof need);
            const std::string_view file = object.view(need.vn_file);
            Object* needed = nullptr;
            // Any loaded object that answers to the name will do, in load order, whether or not it
            // belongs to this open. The search list comes second.
            for (Object& other : objects)
                if (other.matchesName(file)) {
                    needed = &other;
                    break;
                }
            for (std::size_t i = 0; !needed && i < searchList.size(); ++i)
                if (searchList[i]->matchesName(file))
                    needed = searchList[i];
            const unsigned char* aux = ent;
            const bool auxIn = advance(object.file.data, object.file.size, aux, need.vn_aux);
            // Without a file for the name there is nothing to check, and the record is passed
            // over.
            for (std::size_t a = 0;
                 auxIn && needed && need.vn_aux && a < 4096 && inFile(aux, sizeof(Vernaux)); ++a) {
                Vernaux vna;
                std::memcpy(&vna, aux, sizeof vna);
                const std::string_view name = object.view(vna.vna_name);
                // A weak need may go unmet. The linker merely warns about it, so it is no failure
                // here.
                if (!(vna.vna_flags & VER_FLG_WEAK) &&
                    !definesVersion(*needed, vna.vna_hash, name)) {
                    failure.kind = OpenFailureKind::MissingVersion;
                    failure.version = std::string(name);
                    failure.library = needed->name;
                    failure.neededBy = object.name;
                    failure.linkerText = needed->name + ": version `" + failure.version +
                                         "' not found (required by " + object.name + ")";
                    return false;
                }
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
        return true;
    }

    static bool definesVersion(const Object& object, std::uint32_t hash, std::string_view name) {
        // A library built without versions counts as having them all. The symbols are then matched
        // by name alone.
        if (!object.verdef)
            return true;
        // The chain is walked once per object; each need is then a look along its hashes.
        if (!object.definitionsRead) {
            // Set before the walk, so an object whose records cannot be read is not walked again.
            // It simply defines nothing.
            object.definitionsRead = true;
            const unsigned char* const end = object.file.data + object.file.size;
            const unsigned char* ent = object.verdef;
            for (std::size_t n = 0; n < 65536 && ent >= object.file.data && ent <= end &&
                                    static_cast<std::size_t>(end - ent) >= sizeof(Verdef);
                 ++n) {
                Verdef def;
                std::memcpy(&def, ent, sizeof def);
                const unsigned char* aux = ent;
                if (advance(object.file.data, object.file.size, aux, def.vd_aux) && aux <= end &&
                    static_cast<std::size_t>(end - aux) >= sizeof(Verdaux)) {
                    Verdaux vda;
                    std::memcpy(&vda, aux, sizeof vda);
                    object.definitions.push_back({def.vd_hash, object.view(vda.vda_name)});
                }
                if (def.vd_next == 0)
                    break;
                if (!advance(object.file.data, object.file.size, ent, def.vd_next))
                    break;
            }
            // Sorted for the binary search below. Equal hashes stay next to each other, and the
            // names tell them apart.
            std::sort(object.definitions.begin(), object.definitions.end(),
                      [](const Object::Definition& a, const Object::Definition& b) {
                          return a.hash < b.hash;
                      });
        }
        const auto first = std::lower_bound(
            object.definitions.begin(), object.definitions.end(), hash,
            [](const Object::Definition& a, std::uint32_t h) { return a.hash < h; });
        for (auto it = first; it != object.definitions.end() && it->hash == hash; ++it)
            if (it->name == name)
                return true;
        return false;
    }

    /// Whether `lookup` finds a definition in the scope (the global one and the open's search
    /// list), and where.
    const Object* find(const Lookup& lookup) {
        const Object* start = nullptr;
        // Answers are remembered just when each start object is in the global scope. Before that a
        // result could depend on the search list of the current open and be wrong for the next.
        if (startInGlobalScope()) {
            const std::uint64_t hash = StartAnswers::hashOf(lookup);
            if (!startAnswers.find(lookup, hash, start)) {
                start = findInStart(lookup);
                startAnswers.remember(lookup, hash, start);
            }
        } else {
            start = findInStart(lookup);
        }
        if (start)
            return start;
        // The start has no definition, so the objects of this and earlier opens are asked in load
        // order. An object may be in the index and yet outside the scope, hence the check of each.
        const auto found = symbolIndex.find(lookup.name);
        if (found == symbolIndex.end())
            return nullptr;
        for (const Object* object : found->second) {
            if (searchedAndDefines(*object, lookup))
                return object;
        }
        return nullptr;
    }

    /// Whether `object` is in the scope being searched (a copy relocation skips the program)
    /// and defines what `lookup` looks for.
    bool searchedAndDefines(const Object& object, const Lookup& lookup) const {
        // Either in the global scope for good, or in the search list of the open now running.
        if (!object.inGlobalScope && object.listMark != generation)
            return false;
        if (lookup.copy && object.isMain)
            return false;
        return definedIn(object, lookup);
    }

    /// The first object of the host's start that defines what `lookup` looks for.
    const Object* findInStart(const Lookup& lookup) const {
        for (const Object* object : startObjects) {
            // The filter rules out most objects with one memory access, before anything is called
            // for them.
            if (!bloomRejects(*object, gnuOf(lookup)) && searchedAndDefines(*object, lookup))
                return object;
        }
        return nullptr;
    }

    StartAnswers startAnswers;
    bool startAllGlobal = false;

    /// Whether every object of the host's start is in the global scope, where it stays.
    bool startInGlobalScope() {
        // Once true it stays true, since inGlobalScope is not taken back, and the list is not gone
        // through again for each symbol.
        if (!startAllGlobal)
            startAllGlobal =
                std::all_of(startObjects.begin(), startObjects.end(),
                            [](const Object* object) { return object->inGlobalScope; });
        return startAllGlobal;
    }

    /// Binds every symbol a relocation of `object` uses, as RTLD_NOW does.
    bool bind(Object& object, OpenFailure& failure, std::vector<const Object*>& staticTlsUsers) {
        for (const RelTable& table : object.relocations) {
            for (std::size_t i = 0; i < table.count; ++i) {
                const unsigned char* entry = table.data + i * table.entrySize;
                // The address and r_info are all that is needed, and a Rela begins with the same
                // two fields. One type therefore reads both formats, whatever the stride.
                Rel rel;
                std::memcpy(&rel, entry, sizeof rel);
                const std::uint32_t index = relSym(rel.r_info);
                const std::uint32_t type = relType(rel.r_info);
                // Index 0 names no symbol, as in a relative relocation, so there is nothing to
                // find.
                if (index == 0)
                    continue;
                const Sym* sym = object.symbol(index);
                if (!sym)
                    continue;
                const unsigned bind = ELF32_ST_BIND(sym->st_info);
                const unsigned visibility = ELF32_ST_VISIBILITY(sym->st_other);
                // Local and hidden symbols belong to the object itself and are not searched for.
                // If one is a TLS variable at a fixed offset, it is this object that needs room in
                // the static block.
                if (bind == STB_LOCAL || visibility == STV_HIDDEN || visibility == STV_INTERNAL) {
                    if (staticTlsReloc(type) && ELF32_ST_TYPE(sym->st_info) == STT_TLS)
                        staticTlsUsers.push_back(&object);
                    continue;
                }
                Lookup lookup;
                lookup.name = object.view(sym->st_name);
                lookup.plt = pltClass(type);
                lookup.copy = copyClass(type);
                // The versym entry of an undefined symbol is the index of the version it needs. A
                // hash of zero there means that it asks for none.
                if (object.versym) {
                    const std::uint16_t ndx = object.versym[index] & 0x7fff;
                    if (ndx < object.versions.size() && object.versions[ndx].hash != 0)
                        lookup.version = &object.versions[ndx];
                }
                const Object* definer = find(lookup);
                if (!definer) {
                    // An unbound weak reference becomes null at run time and is no failure. For
                    // the opened file it is noted, so that callers can report it.
                    if (bind == STB_WEAK) {
                        if (&object == weakOf)
                            unresolvedWeak.emplace(lookup.name);
                        continue;
                    }
                    failure.kind = OpenFailureKind::UndefinedSymbol;
                    failure.symbol = std::string(lookup.name);
                    failure.demangled = demangledName(failure.symbol);
                    failure.neededBy = object.name;
                    if (lookup.version)
                        failure.version = std::string(lookup.version->name);
                    failure.linkerText =
                        object.name + ": undefined symbol: " + failure.symbol +
                        (lookup.version ? ", version " + failure.version : std::string());
                    return false;
                }
                // The charge goes to the object that defines the variable, not to the one that
                // uses it. The same object may be added many times; open sorts that out.
                if (staticTlsReloc(type))
                    staticTlsUsers.push_back(definer);
            }
        }
        return true;
    }

    /// Undoes the objects a failed open added.
    void rollback(std::size_t objectCount) {
        // The scope and the static TLS count need no undoing, because open changes them after its
        // last point of failure.
        const bool removed = objects.size() > objectCount;
        while (objects.size() > objectCount)
            objects.pop_back();
        // The indexes hold positions of the removed objects and views into their names, so they
        // are made anew rather than picked over.
        if (removed)
            rebuildIndexes();
        for (Object& object : objects) {
            // Names and dependencies that pointed into the removed objects are forgotten.
            if (object.depsKnown)
                for (Object* dep : object.deps) {
                    // The pointers are just compared, not followed, since those to removed objects
                    // are no longer valid.
                    bool kept = false;
                    for (std::size_t i = 0; i < objects.size() && !kept; ++i)
                        kept = &objects[i] == dep;
                    if (!kept) {
                        object.depsKnown = false;
                        object.deps.clear();
                        break;
                    }
                }
        }
    }

    /// Objects opened by the last open that nothing can ask about again: they define no
    /// symbol and no version, and nothing binds to them.
    std::vector<Object*> droppable;

    /// Lets go of the bytes of those objects, so that the next file reuses their memory.
    void dropBytes() {
        for (Object* object : droppable) {
            System::MappedFile kept;
            // The identity stays, so the file is still recognised when it is opened again, and
            // identityOf can answer.
            kept.device = object->file.device;
            kept.inode = object->file.inode;
            kept.type = object->file.type;
            // The largest buffer seen is kept. After the swap the object holds the former spare,
            // which the next line releases.
            if (!object->file.mapped && object->file.capacity > spare.capacity)
                std::swap(spare, object->file);
            System::unmapFile(object->file);
            object->file = kept;
            // With the pointers and limits at zero, string, symbol and the lookups find nothing in
            // the object instead of reading released bytes.
            object->symtab = nullptr;
            object->strtab = nullptr;
            object->strsz = 0;
            object->symbolLimit = 0;
            object->gnuBuckets = nullptr;
            object->sysvBuckets = nullptr;
            object->versym = nullptr;
            object->verneed = nullptr;
            // Their memory too, for the objects of the opens to come.
            std::vector<Version>().swap(object->versions);
            // Swapping with an empty vector gives back the memory, which clear would keep. These
            // tables point into the bytes just released.
            std::vector<RelTable>().swap(object->relocations);
            std::vector<Phdr>().swap(object->loads);
        }
        droppable.clear();
    }

    std::vector<Object*> openList, openAdded;
    std::vector<const Object*> openStaticTlsUsers;

    OpenFailure open(const std::string& path, bool asProgram) {
        // First of all, because the objects named in droppable must still exist. A rollback later
        // in this call cannot remove them, as they are older than its starting point.
        dropBytes();
        OpenFailure failure;
        // Everything from this position on belongs to this open. rollback gets the number to
        // restore the list.
        const std::size_t before = objects.size();
        programPending = asProgram;
        Object* root = mapObject(nullptr, path, failure);
        programPending = false;
        if (asProgram && root)
            main = root;
        if (!root) {
            rollback(before);
            return failure;
        }
        // No new object means that the name or the file was known. If there is one it is the root,
        // as its dependencies are not mapped yet.
        if (objects.size() == before)
            return OpenFailure(); // already loaded: nothing is mapped or bound again
        // The open's lists live in the model, so that each open reuses their memory.
        std::vector<Object*>& list = openList;
        const bool mapped = mapDependencies(root, list, failure);
        if (asProgram) {
            // The host's start: what it maps is its scope, whatever the outcome.
            for (Object& object : objects)
                if (!object.inGlobalScope) {
                    object.inGlobalScope = true;
                    object.staticTlsGiven = object.hasTls;
                    scope.push_back(&object);
                }
            return mapped ? OpenFailure() : failure;
        }
        if (!mapped) {
            rollback(before);
            return failure;
        }
        // From here on the objects in the list count as in scope for the lookups, although they
        // are not global yet.
        ++generation;
        for (Object* object : list)
            object->listMark = generation;
        std::vector<Object*>& added = openAdded;
        added.clear();
        for (std::size_t i = before; i < objects.size(); ++i)
            added.push_back(&objects[i]);
        // All versions are checked before the first symbol is bound, so an outdated library is
        // reported as such and not as an undefined symbol.
        for (Object* object : added)
            if (!checkVersions(*object, list, failure)) {
                rollback(before);
                return failure;
            }
        std::vector<const Object*>& staticTlsUsers = openStaticTlsUsers;
        staticTlsUsers.clear();
        // The first object added is the root, the file that was asked for.
        weakOf = added.empty() ? nullptr : added.front();
        // The last mapped is bound first, so a fault in a dependency tends to be reported before
        // one in the file that needs it.
        for (auto it = added.rbegin(); it != added.rend(); ++it)
            if (!bind(**it, failure, staticTlsUsers)) {
                rollback(before);
                return failure;
            }
        // The flag announces that the object's code reaches its TLS at fixed offsets, even where
        // no relocation seen by bind shows it.
        for (Object* object : added)
            if (object->hasTls && (object->flags & DF_STATIC_TLS))
                staticTlsUsers.push_back(object);
        // The linker's _dl_try_allocate_static_tls for each, from what is left of the block.
        std::uint64_t used = staticTlsUsed;
        // The block is charged on a local count and the objects noted in a set, so a failure part
        // of the way leaves the model as it was. The set also drops users named more than once.
        std::set<const Object*> given;
        for (const Object* user : staticTlsUsers) {
            if (!user->hasTls || user->staticTlsGiven || !given.insert(user).second)
                continue;
            const std::uint64_t freeBytes = staticTlsSize > used ? staticTlsSize - used : 0;
            // The first-byte offset is added because the block must begin at that distance from an
            // aligned address.
            const std::uint64_t block = user->tlsSize + user->tlsFirstByte;
            if (freeBytes < block) {
                failure.kind = OpenFailureKind::StaticTls;
                failure.library = user->name;
                failure.neededBy = root->name;
                failure.linkerText = user->name + ": cannot allocate memory in static TLS block";
                failure.detail = user->name + " needs " + std::to_string(block) +
                                 " bytes of static TLS, " + std::to_string(freeBytes) +
                                 " are left of the " + std::to_string(staticTlsReserve()) +
                                 " the dynamic linker keeps for libraries opened later";
                rollback(before);
                return failure;
            }
            // Takes as few bytes as the alignment allows. With 1664 free and a block of 100
            // aligned to 64, n is 1564 / 64 = 24, and 1664 - 24 * 64 = 128 bytes are used.
            const std::uint64_t n = (freeBytes - block) / user->tlsAlign;
            used += freeBytes - n * user->tlsAlign - user->tlsFirstByte;
        }
        staticTlsUsed = used;
        // The objects are the model's own and not const. They are just carried as pointers to
        // const.
        for (const Object* user : given)
            const_cast<Object*>(user)->staticTlsGiven = true;
        // Every open is modelled as global, so later opens can bind to what this one brought in.
        for (Object* object : list)
            if (!object->inGlobalScope) {
                object->inGlobalScope = true;
                scope.push_back(object);
            }
        for (Object* object : added)
            if (object->definedCount == 0 && !object->verdef && !object->hasTls)
                droppable.push_back(object);
        return OpenFailure();
    }
};

LinkerModel::LinkerModel(const Options& options) : state_(new State) {
    State& s = *state_;
    s.starting = true;
    s.start(options);
    // Cleared before startObjects is filled. From then on indexObject knows the start's objects by
    // their position.
    s.starting = false;
    for (const Object& object : s.objects)
        s.startObjects.push_back(&object);
    // The start's TLS blocks, the program's first, then the libraries' in load order.
    std::vector<const Object*> modules;
    // Named apart because the interpreter can stand before the program in the list, while the
    // program's block is the first in the layout.
    if (s.main && s.main->hasTls)
        modules.push_back(s.main);
    for (const Object& object : s.objects)
        if (object.hasTls && &object != s.main)
            modules.push_back(&object);
    s.layOutStaticTls(modules);
}

void LinkerModel::State::start(const Options& options) {
    State& s = *this;
    s.options = options;

    s.platform = System::auxPlatform();
    s.caps = capabilityStrings(s.platform);
    // Each ends in a slash, as the names are joined without one and mapObject compares them as
    // prefixes of paths from the cache.
    s.systemDirs = {std::string("/") + LibDir + "/", std::string("/usr/") + LibDir + "/", "/lib/",
                    "/usr/lib/"};
    if (!options.loaded.empty()) {
        // A running process: its objects as loaded, in its order.
        for (std::size_t i = 0; i < options.loaded.size(); ++i) {
            const std::string& path = options.loaded[i];
            State::Attempt attempt = s.verify(path);
            // What cannot be read is passed over, because the process runs with it in any case.
            // Its symbols are then missing from the model.
            if (attempt.result != State::Try::Found) {
                System::unmapFile(attempt.file);
                continue;
            }
            // A list may name one file twice. The first mention keeps its place.
            if (s.loadedByFile(attempt.file)) {
                System::unmapFile(attempt.file);
                continue;
            }
            s.objects.emplace_back();
            Object& object = s.objects.back();
            object.file = attempt.file;
            object.name = path;
            // The first path in the list is taken as the program, so the order that the caller
            // gives matters.
            object.isMain = i == 0;
            object.origin = directoryOf(path);
            OpenFailure ignored;
            if (!s.parse(object, ignored)) {
                s.objects.pop_back();
                continue;
            }
            if (i == 0)
                s.main = &object;
            // The program's dependencies were found already, so its names are its SONAMEs.
            if (!object.soname.empty())
                object.names.push_back(object.soname);
            object.inGlobalScope = true;
            object.staticTlsGiven = object.hasTls;
            s.scope.push_back(&object);
            // Last, as it reads the names and the SONAME set above.
            s.indexObject(s.objects.size() - 1);
        }
        return;
    }
    // With neither a list nor a host the model starts empty, and opens find just what they bring
    // along.
    if (options.host.empty())
        return;
    // The program's interpreter is loaded before the program's dependencies are searched.
    State::Attempt program = s.verify(options.host);
    std::string interpreter;
    if (program.result == State::Try::Found) {
        Ehdr header;
        std::memcpy(&header, program.file.data, sizeof header);
        for (std::size_t i = 0; i < header.e_phnum; ++i) {
            Phdr phdr;
            std::memcpy(&phdr, program.file.data + header.e_phoff + i * sizeof(Phdr), sizeof phdr);
            // The path must lie in the file. strnlen stops at its terminator, or at the end of the
            // segment if there is none.
            if (phdr.p_type == PT_INTERP && phdr.p_offset < program.file.size &&
                phdr.p_filesz <= program.file.size - phdr.p_offset && phdr.p_filesz > 0)
                interpreter.assign(
                    reinterpret_cast<const char*>(program.file.data + phdr.p_offset),
                    strnlen(reinterpret_cast<const char*>(program.file.data + phdr.p_offset),
                            phdr.p_filesz));
        }
    }
    // The texts of the failure are copies, so they can still be used below.
    System::unmapFile(program.file);
    if (program.result != State::Try::Found) {
        s.hostProblem = "the host " + options.host + " cannot be read: " +
                        (program.failure.linkerText.empty() ? errnoText(program.error)
                                                            : program.failure.linkerText);
        return;
    }
    if (!interpreter.empty()) {
        OpenFailure failure;
        // A failure to map the interpreter is ignored: if something needs it, the search for that
        // dependency reports it. The SONAME goes into the names so that matchesName finds it when
        // versions are checked.
        if (Object* rtld = s.mapObject(nullptr, interpreter, failure)) {
            if (!rtld->soname.empty())
                rtld->names.push_back(rtld->soname);
        }
    }
    const OpenFailure failure = s.open(options.host, true);
    if (failure.failed())
        s.hostProblem = "the host " + options.host + " would not start: " + failure.linkerText;
}

LinkerModel::~LinkerModel() = default;

LinkerModel::Options LinkerModel::forHost(const std::string& host) {
    Options options;
    options.host = host;
    // A variable that is set but empty still counts, and splitPath turns the empty text into the
    // current directory.
    if (const char* path = environmentValue("LD_LIBRARY_PATH")) {
        options.haveLibraryPath = true;
        options.libraryPath = path;
    }
    // Under secure execution LD_LIBRARY_PATH is not searched, and a path with $ORIGIN is dropped.
    options.secure = System::secureExecution();
    // The linker's tunables, as the host would read them: name=value items separated by ':'.
    if (const char* tunables = environmentValue("GLIBC_TUNABLES")) {
        const std::string text = tunables;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find(':', at);
            if (end == std::string::npos)
                end = text.size();
            // The name is compared with its equals sign at the start of an item, so a longer name
            // does not match by accident. With "glibc.rtld.nns=8" namespaces becomes 8, and of
            // several items for one name the last counts.
            for (const auto& tunable :
                 {std::make_pair("glibc.rtld.optional_static_tls=", &options.optionalStaticTls),
                  std::make_pair("glibc.rtld.nns=", &options.namespaces)}) {
                const std::string key = tunable.first;
                if (text.compare(at, key.size(), key) != 0)
                    continue;
                const std::string value = text.substr(at + key.size(), end - at - key.size());
                char* rest = nullptr;
                // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal. An empty
                // value or one with other characters behind the number leaves the default.
                const unsigned long long number = std::strtoull(value.c_str(), &rest, 0);
                if (!value.empty() && rest && *rest == 0)
                    *tunable.second = static_cast<std::size_t>(number);
            }
            at = end + 1;
        }
    }
    return options;
}

LinkerModel::Options LinkerModel::forThisProcess() {
    // The empty host and the list of loaded objects make start take the branch for a running
    // process. The environment is read in the same way for both.
    Options options = forHost(std::string());
    options.loaded = System::loadedObjects();
    return options;
}

OpenFailure LinkerModel::open(const std::string& path) {
    State& s = *state_;
    // Cleared for each open, so the list describes the last one, even if it fails or finds the
    // file already loaded.
    s.unresolvedWeak.clear();
    OpenFailure failure = s.open(path, false);
    if (!failure.failed())
        return failure;
    // What the file itself is, asked only when it did not open: system calls are dear.
    if (failure.library == path || failure.library.empty()) {
        System::FileStatus status;
        // Looks at the link itself and not at its target. That is what tells a dangling link from
        // a file that isn't there.
        bool known = System::linkStatus(path, status);
        if (known && status.type == System::FileType::Link) {
            // On success `status` is the target's from here on, so a link to a pipe is described
            // as a pipe further down. errno is read right after the call, before readLink can
            // change it.
            if (!System::targetStatus(path, status)) {
                known = false;
                if (errno == ENOENT) {
                    std::string to;
                    System::readLink(path, to);
                    failure = OpenFailure();
                    failure.kind = OpenFailureKind::DanglingLink;
                    failure.library = path;
                    failure.linkerText =
                        path + ": cannot open shared object file: " + errnoText(ENOENT);
                    failure.detail = danglingLinkText(to);
                    return failure;
                }
            }
        } else if (known && status.type == System::FileType::Unknown) {
            known = System::targetStatus(path, status);
        }
        if (known && status.type != System::FileType::Regular &&
            status.type != System::FileType::Directory) {
            // A named pipe, socket or device is no library.
            const std::string text = failure.linkerText;
            failure = OpenFailure();
            failure.kind = OpenFailureKind::NotRegularFile;
            failure.library = path;
            failure.linkerText = text;
            failure.detail = notRegularFileText(
                status.type == System::FileType::Fifo          ? "named pipe"
                : status.type == System::FileType::Socket      ? "socket"
                : status.type == System::FileType::CharDevice  ? "character device"
                : status.type == System::FileType::BlockDevice ? "block device"
                                                               : "");
            return failure;
        }
    }
    if (failure.library.empty())
        failure.library = path;
    // A detail set where the failure arose, as for truncated files or static TLS, has its numbers
    // and is left alone.
    if (failure.detail.empty()) {
        switch (failure.kind) {
        case OpenFailureKind::MissingLibrary: {
            std::string dirs;
            for (const std::string& dir : failure.directoriesTried)
                dirs += (dirs.empty() ? "" : ", ") + dir;
            // An empty neededBy means that the file itself was asked for, so there is no search to
            // describe.
            failure.detail = failure.neededBy.empty()
                                 ? "the file " + path + " does not exist"
                                 : failure.library + ", needed by " + failure.neededBy +
                                       ", is not found; searched: " +
                                       (dirs.empty() ? std::string("nothing") : dirs);
            break;
        }
        case OpenFailureKind::UndefinedSymbol:
            failure.detail = "the symbol " + failure.symbol +
                             (failure.demangled.empty() ? "" : " (" + failure.demangled + ")") +
                             (failure.version.empty() ? "" : ", version " + failure.version) +
                             ", used by " + failure.neededBy + ", is defined nowhere in scope";
            break;
        case OpenFailureKind::MissingVersion:
            failure.detail = failure.neededBy + " needs version " + failure.version + " of " +
                             failure.library + ", which does not define it";
            break;
        case OpenFailureKind::NoPermission:
            failure.detail = notReadableText(System::currentUid());
            break;
        case OpenFailureKind::WrongClass:
            failure.detail = (failure.library == path ? "the file" : failure.library) +
                             std::string(" is built for the other word size (") +
                             (NativeClass == ELFCLASS64 ? "32" : "64") + "-bit)";
            break;
        case OpenFailureKind::WrongMachine:
            failure.detail = "the file is built for another processor";
            break;
        case OpenFailureKind::NotRegularFile: {
            System::FileStatus status;
            std::string what;
            if (System::targetStatus(failure.library, status))
                what = status.type == System::FileType::Directory     ? "directory"
                       : status.type == System::FileType::Fifo        ? "named pipe"
                       : status.type == System::FileType::Socket      ? "socket"
                       : status.type == System::FileType::CharDevice  ? "character device"
                       : status.type == System::FileType::BlockDevice ? "block device"
                                                                      : "";
            failure.detail = notRegularFileText(what);
            break;
        }
        default: {
            // The text after the last colon is the reason without the path: "/p/a.so: ELF file OS
            // ABI invalid" gives "ELF file OS ABI invalid". A text without a colon is taken whole.
            const std::string::size_type colon = failure.linkerText.rfind(": ");
            failure.detail = colon == std::string::npos ? failure.linkerText
                                                        : failure.linkerText.substr(colon + 2);
        }
        }
    }
    return failure;
}

bool LinkerModel::bytesOf(const std::string& path, const unsigned char*& data,
                          std::size_t& size) const {
    // Any name the object answers to will do, not just its path. The pointer belongs to the model
    // and is good at most until the next open, which may let go of the bytes.
    const auto found = state_->nameIndex.find(path);
    if (found == state_->nameIndex.end())
        return false;
    const Object& object = state_->objects[found->second];
    data = object.file.data;
    size = object.file.size;
    // An object can be known while its bytes are gone, so a null pointer is reported as false.
    return data != nullptr;
}

bool LinkerModel::identityOf(const std::string& path, std::uint64_t& device,
                             std::uint64_t& inode) const {
    // Works for objects whose bytes were let go as well, because dropBytes keeps device and inode.
    // The program is not found by its path.
    const auto found = state_->nameIndex.find(path);
    if (found == state_->nameIndex.end())
        return false;
    const Object& object = state_->objects[found->second];
    device = object.file.device;
    inode = object.file.inode;
    return true;
}

const std::string& LinkerModel::hostProblem() const {
    return state_->hostProblem;
}

std::vector<std::string> LinkerModel::unresolvedWeak() const {
    // A copy in sorted order without repetitions, as it comes from a set. The next open does not
    // change it.
    return std::vector<std::string>(state_->unresolvedWeak.begin(), state_->unresolvedWeak.end());
}

} // namespace Impl
} // namespace Plugin
