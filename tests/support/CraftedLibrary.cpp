// Writes the crafted libraries: an executable loadable page holding the ELF header and the
// program headers, then a writable one holding the dynamic symbols and strings, the GNU hash
// table and the dynamic section.
#include "support/CraftedLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <elf.h>

namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Sym = Elf64_Sym;
using Dyn = Elf64_Dyn;
using Word = std::uint64_t;
constexpr unsigned char Class = ELFCLASS64;
constexpr std::uint16_t Machine = EM_X86_64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Sym = Elf32_Sym;
using Dyn = Elf32_Dyn;
using Word = std::uint32_t;
constexpr unsigned char Class = ELFCLASS32;
constexpr std::uint16_t Machine = EM_386;
#endif

// The hash of the GNU table: it wraps modulo 2^32 and takes bytes as unsigned, as the dynamic
// linker computes it. "s0" gives (5381 * 33 + 115) * 33 + 48 = 5863752.
std::uint32_t gnuHash(const std::string& name) {
    std::uint32_t h = 5381;
    for (const unsigned char c : name)
        h = h * 33 + c;
    return h;
}

// Rounds up by division, so `alignment` must not be zero: with 16, 4175 gives 4176 and 4176 stays.
std::size_t alignUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

/// The bytes of a file being laid out, with the offset of each part.
struct Layout {
    std::vector<unsigned char> bytes;

    // Copies the object's bytes, so `at` needs no alignment. There is no bounds check: `bytes`
    // must already have its full size.
    template <typename T> void put(std::size_t at, const T& value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }
};

/// The dynamic strings: the names needed, the run path, the SONAME and the symbols' names.
struct Strings {
    // Begins with a NUL because offset 0 of an ELF string table is the empty name; the first
    // string added lands at 1.
    std::string text = std::string(1, '\0');

    // Returns the offset that symbols and dynamic entries store. Equal strings are stored again,
    // not merged.
    std::size_t add(const std::string& s) {
        const std::size_t at = text.size();
        text += s;
        text += '\0';
        return at;
    }
};

} // namespace

namespace {

constexpr std::size_t Page = 0x1000;
constexpr std::size_t ProgramHeaders = 4;

/// Where each part lies: the headers on the first page, the rest on the pages after it.
struct Offsets {
    // File offsets that serve as virtual addresses too, since both loads map at an address equal
    // to their offset.
    std::size_t sym = Page, str = 0, hash = 0, dyn = 0, dynCount = 0, size = 0;
};

/// The ELF header and the program headers: a read-only executable page, a writable load of
/// the rest, the dynamic section, a stack that is not executable.
void writeHeaders(Layout& out, const Offsets& at) {
    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = Class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = Machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Ehdr);
    header.e_ehsize = sizeof(Ehdr);
    header.e_phentsize = sizeof(Phdr);
    header.e_phnum = ProgramHeaders;
    out.put(0, header);
    Phdr phdr[ProgramHeaders] = {};
    phdr[0].p_type = PT_LOAD;
    phdr[0].p_flags = PF_R | PF_X;
    // `sizeof phdr` is the whole array: 64 + 4 * 56 = 288 bytes for the 64-bit class.
    phdr[0].p_filesz = phdr[0].p_memsz = sizeof(Ehdr) + sizeof phdr;
    phdr[0].p_align = Page;
    phdr[1].p_type = PT_LOAD;
    phdr[1].p_flags = PF_R | PF_W;
    phdr[1].p_offset = phdr[1].p_vaddr = phdr[1].p_paddr = Page;
    phdr[1].p_filesz = phdr[1].p_memsz = at.size - Page;
    phdr[1].p_align = Page;
    phdr[2].p_type = PT_DYNAMIC;
    phdr[2].p_flags = PF_R | PF_W;
    phdr[2].p_offset = phdr[2].p_vaddr = phdr[2].p_paddr = at.dyn;
    phdr[2].p_filesz = phdr[2].p_memsz = at.dynCount * sizeof(Dyn);
    phdr[2].p_align = sizeof(Word);
    // Without this header the dynamic linker may take the library to need an executable stack.
    phdr[3].p_type = PT_GNU_STACK;
    phdr[3].p_flags = PF_R | PF_W;
    phdr[3].p_align = 16;
    for (std::size_t i = 0; i < ProgramHeaders; ++i)
        out.put(sizeof(Ehdr) + i * sizeof(Phdr), phdr[i]);
}

/// The GNU hash table: a Bloom filter that lets every name through, the buckets, the chains.
void writeHash(Layout& out, std::size_t hashAt, const std::vector<std::string>& names,
               std::uint32_t nbuckets, bool sharedChain) {
    const std::size_t symbols = names.size();
    // Bucket count, index of the first hashed symbol (1, past the null symbol), number of Bloom
    // words, Bloom shift.
    const std::uint32_t head[4] = {nbuckets, 1, 1, 6};
    std::memcpy(out.bytes.data() + hashAt, head, sizeof head);
    out.put(hashAt + 16, ~Word{0});
    const std::size_t bucketsAt = hashAt + 16 + sizeof(Word);
    const std::size_t chainAt = bucketsAt + nbuckets * 4;
    std::vector<std::uint32_t> first(nbuckets, 0);
    // Walks backwards so that the lowest index of each bucket is written last and stays. Indices
    // are one up from `names` for the null symbol, and a bucket left at 0 is empty.
    for (std::size_t i = symbols; i-- > 0;)
        first[sharedChain ? 0 : gnuHash(names[i]) % nbuckets] = static_cast<std::uint32_t>(i + 1);
    for (std::uint32_t b = 0; b < nbuckets; ++b)
        out.put(bucketsAt + b * 4, sharedChain ? first[0] : first[b]);
    for (std::size_t i = 0; i < symbols; ++i) {
        // A chain ends where the next name falls in another bucket, which holds only if `names` is
        // grouped by bucket. A shared chain ends at the last symbol alone.
        const bool last =
            i + 1 == symbols ||
            (!sharedChain && gnuHash(names[i]) % nbuckets != gnuHash(names[i + 1]) % nbuckets);
        // The low bit marks the chain's end, so the hash loses its own: "s1" hashes to 5863753,
        // stored as 5863752 while names follow and as 5863753 when last.
        out.put(chainAt + i * 4, (gnuHash(names[i]) & ~1u) | (last ? 1u : 0u));
    }
}

} // namespace

