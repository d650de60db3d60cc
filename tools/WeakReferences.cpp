// Reads a library's dynamic symbols and relocations through its section headers, and finds
// the weak references that a load would look up in every loaded library without finding.
#include "WeakReferences.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <link.h>
#include <type_traits>
#include <unistd.h>

namespace PluginInspect {

namespace {

// A plugin or a library it needs; larger files are not read.
const std::size_t MaxFileSize = 512u << 20;
// Needed libraries followed, at most, for one plugin.
const std::size_t MaxNeeded = 256;

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Rel = Elf64_Rel;
    using Rela = Elf64_Rela;
    static constexpr unsigned char Class = ELFCLASS64;
    static std::size_t symbolOf(std::uint64_t info) { return ELF64_R_SYM(info); }
};

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    using Rel = Elf32_Rel;
    using Rela = Elf32_Rela;
    static constexpr unsigned char Class = ELFCLASS32;
    static std::size_t symbolOf(std::uint32_t info) { return ELF32_R_SYM(info); }
};

using Native = std::conditional<sizeof(void*) == 8, Elf64, Elf32>::type;

class Image {
public:
    explicit Image(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    bool holds(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    template <typename T> bool read(std::uint64_t offset, T& into) const {
        if (!holds(offset, sizeof into))
            return false;
        std::memcpy(&into, bytes_.data() + offset, sizeof into);
        return true;
    }
    /// The NUL-terminated text at `offset` of the table [start, start + size), or empty.
    std::string text(std::uint64_t start, std::uint64_t size, std::uint64_t offset) const {
        if (!holds(start, size) || offset >= size)
            return std::string();
        const char* begin = bytes_.data() + start + offset;
        return std::string(begin, strnlen(begin, size - offset));
    }

private:
    std::vector<char> bytes_;
};

template <typename E> DynamicSymbols readImage(const Image& image) {
    DynamicSymbols out;
    typename E::Ehdr header;
    if (!image.read(0, header) || header.e_shentsize != sizeof(typename E::Shdr) ||
        !image.holds(header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(typename E::Shdr)))
        return out;
    std::vector<typename E::Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        image.read(header.e_shoff + i * sizeof(typename E::Shdr), sections[i]);
    const auto table = [&](std::size_t index, const typename E::Shdr*& into) {
        into = index < sections.size() ? &sections[index] : nullptr;
        return into != nullptr;
    };

    std::size_t dynsym = sections.size();
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_DYNSYM)
            dynsym = i;
    const typename E::Shdr* symbols = nullptr;
    const typename E::Shdr* names = nullptr;
    if (!table(dynsym, symbols) || !table(symbols->sh_link, names) ||
        !image.holds(symbols->sh_offset, symbols->sh_size))
        return out;
    out.read = true;
    const std::size_t count = symbols->sh_size / sizeof(typename E::Sym);
    const auto symbol = [&](std::size_t index, typename E::Sym& into) {
        return index < count &&
               image.read(symbols->sh_offset + index * sizeof(typename E::Sym), into);
    };
    const auto nameOf = [&](const typename E::Sym& sym) {
        return image.text(names->sh_offset, names->sh_size, sym.st_name);
    };

    for (std::size_t i = 1; i < count; ++i) {
        typename E::Sym sym;
        if (!symbol(i, sym) || sym.st_shndx == SHN_UNDEF)
            continue;
        const unsigned bind = ELF32_ST_BIND(sym.st_info);
        const unsigned visibility = ELF32_ST_VISIBILITY(sym.st_other);
        if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
            (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
            out.defined.insert(nameOf(sym));
    }

    std::set<std::string> weak;
    const auto referenced = [&](std::size_t index) {
        typename E::Sym sym;
        if (index != 0 && symbol(index, sym) && sym.st_shndx == SHN_UNDEF &&
            ELF32_ST_BIND(sym.st_info) == STB_WEAK && sym.st_name != 0)
            weak.insert(nameOf(sym));
    };
    for (const typename E::Shdr& section : sections) {
        if (!image.holds(section.sh_offset, section.sh_size))
            continue;
        if (section.sh_type == SHT_RELA && section.sh_link == dynsym) {
            for (std::uint64_t at = 0; at + sizeof(typename E::Rela) <= section.sh_size;
                 at += sizeof(typename E::Rela)) {
                typename E::Rela relocation;
                if (image.read(section.sh_offset + at, relocation))
                    referenced(E::symbolOf(relocation.r_info));
            }
        } else if (section.sh_type == SHT_REL && section.sh_link == dynsym) {
            for (std::uint64_t at = 0; at + sizeof(typename E::Rel) <= section.sh_size;
                 at += sizeof(typename E::Rel)) {
                typename E::Rel relocation;
                if (image.read(section.sh_offset + at, relocation))
                    referenced(E::symbolOf(relocation.r_info));
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            const typename E::Shdr* dynstr = nullptr;
            if (!table(section.sh_link, dynstr))
                continue;
            for (std::uint64_t at = 0; at + sizeof(typename E::Dyn) <= section.sh_size;
                 at += sizeof(typename E::Dyn)) {
                typename E::Dyn entry;
                if (!image.read(section.sh_offset + at, entry) || entry.d_tag == DT_NULL)
                    break;
                const auto value = [&] {
                    return image.text(dynstr->sh_offset, dynstr->sh_size, entry.d_un.d_val);
                };
                if (entry.d_tag == DT_NEEDED)
                    out.needed.push_back(value());
                else if (entry.d_tag == DT_RUNPATH)
                    out.runpath = value();
                else if (entry.d_tag == DT_RPATH)
                    out.rpath = value();
            }
        }
    }
    out.weakReferences.assign(weak.begin(), weak.end());
    return out;
}

std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A search path's directories, with $ORIGIN (and ${ORIGIN}) as the needing file's directory.
void appendDirectories(const std::string& list, const std::string& origin,
                       std::vector<std::string>& into) {
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(start, end - start);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            std::string::size_type at;
            while ((at = dir.find(token)) != std::string::npos)
                dir.replace(at, std::strlen(token), origin);
        }
        if (!dir.empty())
            into.push_back(dir);
        start = end + 1;
    }
}

// The objects loaded in this process: their base names, and the directories they came from,
// which stand for the default directories of this platform.
struct ProcessScope {
    std::set<std::string> names;
    std::vector<std::string> directories;
};

ProcessScope processScope() {
    ProcessScope scope;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& into = *static_cast<ProcessScope*>(data);
            if (info->dlpi_name && info->dlpi_name[0] != '\0') {
                const std::string name = info->dlpi_name;
                into.names.insert(baseName(name));
                const std::string dir = directoryOf(name);
                if (std::find(into.directories.begin(), into.directories.end(), dir) ==
                    into.directories.end())
                    into.directories.push_back(dir);
            }
            return 0;
        },
        &scope);
    for (const char* dir : {"/lib", "/usr/lib"})
        scope.directories.emplace_back(dir);
    return scope;
}

