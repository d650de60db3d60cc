// The full load's opens of deferred files, as the model of the dynamic linker predicts them,
// and the keys under which the metadata cache keeps its verdicts.
#include "loader/LazyVerdict.h"

#include "elf/DynamicSymbols.h"
#include "elf/LinkerModel.h"
#include "loader/MetadataCache.h"
#include "support/Environment.h"
#include "system/LinkerView.h"
#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>

namespace Plugin {
namespace Impl {

namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
#endif

/// A running 64-bit FNV-1a hash; every text goes in with its length, so that two different
/// sequences of parts differ but by a collision.
class Hasher {
public:
    void add(const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
            hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
    }
    void add(std::uint64_t value) { add(&value, sizeof value); }
    void add(const std::string& text) {
        add(text.size());
        add(text.data(), text.size());
    }
    void add(const GuardKey& key) {
        for (std::uint64_t field : {key.device, key.inode, static_cast<std::uint64_t>(key.size),
                                    static_cast<std::uint64_t>(key.mtimeSeconds),
                                    static_cast<std::uint64_t>(key.mtimeNanoseconds),
                                    static_cast<std::uint64_t>(key.ctimeSeconds),
                                    static_cast<std::uint64_t>(key.ctimeNanoseconds)})
            add(field);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 14695981039346656037ull;
};

// Adds a file's identity, or a word for its absence; false when it cannot be told.
bool addFile(Hasher& hasher, const std::string& path) {
    System::FileStatus status;
    if (System::statFile(path, status)) {
        hasher.add(std::uint64_t{1});
        hasher.add(GuardKey::of(status));
        return true;
    }
    hasher.add(std::uint64_t{0});
    return errno == ENOENT;
}

void addVariable(Hasher& hasher, const char* name) {
    const char* value = environmentValue(name);
    hasher.add(std::uint64_t{value != nullptr});
    hasher.add(std::string(value ? value : ""));
}

// The parts of a verdict that every file of the load shares: the program and the objects it
// had loaded, the linker's cache, and what the model reads of the process and its variables.
// False when one of the objects cannot be identified.
bool environmentKey(const std::vector<std::string>& loaded, Hasher& hasher) {
    hasher.add(std::string("pluginloader-open-verdict 1"));
    hasher.add(std::uint64_t{loaded.size()});
    // An object without a file (the vDSO) counts by its name, as the model sees it.
    for (const std::string& object : loaded) {
        hasher.add(object);
        if (!addFile(hasher, object))
            return false;
    }
    if (!addFile(hasher, "/etc/ld.so.cache"))
        return false;
    addVariable(hasher, "LD_LIBRARY_PATH");
    addVariable(hasher, "GLIBC_TUNABLES");
    hasher.add(std::uint64_t{System::secureExecution()});
    hasher.add(System::auxPlatform());
    hasher.add(System::currentDirectory());
    return true;
}

template <typename T>
bool readAt(const unsigned char* data, std::size_t size, std::uint64_t at, T& out) {
    if (at > size || sizeof(T) > size - at)
        return false;
    std::memcpy(&out, data + at, sizeof(T));
    return true;
}

} // namespace

bool dynamicNames(const unsigned char* data, std::size_t size, std::string& soname,
                  std::vector<std::string>& needed) {
    Ehdr header;
    if (!readAt(data, size, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] !=
            (sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(Phdr))
        return false;
    std::vector<Phdr> loads;
    Phdr dynamic{};
    bool haveDynamic = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        if (!readAt(data, size, header.e_phoff + i * sizeof segment, segment))
            return false;
        if (segment.p_type == PT_LOAD)
            loads.push_back(segment);
        else if (segment.p_type == PT_DYNAMIC) {
            dynamic = segment;
            haveDynamic = true;
        }
    }
    if (!haveDynamic)
        return false;
    std::uint64_t strtab = 0, strsz = 0;
    std::vector<std::uint64_t> neededAt;
    bool haveSoname = false;
    std::uint64_t sonameAt = 0;
    for (std::uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(Dyn)) {
        Dyn entry;
        if (!readAt(data, size, at, entry))
            return false;
        if (entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_STRTAB)
            strtab = entry.d_un.d_ptr;
        else if (entry.d_tag == DT_STRSZ)
            strsz = entry.d_un.d_val;
        else if (entry.d_tag == DT_NEEDED)
            neededAt.push_back(entry.d_un.d_val);
        else if (entry.d_tag == DT_SONAME) {
            haveSoname = true;
            sonameAt = entry.d_un.d_val;
        }
    }
    // The string table's address, as a file offset.
    std::uint64_t strings = 0;
    bool found = false;
    for (const Phdr& load : loads)
        if (strtab >= load.p_vaddr && strtab - load.p_vaddr < load.p_filesz) {
            strings = load.p_offset + (strtab - load.p_vaddr);
            found = true;
            break;
        }
    if (!found || strings > size || strsz > size - strings)
        return false;
    const auto text = [&](std::uint64_t offset, std::string& out) {
        if (offset >= strsz)
            return false;
        const char* begin = reinterpret_cast<const char*>(data + strings + offset);
        const void* end = std::memchr(begin, 0, static_cast<std::size_t>(strsz - offset));
        if (!end)
            return false;
        out.assign(begin, static_cast<const char*>(end));
        return true;
    };
    soname.clear();
    needed.clear();
    if (haveSoname && !text(sonameAt, soname))
        return false;
    for (std::uint64_t offset : neededAt) {
        needed.emplace_back();
        if (!text(offset, needed.back()))
            return false;
    }
    return true;
}

DeferredOpenCheck::DeferredOpenCheck(const std::vector<LazyFile>& files,
                                     std::vector<std::string> loaded, MetadataReader& reader)
    : files_(files), loaded_(std::move(loaded)), reader_(reader), verdicts_(files.size()),
      keys_(files.size()), keyed_(files.size()) {}

DeferredOpenCheck::~DeferredOpenCheck() = default;

void DeferredOpenCheck::identify() {
    identified_ = true;
    Hasher chain;
    if (!reader_.cached() || !environmentKey(loaded_, chain))
        return;
    // A verdict depends on the file and on every file opened before it, in order.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i].identified)
            return;
        chain.add(files_[i].path);
        chain.add(files_[i].identity);
        keys_[i] = chain.value();
        keyed_[i] = true;
    }
}

bool DeferredOpenCheck::neededAreLoaded(const std::string& path) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string soname;
    std::vector<std::string> needed;
    if (model_->bytesOf(path, data, size)) {
        if (!dynamicNames(data, size, soname, needed))
            return false;
    } else {
        // A file that did not open: read apart, as only failures are.
        const DynamicSymbols symbols = readDynamicSymbols(path);
        if (!symbols.read)
            return false;
        needed = symbols.needed;
    }
    if (!loadedNamesRead_) {
        loadedNamesRead_ = true;
        for (const std::string& object : loaded_) {
            std::vector<std::string> ignored;
            if (model_->bytesOf(object, data, size) && dynamicNames(data, size, soname, ignored) &&
                !soname.empty())
                loadedNames_.push_back(soname);
        }
        std::sort(loadedNames_.begin(), loadedNames_.end());
    }
    for (const std::string& name : needed)
        if (!std::binary_search(loadedNames_.begin(), loadedNames_.end(), name))
            return false;
    return true;
}

void DeferredOpenCheck::advanceModel(std::size_t through) {
    if (!model_) {
        LinkerModel::Options options = LinkerModel::forThisProcess();
        options.loaded = loaded_;
        model_.reset(new LinkerModel(options));
    }
    for (; modelled_ <= through; ++modelled_) {
        const std::string& path = files_[modelled_].path;
        const bool fails = model_->open(path).failed();
        verdicts_[modelled_] = fails ? 2 : 1;
        // Past a file that needs a library the process had not loaded, verdicts depend on the
        // directories searched and the libraries found there, which no key here covers.
        if (keepable_ && !neededAreLoaded(path))
            keepable_ = false;
        if (keyed_[modelled_] && (keepable_ || fails))
            reader_.rememberVerdict(keys_[modelled_], fails);
    }
}

bool DeferredOpenCheck::wouldFail(std::size_t file) {
    if (verdicts_[file] == 0) {
        if (!identified_)
            identify();
        bool fails = false;
        if (keyed_[file] && reader_.verdict(keys_[file], fails))
            verdicts_[file] = fails ? 2 : 1;
        else
            advanceModel(file);
    }
    return verdicts_[file] == 2;
}

} // namespace Impl
} // namespace Plugin
