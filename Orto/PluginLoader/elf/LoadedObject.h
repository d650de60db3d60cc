// One object as the model of the dynamic linker holds it (the linker's link_map), and the
// reading of its file: the ELF header, the program headers, the dynamic section, the hash
// tables and the version tables.
#pragma once

#include "elf/OpenFailure.h"
#include "system/LinkerView.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

struct SearchDir;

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
constexpr unsigned char NativeClass = ELFCLASS64;
constexpr std::uint16_t NativeMachine = EM_X86_64;
constexpr const char* OtherClassText = "wrong ELF class: ELFCLASS32";
constexpr const char* LibDir = "lib/x86_64-linux-gnu";
constexpr std::uint32_t CacheArchFlags = 0x0303; // FLAG_ELF_LIBC6 | FLAG_X8664_LIB64
inline std::uint32_t relSym(std::uint64_t info) {
    return static_cast<std::uint32_t>(ELF64_R_SYM(info));
}
inline std::uint32_t relType(std::uint64_t info) {
    return static_cast<std::uint32_t>(ELF64_R_TYPE(info));
}
inline bool pltClass(std::uint32_t type) {
    return type == R_X86_64_JUMP_SLOT || type == R_X86_64_DTPMOD64 || type == R_X86_64_DTPOFF64 ||
           type == R_X86_64_TPOFF64 || type == R_X86_64_TLSDESC;
}
inline bool copyClass(std::uint32_t type) {
    return type == R_X86_64_COPY;
}
inline bool staticTlsReloc(std::uint32_t type) {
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
inline std::uint32_t relSym(std::uint32_t info) {
    return ELF32_R_SYM(info);
}
inline std::uint32_t relType(std::uint32_t info) {
    return ELF32_R_TYPE(info);
}
inline bool pltClass(std::uint32_t type) {
    return type == R_386_JMP_SLOT || type == R_386_TLS_DTPMOD32 || type == R_386_TLS_DTPOFF32 ||
           type == R_386_TLS_TPOFF32 || type == R_386_TLS_TPOFF || type == R_386_TLS_DESC;
}
inline bool copyClass(std::uint32_t type) {
    return type == R_386_COPY;
}
inline bool staticTlsReloc(std::uint32_t type) {
    return type == R_386_TLS_TPOFF32 || type == R_386_TLS_TPOFF;
}
#else
#error "LinkerModel: only x86-64 and i386 are supported"
#endif

/// strerror's text for `error`.
std::string errnoText(int error);

/// Moves `at` by `step` bytes within the `size` bytes at `data`; false, and `at` unchanged, when
/// that would leave them. Offsets, not pointers, so that no pointer leaves the buffer.
inline bool advance(const unsigned char* data, std::size_t size, const unsigned char*& at,
                    std::uint64_t step) {
    const std::size_t offset = static_cast<std::size_t>(at - data);
    if (offset > size || step > size - offset)
        return false;
    at += step;
    return true;
}

/// One version a symbol index stands for in an object (the linker's l_versions entry).
struct Version {
    std::uint32_t hash = 0;
    std::string_view name;
    std::string_view filename;
    bool hidden = false;
};

/// One table of relocations in the file.
struct RelTable {
    const unsigned char* data = nullptr;
    std::size_t count = 0;
    std::size_t entrySize = 0;
    bool rela = false;
};

/// An object the model has mapped: its file's bytes and what the linker reads of them.
struct LoadedObject {
    /// The versions it defines, each by its hash and its first auxiliary's name, read when
    /// another object first needs one.
    struct Definition {
        std::uint32_t hash;
        std::string_view name;
    };

    std::string name;               // the linker's l_name: the path it was opened by
    std::vector<std::string> names; // the names it was asked for
    std::string soname;
    System::MappedFile file;
    bool isMain = false;
    LoadedObject* loader = nullptr;
    std::string origin;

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
    std::size_t symbolLimit = 0; // symbols that lie in the file
    const std::uint16_t* versym = nullptr;
    const unsigned char* verneed = nullptr;
    std::size_t verneedCount = 0;
    const unsigned char* verdef = nullptr;
    std::size_t verdefCount = 0;
    std::vector<Version> versions;
    mutable std::vector<Definition> definitions;
    mutable bool definitionsRead = false;
    bool hasRpath = false, hasRunpath = false;
    std::string rpath, runpath;
    // The two as split for the search, once each.
    std::vector<SearchDir*> rpathDirs, runpathDirs;
    bool rpathSplit = false, runpathSplit = false;
    std::vector<std::string> needed;
    std::uint64_t flags = 0, flags1 = 0;
    std::uint64_t tlsSize = 0, tlsAlign = 1, tlsFirstByte = 0;
    bool hasTls = false;
    bool staticTlsGiven = false;
    std::vector<RelTable> relocations;
    std::vector<LoadedObject*> deps;
    bool depsKnown = false;
    bool inGlobalScope = false;
    std::size_t definedCount = 0; // names it gives the symbol index
    std::uint64_t listMark = 0;   // the open whose search list holds it
    std::uint64_t walkMark = 0;   // the last walk of dependencies that reached it

    ~LoadedObject() { System::unmapFile(file); }

    /// The `size` bytes at `vaddr` as one load maps them from the file, or null.
    const unsigned char* at(std::uint64_t vaddr, std::uint64_t size) const;

    /// How many consecutive 4-byte words from `vaddr` on `at` finds, up to `most`, that also
    /// follow one another in the file, where they are read through one pointer: a run at a time
    /// within the load that holds each word first.
    std::uint64_t wordsAt(std::uint64_t vaddr, std::uint64_t most) const;

    /// A string of the dynamic string table, or null when it lies outside it.
    const char* string(std::uint64_t offset) const {
        if (!strtab || offset >= strsz || !std::memchr(strtab + offset, 0, strsz - offset))
            return nullptr;
        return strtab + offset;
    }
    std::string_view view(std::uint64_t offset) const {
        const char* s = string(offset);
        return s ? std::string_view(s) : std::string_view();
    }

    const Sym* symbol(std::size_t index) const {
        if (!symtab || index >= symbolLimit)
            return nullptr;
        return symtab + index;
    }

    bool matchesName(std::string_view wanted) const {
        if (!isMain && wanted == name)
            return true;
        for (const std::string& other : names)
            if (other == wanted)
                return true;
        return false;
    }
};

/// What became of one attempt to open a candidate file.
enum class Try { Found, Skip, Fatal };

/// One attempt, owning the file it read until an object takes it: memory running out in the
/// middle of an open leaves nothing behind.
struct Attempt {
    Try result = Try::Skip;
    bool otherClass = false;
    int error = ENOENT;
    OpenFailure failure;
    System::MappedFile file;

    Attempt() = default;
    Attempt(Attempt&& other) noexcept
        : result(other.result), otherClass(other.otherClass), error(other.error),
          failure(std::move(other.failure)), file(other.take()) {}
    Attempt& operator=(Attempt&& other) noexcept {
        if (this != &other) {
            System::unmapFile(file);
            result = other.result;
            otherClass = other.otherClass;
            error = other.error;
            failure = std::move(other.failure);
            file = other.take();
        }
        return *this;
    }
    ~Attempt() { System::unmapFile(file); }

    /// The file, which the attempt no longer owns.
    System::MappedFile take() {
        System::MappedFile taken = file;
        file = System::MappedFile();
        return taken;
    }
};

/// The linker's open_verify: opens `path` and checks its ELF header, reading a small file into
/// the memory of `spare`.
Attempt verifyFile(const std::string& path, System::MappedFile& spare);

/// Reads the program headers, the dynamic section, the hash tables and the version tables of a
/// verified file into `object`; false with `failure` set when the linker would refuse it.
bool readObject(LoadedObject& object, OpenFailure& failure);

/// The path of the interpreter a verified program names, or empty.
std::string interpreterOf(const System::MappedFile& program);

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
