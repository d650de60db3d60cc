// The guard's screen of ELF headers. The dynamic linker checks that the headers fit in the file
// but trusts the loadable segments: one past the end of the file faults when touched, one
// larger than the reservation is mapped over whatever lies beyond it, and a segment that it
// reads from memory (the dynamic section, notes, TLS image) outside the image faults or reads
// a neighbour. Which of those crash depends on the address layout, so a scan cannot prove
// them harmless; the headers can prove them harmful.
#include <Orto/PluginLoader/GuardScreen.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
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
    explicit ReadOnlyFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    /// Reads up to `length` bytes at `offset`; the count read, or -1.
    long read(unsigned char* into, std::size_t length, std::uint64_t offset) const {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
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
    return Screen::Plausible;
}

} // namespace Impl
} // namespace Plugin
