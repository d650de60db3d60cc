// The metadata notes of a lazy load's files, read with the ELF reader or from the metadata
// cache: one file of notes keyed by each library file's identity, as the guard's verdicts are
// (private to the library).
#pragma once

#include "guard/GuardCache.h"
#include "loader/LazyLoad.h"

#include <string>
#include <unordered_map>

namespace Plugin {
namespace Impl {

/// The cache file lazy loads use: PLUGIN_LOADER_METADATA_CACHE (empty: none), else
/// $XDG_CACHE_HOME/pluginloader/metadata.cache, else $HOME/.cache/pluginloader/metadata.cache,
/// else none. None under secure execution.
std::string metadataCachePath();

/// The notes of files, keyed by identity (device, inode, size, both times), for this
/// architecture and loader version.
class PLUGINLOADER_EXPORT MetadataCache {
public:
    /// The largest cache file read; a larger one is not used.
    static const std::size_t MaxBytes;

    /// Reads `file`. A missing, damaged or foreign file, or one not to be trusted (not a regular
    /// file, a symbolic link, owned by another user than this one or root, writable by group or
    /// others, in such a directory, or too large), leaves the cache empty and returns false;
    /// `refused` then says why, or is empty for a file that is only missing.
    bool load(const std::string& file, std::string& refused);
    const LazyFile* find(const GuardKey& key) const;
    void put(const GuardKey& key, const LazyFile& notes);
    bool changed() const { return !added_.empty(); }
    /// Replaces `file` atomically (a new file of mode 0600, its directory created 0700 when
    /// missing) with the entries read from it now merged with those put here. False with
    /// `error` set when it cannot; a directory not to be trusted is never written.
    bool save(const std::string& file, std::string& error) const;

private:
    std::unordered_map<GuardKey, LazyFile, GuardKeyHash> entries_;
    std::unordered_map<GuardKey, LazyFile, GuardKeyHash> added_;
};

/// Reads the notes of one load's files, through the cache when there is one; saves what it
/// learnt when it is finished.
class MetadataReader {
public:
    MetadataReader();
    ~MetadataReader();
    MetadataReader(const MetadataReader&) = delete;
    MetadataReader& operator=(const MetadataReader&) = delete;

    /// The notes of the file at `path`; a damaged or unreadable file has no metadata.
    LazyFile read(const std::string& path);

private:
    std::string file_;
    MetadataCache cache_;
};

} // namespace Impl
} // namespace Plugin
