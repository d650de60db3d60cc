// The dynamic symbol table, the dynamic relocations and the dynamic section of a library, found
// through its section headers.
#include "elf/DynamicSymbols.h"

#include "elf/ElfBytes.h"

#include <cstring>
#include <elf.h>
#include <type_traits>

namespace Plugin {
namespace Impl {

namespace {

// A library larger than this is not read.
constexpr std::uint64_t MaxFileSize = 512u << 20;

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Rel = Elf64_Rel;
    using Rela = Elf64_Rela;
    // A 64-bit `r_info` keeps the symbol index in its upper 32 bits: 0x0000000500000007 names
    // symbol 5.
    static std::size_t symbolOf(std::uint64_t info) { return ELF64_R_SYM(info); }
};

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    using Rel = Elf32_Rel;
    using Rela = Elf32_Rela;
    // A 32-bit `r_info` keeps the index above its low 8 bits: 0x507 names symbol 5.
    static std::size_t symbolOf(std::uint32_t info) { return ELF32_R_SYM(info); }
};

using Native = std::conditional<sizeof(void*) == 8, Elf64, Elf32>::type;

// The file's bytes, each range checked against their size before it is read.
class Image {
public:
    Image(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}

    bool holds(std::uint64_t offset, std::uint64_t size) const {
        return Elf::fits(offset, size, size_);
    }
    template <typename T> bool read(std::uint64_t offset, T& into) const {
        // The length comes from the destination's type, so a caller passes only an offset and a
        // failed read leaves `into` as it was.
        if (!holds(offset, sizeof into))
            return false;
        // Copied, not cast: an offset taken from the file need not be aligned for T.
        std::memcpy(&into, data_ + offset, sizeof into);
        return true;
    }
    /// The NUL-terminated text at `offset` of the table [start, start + size), or empty.
    std::string text(std::uint64_t start, std::uint64_t size, std::uint64_t offset) const {
        // An offset equal to `size` is refused too, so at least one byte of the table is left to
        // look at.
        if (!holds(start, size) || offset >= size)
            return std::string();
        const char* begin = reinterpret_cast<const char*>(data_ + start + offset);
        // The length is bounded by the table's end, so a name without its NUL is cut there: offset
        // 7 in a table of 10 bytes gives at most 3 characters.
        return std::string(begin, strnlen(begin, static_cast<std::size_t>(size - offset)));
    }

private:
    const unsigned char* data_;
    std::uint64_t size_;
};

// Works in three passes over one image: load the section headers, collect the defined symbols,
// then walk the relocation and dynamic sections. `read` stays false until a symbol table and its
// string section are found; after that, a section out of bounds is skipped and the rest is still
// reported.
template <typename E> DynamicSymbols readImage(const Image& image) {
    DynamicSymbols out;
    typename E::Ehdr header;
    // The loop below steps by the size of `Shdr`, so a file with another entry size would be read
    // out of step. The count is widened before the product.
    if (!image.read(0, header) || header.e_shentsize != sizeof(typename E::Shdr) ||
        !image.holds(header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(typename E::Shdr)))
        return out;
    std::vector<typename E::Shdr> sections(header.e_shnum);
    // The result may be ignored: the whole table was checked to lie in the file just above.
    for (std::size_t i = 0; i < sections.size(); ++i)
        image.read(header.e_shoff + i * sizeof(typename E::Shdr), sections[i]);
    // Links between sections are indices read from the file, so each goes through this bounds
    // check before it is followed.
    const auto table = [&](std::size_t index, const typename E::Shdr*& into) {
        into = index < sections.size() ? &sections[index] : nullptr;
        return into != nullptr;
    };

    // The section count stands for "none found", which `table` then refuses. With several dynamic
    // symbol tables the last one counts.
    std::size_t dynsym = sections.size();
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_DYNSYM)
            dynsym = i;
    const typename E::Shdr* symbols = nullptr;
    const typename E::Shdr* names = nullptr;
    // The order matters: `symbols` must be set before its `sh_link` is followed. The range of
    // `names` is checked later, in every `text` call.
    if (!table(dynsym, symbols) || !table(symbols->sh_link, names) ||
        !image.holds(symbols->sh_offset, symbols->sh_size))
        return out;
    out.read = true;
    // The division drops an incomplete last entry: 100 bytes of 24-byte symbols count as 4.
    const std::size_t count = symbols->sh_size / sizeof(typename E::Sym);
    const auto symbol = [&](std::size_t index, typename E::Sym& into) {
        return index < count &&
               image.read(symbols->sh_offset + index * sizeof(typename E::Sym), into);
    };
    const auto nameOf = [&](const typename E::Sym& sym) {
        return image.text(names->sh_offset, names->sh_size, sym.st_name);
    };

