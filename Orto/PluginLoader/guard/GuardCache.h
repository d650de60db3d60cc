// The guard's verdict cache: one file of verdicts keyed by each library file's identity, read
// whole, merged under a lock and replaced atomically (private to the library).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {

namespace System {
struct FileStatus;
}

/// What identifies one version of a file: any change to it changes one of these.
struct GuardKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;

    /// The key of the file whose status is `status`.
    static GuardKey of(const System::FileStatus& status);

    bool operator==(const GuardKey& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds &&
               ctimeSeconds == other.ctimeSeconds && ctimeNanoseconds == other.ctimeNanoseconds;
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

    /// The largest cache file read; a larger one is not used.
    static const std::size_t MaxBytes;

    /// Reads `file`. A missing, damaged or foreign file leaves the cache empty and returns
    /// false. So does a file that is not to be trusted, with `refused` saying why: a file or
    /// directory owned by another user than this one or root, or writable by group or others, a
    /// symbolic link, anything but a regular file, or a file larger than MaxBytes.
    bool load(const std::string& file, std::string& refused);
    const GuardEntry* find(const GuardKey& key) const;
    void put(const GuardKey& key, const GuardEntry& entry);
    /// Under an exclusive lock on the file's directory (created 0700 when missing), merges the
    /// verdicts the file holds now (other processes may have added some since load) with those
    /// put here, drops the entries whose file is gone or changed, and replaces the file
    /// atomically with a new one of mode 0600. False with `error` set when it cannot; a
    /// directory that is not to be trusted is never written.
    bool save(const std::string& file, std::string& error) const;
    /// Removes `file`, which must not be a directory. True when it is gone or there was none.
    static bool forget(const std::string& file, std::string& error);

    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> entries_;
    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> added_;
    /// Lines of other architectures or versions, verbatim, with what they are keyed by.
    struct Foreign {
        std::string line;
        GuardKey key;
        std::string path;
    };
    std::vector<Foreign> foreign_;

    bool loadFrom(int directory, const std::string& name, std::string& refused);
};

} // namespace Impl
} // namespace Plugin