// Works in two passes: every string is added first, since the string table's size fixes the
// offsets after it; then the buffer is allocated once and each part written at its offset.
std::vector<unsigned char> CraftedLibrary::bytes() const {
    Strings strings;
    std::vector<std::size_t> neededAt;
    for (const std::string& name : needed)
        neededAt.push_back(strings.add(name));
    // The 0 is a placeholder that no entry uses. An empty run path with its flag set still gets a
    // string and an entry.
    const std::size_t runpathAt = haveRunpath ? strings.add(runpath) : 0;
    const std::size_t rpathAt = haveRpath ? strings.add(rpath) : 0;
    const std::size_t sonameAt = soname.empty() ? 0 : strings.add(soname);
    // The symbols in the order of their buckets, as the hash table needs them.
    const std::uint32_t nbuckets = std::max<std::uint32_t>(buckets, 1);
    std::vector<std::string> names(symbols);
    for (std::size_t i = 0; i < symbols; ++i)
        names[i] = "s" + std::to_string(i);
    // A bucket stores just its first symbol, so its names must be adjacent. A shared chain has no
    // such need and keeps s0, s1, ... in order.
    if (!sharedChain)
        std::stable_sort(names.begin(), names.end(),
                         [&](const std::string& a, const std::string& b) {
                             return gnuHash(a) % nbuckets < gnuHash(b) % nbuckets;
                         });
    std::vector<std::size_t> nameAt;
    for (const std::string& name : names)
        nameAt.push_back(strings.add(name));

    Offsets at;
    // The extra symbol is the null one. With two symbols, one bucket, no other strings and 64-bit
    // types: str 4168, hash 4176, dyn 4224, size 4336.
    at.str = at.sym + (symbols + 1) * sizeof(Sym);
    at.hash = alignUp(at.str + strings.text.size(), 16);
    at.dyn = alignUp(at.hash + 16 + sizeof(Word) + nbuckets * 4 + symbols * 4, 16);
    // The 7 are the entries written in any case, DT_STRTAB to DT_NULL. An entry added below must
    // be counted here, or it lands past the end of the buffer.
    at.dynCount =
        needed.size() + 7 + (haveRunpath ? 1 : 0) + (haveRpath ? 1 : 0) + (soname.empty() ? 0 : 1);
    at.size = at.dyn + at.dynCount * sizeof(Dyn);

    Layout out;
    // The zero fill supplies the null symbol and the padding between parts.
    out.bytes.assign(at.size, 0);
    writeHeaders(out, at);
    for (std::size_t i = 0; i < symbols; ++i) {
        Sym sym{};
        sym.st_name = static_cast<std::uint32_t>(nameAt[i]);
        sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        // Any index but 0 (SHN_UNDEF) makes the symbol defined; the file has no section headers
        // for it to refer to.
        sym.st_shndx = 1;
        sym.st_value = sizeof(Ehdr); // never called
        out.put(at.sym + (i + 1) * sizeof(Sym), sym);
    }
    std::memcpy(out.bytes.data() + at.str, strings.text.data(), strings.text.size());
    writeHash(out, at.hash, names, nbuckets, sharedChain);

    std::size_t next = at.dyn;
    const auto entry = [&](std::int64_t tag, std::uint64_t value) {
        Dyn dyn{};
        dyn.d_tag = static_cast<decltype(dyn.d_tag)>(tag);
        dyn.d_un.d_val = static_cast<decltype(dyn.d_un.d_val)>(value);
        out.put(next, dyn);
        next += sizeof(Dyn);
    };
    for (const std::size_t name : neededAt)
        entry(DT_NEEDED, name);
    if (haveRunpath)
        entry(DT_RUNPATH, runpathAt);
    if (haveRpath)
        entry(DT_RPATH, rpathAt);
    if (!soname.empty())
        entry(DT_SONAME, sonameAt);
    entry(DT_STRTAB, at.str);
    entry(DT_STRSZ, strings.text.size());
    entry(DT_SYMTAB, at.sym);
    entry(DT_SYMENT, sizeof(Sym));
    entry(DT_GNU_HASH, at.hash);
    // Written even when 0, which keeps the entry count independent of `nodeflib`.
    entry(DT_FLAGS_1, nodeflib ? DF_1_NODEFLIB : 0);
    entry(DT_NULL, 0);
    return out.bytes;
}

bool CraftedLibrary::write(const std::string& path) const {
    const std::vector<unsigned char> data = bytes();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // Closes before looking at `written`, so the file is closed after a short write too, and a
    // failure to flush counts as a failure. A partial file is left in place.
    return std::fclose(file) == 0 && written;
}

// Three entries with dir "/d" and last "/x" give "/d0:/d1:/x"; zero or one gives `last` alone.
// Comparing `i + 1` keeps zero entries from wrapping round.
std::string runPathOf(std::size_t entries, const std::string& dir, const std::string& last) {
    std::string path;
    for (std::size_t i = 0; i + 1 < entries; ++i)
        path += dir + std::to_string(i) + ":";
    return path + last;
}
