// The dynamic linker's cache of libraries, /etc/ld.so.cache, as the model of the linker reads
// it: once, on the first search that reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

struct CacheBytes;

class LinkerCache {
    /// One entry of the cache.
    struct Entry {
        std::uint32_t flags = 0;
        std::string key, value;
        std::uint64_t hwcap = 0;
    };

    std::string path_;
    bool read_ = false;
    std::vector<Entry> entries_;
    std::vector<std::string> hwcapNames_;

public:
    explicit LinkerCache(std::string path = "/etc/ld.so.cache") : path_(std::move(path)) {}

    /// The cache's file for `name`: the best glibc-hwcaps entry among `supported` (the
    /// subdirectories this processor supports, best first), else the first plain one; empty
    /// when the cache has none or cannot be read.
    std::string lookup(const std::string& name, const std::vector<std::string>& supported);

private:
    void read();
    void readOld(const CacheBytes& bytes, std::uint32_t count, std::size_t entriesEnd);
    void readNew(const CacheBytes& bytes, std::size_t newAt);
};

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
