// The guard's verdict cache: one file of verdicts keyed by each library file's identity, read
// whole and replaced atomically (private to the library).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {

/// What identifies one version of a file: any change to it changes one of these.
struct GuardKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeNanoseconds = 0;

    bool operator==(const GuardKey& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeNanoseconds == other.mtimeNanoseconds &&
               ctimeNanoseconds == other.ctimeNanoseconds;
    }
};

struct GuardKeyHash {
    std::size_t operator()(const GuardKey& key) const;
};

/// One remembered verdict.
struct GuardEntry {
    enum class Verdict { Proven, Refused, Blamed };
    Verdict verdict = Verdict::Proven;
    /// The blame, or the dynamic linker's text of a clean refusal.
    std::string reason;
    /// The path it was last seen under, for people reading the file.
    std::string path;
};

/// The verdicts of this architecture and loader version, plus the other entries of the file,
/// which are kept as they are so that 32-bit and 64-bit hosts can share one file.
class GuardCache {
public:
    /// The architecture and loader version this build keys its entries with.
    static const char* const Architecture;
    static const char* const LoaderVersion;

    /// Reads `file`. A missing, unreadable, damaged or foreign file leaves the cache empty and
    /// returns false; nothing in it is trusted.
    bool load(const std::string& file);
    const GuardEntry* find(const GuardKey& key) const;
    void put(const GuardKey& key, const GuardEntry& entry);
    /// Replaces `file` atomically with the verdicts read from it now (another process may have
    /// added some since load) merged with those put here; creates its directory. False with
    /// `error` set when it cannot.
    bool save(const std::string& file, std::string& error) const;

    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> entries_;
    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> added_;
    /// Lines of other architectures or versions, verbatim.
    std::vector<std::string> foreign_;
};

} // namespace Impl
} // namespace Plugin