// Where the dynamic linker would find `name`, needed by the library `neededBy`: its run path
// (DT_RPATH only without DT_RUNPATH), LD_LIBRARY_PATH, DT_RUNPATH, then the default
// directories. Empty when no readable library of this platform is there.
std::string findNeeded(const std::string& name, const std::string& neededBy,
                       const DynamicSymbols& of, const ProcessScope& process,
                       DynamicSymbols& found) {
    if (name.find('/') != std::string::npos) {
        found = readDynamicSymbols(name);
        return found.read ? name : std::string();
    }
    std::vector<std::string> dirs;
    const std::string origin = directoryOf(neededBy);
    if (of.runpath.empty())
        appendDirectories(of.rpath, origin, dirs);
    if (const char* path = std::getenv("LD_LIBRARY_PATH"))
        appendDirectories(path, origin, dirs);
    appendDirectories(of.runpath, origin, dirs);
    dirs.insert(dirs.end(), process.directories.begin(), process.directories.end());
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), R_OK) != 0)
            continue;
        found = readDynamicSymbols(candidate);
        if (found.read)
            return candidate;
    }
    return std::string();
}

} // namespace

DynamicSymbols readDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return DynamicSymbols();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uint64_t>(size) > MaxFileSize)
        return DynamicSymbols();
    in.seekg(0);
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!in.read(bytes.data(), size))
        return DynamicSymbols();
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != Native::Class || bytes[EI_DATA] != ELFDATA2LSB)
        return DynamicSymbols();
    return readImage<Native>(Image(std::move(bytes)));
}

namespace {

// Without a model of the opens: the libraries loaded in this process stand for the host's,
// then the file's needed libraries and theirs, and the files the load opens before it.
class ApproximateScope {
public:
    std::vector<std::string> unresolved(const std::string& path) {
        const DynamicSymbols symbols = readDynamicSymbols(path);
        std::vector<std::string> unresolved;
        for (const std::string& name : symbols.weakReferences)
            if (!earlierFiles_.count(name) && !::dlsym(RTLD_DEFAULT, name.c_str()))
                unresolved.push_back(name);

        // The needed libraries, and theirs, unless this process has them loaded already.
        std::deque<std::pair<std::string, DynamicSymbols>> pending{{path, symbols}};
        std::set<std::string> seen;
        while (!pending.empty() && !unresolved.empty() && seen.size() < MaxNeeded) {
            const std::pair<std::string, DynamicSymbols> library = pending.front();
            pending.pop_front();
            for (const std::string& name : library.second.needed) {
                if (process_.names.count(baseName(name)) || !seen.insert(name).second)
                    continue;
                DynamicSymbols found;
                const std::string at =
                    findNeeded(name, library.first, library.second, process_, found);
                if (at.empty())
                    continue;
                std::vector<std::string> still;
                for (const std::string& symbol : unresolved)
                    if (!found.defined.count(symbol))
                        still.push_back(symbol);
                unresolved.swap(still);
                pending.emplace_back(at, std::move(found));
            }
        }
        earlierFiles_.insert(symbols.defined.begin(), symbols.defined.end());
        return unresolved;
    }

private:
    ProcessScope process_ = processScope();
    std::set<std::string> earlierFiles_; // symbols the files opened so far define
};

} // namespace

void addWeakReferenceWarnings(Report& report) {
    ApproximateScope approximate;
    for (const Report::File& file : report.files) {
        if (file.outcome != Report::Outcome::Opened || !file.sameAs.empty())
            continue;
        std::vector<std::string> unresolved;
        if (report.resolve) {
            if (!file.hasOpen || file.open.failed())
                continue;
            unresolved = file.unresolvedWeak;
        } else {
            unresolved = approximate.unresolved(file.path);
        }
        if (unresolved.empty())
            continue;

        std::string names;
        for (const std::string& name : unresolved)
            names += (names.empty() ? "" : ", ") + name;
        report.warnings.push_back(
            {"unresolved-weak",
             "the file " + file.path + " carries " + std::to_string(unresolved.size()) +
                 (unresolved.size() == 1 ? " weak reference" : " weak references") +
                 " that no library in its scope defines (" + names +
                 "): at every open the dynamic linker looks each up in every library loaded "
                 "before it; build the plugin with PLUGINLOADER_PLUGIN or "
                 "PLUGINLOADER_HIDE_RUNTIME_HOOKS() (for the C runtime's __gmon_start__ and "
                 "_ITM_* references), or declare each one weak and hidden in the plugin and "
                 "reference it there"});
    }
}

} // namespace PluginInspect
