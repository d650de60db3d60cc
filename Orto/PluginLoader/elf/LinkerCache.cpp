// Reading /etc/ld.so.cache, in either format glibc writes, and a lookup in it as the dynamic
// linker's _dl_load_cache_lookup makes it.
#include "elf/LinkerCache.h"
#include "elf/LoadedObject.h"

#include "system/LinkerView.h"

#include <cstring>
#include <utility>

namespace Plugin {
namespace Impl {
namespace Rtld {

/// The bytes of the cache file; a word or a text that lies outside them reads as zero or empty.
struct CacheBytes {
    // Borrowed from the mapping, which read() releases when it returns. The texts are therefore
    // copied into strings.
    const unsigned char* data;
    std::size_t size;

    std::uint32_t u32(std::size_t at) const {
        std::uint32_t value = 0;
        // Written as a subtraction so that a large offset cannot wrap. At 7 in a file of 10 bytes
        // only 3 are left, and the word reads as 0. memcpy is used because the offset need not be
        // aligned.
        if (at <= size && size - at >= 4)
            std::memcpy(&value, data + at, 4);
        return value;
    }
    std::string text(std::size_t base, std::uint32_t offset) const {
        const std::size_t at = base + offset;
        if (at >= size)
            return std::string();
        // The NUL must lie inside the file too; a text that runs to the end without one reads as
        // empty.
        const void* end = std::memchr(data + at, 0, size - at);
        if (!end)
            return std::string();
        return std::string(reinterpret_cast<const char*>(data + at),
                           static_cast<const unsigned char*>(end) - (data + at));
    }
};

namespace {

// Compared without its NUL, 11 bytes, as the new one is with 20.
const char OldMagic[] = "ld.so-1.7.0";
const char NewMagic[] = "glibc-ld.so.cache1.1";

} // namespace

// The old "ld.so-1.7.0" format, with or without the new one after it, and the new
// "glibc-ld.so.cache1.1" one alone.
void LinkerCache::read() {
    // Set before anything can fail, so a cache that is missing or malformed is not opened again
    // and later lookups find no entries.
    read_ = true;
    // Released on every way out, memory running out while the entries are read included.
    struct Mapped {
        System::MappedFile file;
        ~Mapped() { System::unmapFile(file); }
    } mapped;
    System::MappedFile& file = mapped.file;
    if (!System::mapFile(path_, file) || !file.data)
        return;
    const CacheBytes bytes{file.data, file.size};
    std::size_t newAt = std::string::npos;
    if (bytes.size >= 16 && std::memcmp(bytes.data, OldMagic, sizeof OldMagic - 1) == 0) {
        const std::uint32_t count = bytes.u32(12);
        // Entries of 12 bytes follow a header of 16: 101 of them end at 1228. The count is also
        // checked against size / 12, so that the product cannot wrap where size_t has 32 bits.
        const std::size_t entriesEnd = 16 + std::size_t{count} * 12;
        if (count < bytes.size / 12 && entriesEnd <= bytes.size) {
            // The new format starts at the next multiple of 8, so 1228 becomes 1232. When it is
            // there, the old entries are not read at all.
            const std::size_t aligned = (entriesEnd + 7) & ~std::size_t{7};
            if (aligned + 20 <= bytes.size && std::memcmp(bytes.data + aligned, NewMagic, 20) == 0)
                newAt = aligned;
            else
                readOld(bytes, count, entriesEnd);
        }
    } else if (bytes.size >= 48 && std::memcmp(bytes.data, NewMagic, 20) == 0) {
        newAt = 0;
    }
    if (newAt != std::string::npos && newAt + 48 <= bytes.size)
        readNew(bytes, newAt);
}

// Text offsets count from the end of the entries. The hwcap of each entry stays 0, so lookup
// treats them all as plain.
void LinkerCache::readOld(const CacheBytes& bytes, std::uint32_t count, std::size_t entriesEnd) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 16 + std::size_t{i} * 12;
        Entry entry;
        entry.flags = bytes.u32(at);
        entry.key = bytes.text(entriesEnd, bytes.u32(at + 4));
        entry.value = bytes.text(entriesEnd, bytes.u32(at + 8));
        entries_.push_back(std::move(entry));
    }
}

// Offsets count from the start of the new header, which is not the start of the file when the old
// format comes first.
void LinkerCache::readNew(const CacheBytes& bytes, std::size_t newAt) {
    const std::uint32_t count = bytes.u32(newAt + 20);
    const std::uint32_t extension = bytes.u32(newAt + 32);
    // A count that does not fit skips the entries only; the extensions below are still looked at.
    if (count < bytes.size / 24 && newAt + 48 + std::size_t{count} * 24 <= bytes.size) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = newAt + 48 + std::size_t{i} * 24;
            Entry entry;
            entry.flags = bytes.u32(at);
            entry.key = bytes.text(newAt, bytes.u32(at + 4));
            entry.value = bytes.text(newAt, bytes.u32(at + 8));
            entry.hwcap = bytes.u32(at + 16) | std::uint64_t{bytes.u32(at + 20)} << 32;
            entries_.push_back(std::move(entry));
        }
    }
    // The extensions: a section of glibc-hwcaps subdirectory names (tag 1).
    const std::size_t ext = newAt + extension;
    // An offset of 0 means that there are no extensions. The entries already read stay usable
    // either way.
    if (extension == 0 || ext + 8 > bytes.size || bytes.u32(ext) != 0xeaa42174u)
        return;
    const std::uint32_t sections = bytes.u32(ext + 4);
    // The bounds of 64 sections and 4096 bytes, or 1024 names, in each keep a damaged size from
    // running on.
    for (std::uint32_t s = 0; s < sections && s < 64; ++s) {
        const std::size_t sec = ext + 8 + std::size_t{s} * 16;
        if (bytes.u32(sec) != 1)
            continue;
        const std::uint32_t offset = bytes.u32(sec + 8);
        const std::uint32_t size = bytes.u32(sec + 12);
        // Entries refer to a name by its position, so an unreadable one is stored as an empty text
        // and not skipped, which would shift those after it.
        for (std::uint32_t n = 0; n + 4 <= size && n < 4096; n += 4)
            hwcapNames_.push_back(bytes.text(newAt, bytes.u32(newAt + offset + n)));
    }
}

std::string LinkerCache::lookup(const std::string& name,
                                const std::vector<std::string>& supported) {
    if (!read_)
        read();
    std::string best;
    // A lower rank is better. With two supported subdirectories, 3 means nothing yet, 2 a plain
    // entry, and 1 and 0 the subdirectories, best last.
    std::size_t bestRank = supported.size() + 1;
    for (const Entry& entry : entries_) {
        if (entry.key != name || (entry.flags & 0xffff) != CacheArchFlags)
            continue;
        // Bit 62 marks a glibc-hwcaps entry, whose low 32 bits are an index into hwcapNames_.
        if (entry.hwcap & (std::uint64_t{1} << 62)) {
            const std::uint32_t index = static_cast<std::uint32_t>(entry.hwcap);
            if (index >= hwcapNames_.size())
                continue;
            const std::string sub = "glibc-hwcaps/" + hwcapNames_[index] + "/";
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

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
