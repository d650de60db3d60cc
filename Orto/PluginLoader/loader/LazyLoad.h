// Lazy loading: which files of a plugin directory a group needs, told by their metadata notes,
// and the load that opens only those (private to the library and its tools).
#pragma once

#include "elf/ElfReader.h"
#include "guard/GuardCache.h"
#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {

/// What the notes of one admitted file say.
struct LazyFile {
    std::string path;
    /// False for a file without notes and for a damaged one: either may register anything.
    bool hasMetadata = false;
    /// The file carries the mark of a registration by name, which no note describes: it is
    /// always opened, as a file without notes is.
    bool registersByName = false;
    std::vector<ElfPluginRecord> plugins;
    /// The file's identity when it was read, where the metadata cache is in use.
    bool identified = false;
    GuardKey identity;
};

/// The files a lazy load of one key needs, grown from a group: the files that declare a plugin
/// of it, then every file declaring a provider of what a needed plugin requires or a plugin of
/// the same name as a needed one, and every file without metadata or with the mark of a
/// registration by name. Records of other keys count for nothing.
class PLUGINLOADER_EXPORT LazyClosure {
public:
    LazyClosure(const std::vector<LazyFile>& files, const std::string& key);

    /// The files declaring a plugin of `group`, and every file without metadata or marked.
    void needGroup(const std::string& group);
    /// The files declaring a plugin named `name`.
    void needName(const std::string& name);
    /// The files declaring a provider of any of the blank-separated features of `requires_`.
    void needFeatures(const std::string& requires_);
    /// Every file.
    void needAll();

    bool needed(std::size_t file) const { return needed_[file]; }
    /// The files declaring a plugin named `name`, in file order; null when none does.
    const std::vector<std::size_t>* filesNamed(const std::string& name) const;
    /// The files needed and not returned before, in file order.
    std::vector<std::size_t> take();

private:
    void need(std::size_t file);
    void needEach(const std::vector<std::size_t>* files);

    const std::vector<LazyFile>& files_;
    const std::string key_;
    std::unordered_map<std::string, std::vector<std::size_t>> byGroup_, byName_, byFeature_;
    std::vector<std::size_t> withoutMetadata_;
    std::vector<bool> needed_, taken_;
    std::vector<std::size_t> pending_;
};

/// What a key's loader remembers between its lazy loads: the plugins each file registered.
struct LazyMemory {
    std::unordered_map<std::string, std::vector<std::string>> namesOfFile;
};

/// True when loads of `loaderKey` are lazy: PLUGIN_LOADER_LAZY is "1", or setLazyLoading
/// turned the key on.
bool lazyLoadingFor(const std::string& loaderKey);

/// The open step of a lazy load of `loader`'s directory `dir`: admits every file as a load
/// does, opens those the group needs in scan order, and before any init checks that the full
/// load would sort, throwing its error when not; then rebuilds the loader's graph in the
/// full load's registration order, unsorted. `registered` lists the key's records in
/// registration order. With an empty group, or under guarded loading, it opens everything as
/// a plain load does, and rebuilds the graph all the same.
void loadLazily(SorterLoader& loader, LazyMemory& memory, const std::string& loaderKey,
                const std::vector<const SorterLoader::PluginInfo*>& registered,
                const std::string& dir, const std::string& pluginFiles,
                const std::string& pluginGroup);

/// The graph of the full load's verdict that made the last lazy load of `loaderKey` fail, as its
/// sort left it, for an explanation of the failure; null when that load did not fail so. Valid
/// until the key's next lazy load; loads of the key must not run meanwhile.
PLUGINLOADER_EXPORT const PluginGraph* lazyFailedVerdict(const std::string& loaderKey);

/// The reason a lazy load gives for a file it does not open.
PLUGINLOADER_EXPORT std::string deferredReason(const std::string& pluginGroup);

} // namespace Impl
} // namespace Plugin