    // Starts at 1, as entry 0 of an ELF symbol table is the reserved undefined symbol.
    for (std::size_t i = 1; i < count; ++i) {
        typename E::Sym sym;
        if (!symbol(i, sym) || sym.st_shndx == SHN_UNDEF)
            continue;
        // The 32-bit macros serve both classes, as `st_info` and `st_other` are single bytes laid
        // out alike: 0x12 is binding 1 (global) with type 2.
        const unsigned bind = ELF32_ST_BIND(sym.st_info);
        const unsigned visibility = ELF32_ST_VISIBILITY(sym.st_other);
        if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
            (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
            out.defined.insert(nameOf(sym));
    }

    // Many relocations can name one symbol; the set keeps it once and in sorted order.
    std::set<std::string> weak;
    // Index 0 means a relocation without a symbol. An index past the table fails in `symbol` and
    // is passed over.
    const auto referenced = [&](std::size_t index) {
        typename E::Sym sym;
        if (index != 0 && symbol(index, sym) && sym.st_shndx == SHN_UNDEF &&
            ELF32_ST_BIND(sym.st_info) == STB_WEAK && sym.st_name != 0)
            weak.insert(nameOf(sym));
    };
    // Every entry of a table: `visit` returns false to stop.
    const auto each = [&](const typename E::Shdr& section, auto entry, auto visit) {
        // `entry` comes by value, as it both fixes the entry type and serves as the read buffer.
        // The sum cannot wrap, because the caller has checked that the section lies in the file.
        for (std::uint64_t at = 0; at + sizeof entry <= section.sh_size; at += sizeof entry)
            if (!image.read(section.sh_offset + at, entry) || !visit(entry))
                break;
    };
    for (const typename E::Shdr& section : sections) {
        if (!image.holds(section.sh_offset, section.sh_size))
            continue;
        // The relocation's symbol index has a meaning only in the table its section links to, so
        // sections linked to another table are left out.
        if (section.sh_type == SHT_RELA && section.sh_link == dynsym) {
            each(section, typename E::Rela(), [&](const typename E::Rela& relocation) {
                referenced(E::symbolOf(relocation.r_info));
                return true;
            });
        } else if (section.sh_type == SHT_REL && section.sh_link == dynsym) {
            each(section, typename E::Rel(), [&](const typename E::Rel& relocation) {
                referenced(E::symbolOf(relocation.r_info));
                return true;
            });
        } else if (section.sh_type == SHT_DYNAMIC) {
            const typename E::Shdr* dynstr = nullptr;
            if (!table(section.sh_link, dynstr))
                continue;
            each(section, typename E::Dyn(), [&](const typename E::Dyn& entry) {
                // DT_NULL ends the dynamic array; entries behind it are not looked at, whatever
                // they hold.
                if (entry.d_tag == DT_NULL)
                    return false;
                // Evaluated only for the tags below, since for others `d_val` need not be an
                // offset into the string table.
                const auto value = [&] {
                    return image.text(dynstr->sh_offset, dynstr->sh_size, entry.d_un.d_val);
                };
                // Needed libraries keep their order and repeats, while a repeated run path
                // overwrites the earlier one.
                if (entry.d_tag == DT_NEEDED)
                    out.needed.push_back(value());
                else if (entry.d_tag == DT_RUNPATH)
                    out.runpath = value();
                else if (entry.d_tag == DT_RPATH)
                    out.rpath = value();
                return true;
            });
        }
    }
    out.weakReferences.assign(weak.begin(), weak.end());
    return out;
}

} // namespace

DynamicSymbols readDynamicSymbols(const std::string& path) {
    std::string error;
    Elf::FileSource source(path, error);
    // The lower bound makes the identification bytes tested below readable.
    if (!error.empty() || source.size() < EI_NIDENT || source.size() > MaxFileSize)
        return DynamicSymbols();
    // The whole file at once: the tables a crafted file names may overlap in any way.
    const std::uint64_t size = source.size();
    const unsigned char* bytes = source.view(0, static_cast<std::size_t>(size), error);
    if (!bytes || std::memcmp(bytes, ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ElfPlatform::native().elfClass || bytes[EI_DATA] != ELFDATA2LSB)
        return DynamicSymbols();
    // The struct layouts of `Native` fit only because class and byte order were compared first.
    // The result holds copies, so it outlives `source` and its bytes.
    return readImage<Native>(Image(bytes, size));
}

} // namespace Impl
} // namespace Plugin
