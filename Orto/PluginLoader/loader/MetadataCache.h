// The metadata notes of a lazy load's files, read with the ELF reader or from the metadata
// cache: one file of notes keyed by each library file's identity, as the guard's verdicts are
// (private to the library).
#pragma once

#include "guard/GuardCache.h"
#include "loader/LazyLoad.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Plugin {
namespace Impl {

/// The cache file lazy loads use: PLUGIN_LOADER_METADATA_CACHE (empty: none), else
/// $XDG_CACHE_HOME/pluginloader/metadata.cache, else $HOME/.cache/pluginloader/metadata.cache,
/// else none. None under secure execution.
std::string metadataCachePath();

/// The notes of files, keyed by identity (device, inode, size, both times), for this
/// architecture and loader version.
class MetadataCache {
public:
    /// The largest cache file read; a larger one is not used.
    static const std::size_t MaxBytes;
    /// Verdicts kept beyond four per file entry only when this host used or learnt them.
    static constexpr std::size_t MaxVerdicts = 1u << 16;

    /// Reads `file`. A missing, damaged or foreign file, or one not to be trusted (not a regular
    /// file, a symbolic link, owned by another user than this one or root, writable by group or
    /// others, in such a directory, or too large), leaves the cache empty and returns false;
    /// `refused` then says why, or is empty for a file that is only missing.
    PLUGINLOADER_EXPORT bool load(const std::string& file, std::string& refused);
    PLUGINLOADER_EXPORT const LazyFile* find(const GuardKey& key) const;
    /// Moves the entry of `key` into `notes` and forgets it here; false when there is none.
    bool take(const GuardKey& key, LazyFile& notes);
    PLUGINLOADER_EXPORT void put(const GuardKey& key, const LazyFile& notes);
    /// Whether a full load's verdict on a plugin set of this identity was a successful sort.
    bool soundBefore(std::uint64_t identity) const { return sound_.count(identity) != 0; }
    void rememberSound(std::uint64_t identity);
    /// The model of the dynamic linker's verdict on opening a file, by the identity of the file
    /// with everything the verdict depends on (LazyVerdict.h); false when none is held.
    PLUGINLOADER_EXPORT bool verdict(std::uint64_t identity, bool& fails) const;
    PLUGINLOADER_EXPORT void rememberVerdict(std::uint64_t identity, bool fails);
    bool changed() const {
        return !added_.empty() || !addedSound_.empty() || !addedVerdicts_.empty();
    }
    /// Replaces `file` atomically (a new file of mode 0600, its directory created 0700 when
    /// missing) with the entries read from it now merged with those put here. False with
    /// `error` set when it cannot; a directory not to be trusted is never written.
    PLUGINLOADER_EXPORT bool save(const std::string& file, std::string& error) const;

private:
    std::unordered_map<GuardKey, LazyFile, GuardKeyHash> entries_;
    std::unordered_map<GuardKey, LazyFile, GuardKeyHash> added_;
    std::unordered_set<std::uint64_t> sound_, addedSound_;
    std::unordered_map<std::uint64_t, bool> verdicts_, addedVerdicts_;
    mutable std::unordered_set<std::uint64_t> usedVerdicts_;
};

/// Reads the notes of one load's files, through the cache when there is one; saves what it
/// learnt when it is finished.
class PLUGINLOADER_EXPORT MetadataReader {
public:
    MetadataReader();
    ~MetadataReader();
    MetadataReader(const MetadataReader&) = delete;
    MetadataReader& operator=(const MetadataReader&) = delete;

    /// The notes of the file at `path`; a damaged or unreadable file has no metadata.
    LazyFile read(const std::string& path);
    /// Whether a plugin set of this identity sorted before, and remembering that it did.
    bool soundBefore(std::uint64_t identity) const {
        return !file_.empty() && cache_.soundBefore(identity);
    }
    void rememberSound(std::uint64_t identity) {
        if (!file_.empty())
            cache_.rememberSound(identity);
    }
    /// Whether there is a cache to hold verdicts on opens.
    bool cached() const { return !file_.empty(); }
    bool verdict(std::uint64_t identity, bool& fails) const {
        return !file_.empty() && cache_.verdict(identity, fails);
    }
    void rememberVerdict(std::uint64_t identity, bool fails) {
        if (!file_.empty())
            cache_.rememberVerdict(identity, fails);
    }

private:
    std::string file_;
    MetadataCache cache_;
};

} // namespace Impl
} // namespace Plugin
