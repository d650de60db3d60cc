// A lazy load's deferral of files, from their notes, as the prediction of a lazy load needs it.
#include "LazyDeferral.h"

#include <tokenizer/Tokenizer.h>

#include <set>
#include <unordered_map>

namespace PluginInspect {

namespace {

/// Whether the full load's verdict depends on a deferred file, as a lazy load decides it before
/// it opens one that would not open: a plugin of the key in it provides what a plugin of
/// `plugins` requires or another provides too, requires what none provides, or shares its name
/// with another deferred one.
bool verdictNeeds(const std::vector<Plugin::Impl::ElfPluginRecord>& file,
                  const std::vector<const Plugin::Impl::ElfPluginRecord*>& plugins,
                  const std::vector<const Plugin::Impl::ElfPluginRecord*>& deferred,
                  const std::string& key) {
    std::unordered_map<std::string, std::size_t> providers, names;
    std::set<std::string> required;
    for (const Plugin::Impl::ElfPluginRecord* plugin : plugins) {
        for (const std::string& feature : Orto::Tokenizer(plugin->provides))
            ++providers[feature];
        for (const std::string& feature : Orto::Tokenizer(plugin->requires_))
            required.insert(feature);
    }
    for (const Plugin::Impl::ElfPluginRecord* plugin : deferred)
        ++names[plugin->name];
    for (const Plugin::Impl::ElfPluginRecord& record : file) {
        if (record.key != key)
            continue;
        if (names[record.name] > 1)
            return true;
        for (const std::string& feature : Orto::Tokenizer(record.provides))
            if (required.count(feature) || providers[feature] > 1)
                return true;
        for (const std::string& feature : Orto::Tokenizer(record.requires_))
            if (!providers.count(feature))
                return true;
    }
    return false;
}

} // namespace

std::vector<bool> lazilyDeferred(const std::vector<Plugin::Impl::LazyFile>& files,
                                 const std::vector<bool>& failing, const std::string& key,
                                 const std::string& group) {
    Plugin::Impl::LazyClosure closure(files, key);
    closure.needGroup(group);
    std::vector<bool> deferred(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        deferred[i] = !closure.needed(i);
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<const Plugin::Impl::ElfPluginRecord*> plugins, deferredPlugins;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!failing[i] || deferred[i])
                for (const Plugin::Impl::ElfPluginRecord& record : files[i].plugins)
                    if (record.key == key) {
                        plugins.push_back(&record);
                        if (deferred[i])
                            deferredPlugins.push_back(&record);
                    }
        for (std::size_t i = 0; i < files.size(); ++i)
            if (failing[i] && deferred[i] &&
                verdictNeeds(files[i].plugins, plugins, deferredPlugins, key)) {
                deferred[i] = false;
                changed = true;
            }
    }
    return deferred;
}

} // namespace PluginInspect
