// Lazy loading: the per-key switch, what a group needs, and the load that opens only that.
#include "loader/LazyLoad.h"
#include "support/Environment.h"

#include "admission/Admission.h"
#include "graph/GraphNodes.h"
#include "guard/Guard.h"
#include "loader/LazyVerdict.h"
#include "loader/MetadataCache.h"
#include "support/Observe.h"
#include "support/Trace.h"
#include "system/LinkerView.h"
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

namespace Plugin {

namespace {

std::mutex& lazyKeysMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::set<std::string>& lazyKeys() {
    static std::set<std::string>* keys = new std::set<std::string>;
    return *keys;
}

// Lets a load of a key nobody turned on skip the lock.
std::atomic<std::size_t> lazyKeyCount{0};

} // namespace

void setLazyLoading(const std::string& loaderKey, bool lazy) {
    std::lock_guard<std::mutex> lock(lazyKeysMutex());
    if (lazy)
        lazyKeys().insert(loaderKey);
    else
        lazyKeys().erase(loaderKey);
    lazyKeyCount.store(lazyKeys().size());
}

namespace Impl {

namespace {

std::mutex& failedVerdictsMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Never destroyed, as the loaders are not: a host may explain a failure at any time.
std::map<std::string, std::unique_ptr<PluginGraph>>& failedVerdicts() {
    static auto* verdicts = new std::map<std::string, std::unique_ptr<PluginGraph>>;
    return *verdicts;
}

void keepFailedVerdict(const std::string& loaderKey, std::unique_ptr<PluginGraph> verdict) {
    std::unique_ptr<PluginGraph> previous;
    std::lock_guard<std::mutex> lock(failedVerdictsMutex());
    std::unique_ptr<PluginGraph>& kept = failedVerdicts()[loaderKey];
    previous = std::move(kept);
    kept = std::move(verdict);
}

} // namespace

const PluginGraph* lazyFailedVerdict(const std::string& loaderKey) {
    std::lock_guard<std::mutex> lock(failedVerdictsMutex());
    const auto found = failedVerdicts().find(loaderKey);
    return found == failedVerdicts().end() ? nullptr : found->second.get();
}

bool lazyLoadingFor(const std::string& loaderKey) {
    const char* all = environmentValue("PLUGIN_LOADER_LAZY");
    if (all && std::strcmp(all, "1") == 0)
        return true;
    if (lazyKeyCount.load() == 0)
        return false;
    std::lock_guard<std::mutex> lock(lazyKeysMutex());
    return lazyKeys().count(loaderKey) != 0;
}

std::string deferredReason(const std::string& pluginGroup) {
    return "no plugin of group " + pluginGroup + " or provider of what it needs";
}

namespace {

// Calls `each` for every word of `text` separated by blanks and tabs, as the graph splits
// feature lists, without building a set.
template <typename Each> void forEachWord(const std::string& text, Each each) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = text.find_first_not_of(" \t", at);
        if (begin == std::string::npos)
            return;
        std::size_t end = text.find_first_of(" \t", begin);
        if (end == std::string::npos)
            end = text.size();
        each(text.substr(begin, end - begin));
        at = end;
    }
}

} // namespace

LazyClosure::LazyClosure(const std::vector<LazyFile>& files, const std::string& key)
    : files_(files), key_(key), needed_(files.size()), taken_(files.size()) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].hasMetadata || files[i].registersByName)
            withoutMetadata_.push_back(i);
        if (!files[i].hasMetadata)
            continue;
        for (const ElfPluginRecord& record : files[i].plugins) {
            if (record.key != key_)
                continue;
            byGroup_[record.group].push_back(i);
            byName_[record.name].push_back(i);
            forEachWord(record.provides,
                        [&](const std::string& feature) { byFeature_[feature].push_back(i); });
        }
    }
}

namespace {

const std::vector<std::size_t>*
lookup(const std::unordered_map<std::string, std::vector<std::size_t>>& map,
       const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

void LazyClosure::needEach(const std::vector<std::size_t>* files) {
    if (files)
        for (std::size_t file : *files)
            need(file);
}

void LazyClosure::need(std::size_t file) {
    if (needed_[file])
        return;
    needed_[file] = true;
    // A worklist, not recursion: a chain of thousands of providers must not exhaust the stack.
    std::vector<std::size_t> work{file};
    auto reach = [&](const std::vector<std::size_t>* files) {
        if (files)
            for (std::size_t other : *files)
                if (!needed_[other]) {
                    needed_[other] = true;
                    work.push_back(other);
                }
    };
    while (!work.empty()) {
        const std::size_t next = work.back();
        work.pop_back();
        for (const ElfPluginRecord& record : files_[next].plugins) {
            if (record.key != key_)
                continue;
            reach(lookup(byName_, record.name));
            forEachWord(record.requires_,
                        [&](const std::string& feature) { reach(lookup(byFeature_, feature)); });
        }
    }
}

void LazyClosure::needGroup(const std::string& group) {
    needEach(lookup(byGroup_, group));
    needEach(&withoutMetadata_);
}

const std::vector<std::size_t>* LazyClosure::filesNamed(const std::string& name) const {
    return lookup(byName_, name);
}

void LazyClosure::needName(const std::string& name) {
    needEach(lookup(byName_, name));
}

void LazyClosure::needFeatures(const std::string& requires_) {
    forEachWord(requires_,
                [&](const std::string& feature) { needEach(lookup(byFeature_, feature)); });
}

void LazyClosure::needAll() {
    for (std::size_t i = 0; i < files_.size(); ++i)
        need(i);
}

std::vector<std::size_t> LazyClosure::take() {
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (needed_[i] && !taken_[i]) {
            taken_[i] = true;
            taken.push_back(i);
        }
    return taken;
}

namespace {

class ArrivalsScope {
public:
    explicit ArrivalsScope(std::vector<ElfPluginRecord>& arrivals)
        : previous_(threadState().lazyArrivals) {
        threadState().lazyArrivals = &arrivals;
    }
    ~ArrivalsScope() { threadState().lazyArrivals = previous_; }
    ArrivalsScope(const ArrivalsScope&) = delete;
    ArrivalsScope& operator=(const ArrivalsScope&) = delete;

private:
    std::vector<ElfPluginRecord>* previous_;
};

std::vector<ElfPluginRecord> ofKey(const std::vector<ElfPluginRecord>& records,
                                   const std::string& key) {
    std::vector<ElfPluginRecord> kept;
    for (const ElfPluginRecord& record : records)
        if (record.key == key)
            kept.push_back(record);
    return kept;
}

std::string described(const ElfPluginRecord& record) {
    return record.name + " (group \"" + record.group + "\", provides \"" + record.provides +
           "\", requires \"" + record.requires_ + "\")";
}

// How what a file registered differs from what its notes declare; empty when it does not.
std::string difference(const std::vector<ElfPluginRecord>& arrived,
                       const std::vector<ElfPluginRecord>& declared) {
    for (std::size_t i = 0; i < arrived.size() || i < declared.size(); ++i) {
        if (i < arrived.size() && i < declared.size() && arrived[i] == declared[i])
            continue;
        if (i >= declared.size())
            return "registered plugin " + described(arrived[i]) +
                   ", which its notes do not declare";
        if (i >= arrived.size())
            return "declares plugin " + described(declared[i]) + ", which it did not register";
        return "registered plugin " + described(arrived[i]) + " where its notes declare " +
               described(declared[i]);
    }
    return std::string();
}

struct Entry {
    const std::string* name;
    const std::string* provides;
    const std::string* requires_;
};

// The key's plugins in the order a full load of this scan would register them: those registered
// from the scan's files and, with `deferred`, those the deferred files declare, in scan order,
// as one block where the first of them was registered; every other plugin where it was.
std::vector<Entry> fullLoadOrder(const SorterLoader& loader, const LazyMemory& memory,
                                 const std::string& key,
                                 const std::vector<const SorterLoader::PluginInfo*>& registered,
                                 const std::vector<LazyFile>& files,
                                 const std::vector<bool>* deferred) {
    std::vector<Entry> block;
    std::unordered_set<std::string> inBlock;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto names = memory.namesOfFile.find(files[i].path);
        if (names != memory.namesOfFile.end())
            for (const std::string& name : names->second) {
                const auto info = loader.pluginInfos_.find(name);
                if (info != loader.pluginInfos_.end() && inBlock.insert(name).second)
                    block.push_back(
                        {&info->second.name, &info->second.provides, &info->second.requires_});
            }
        if (!deferred || !(*deferred)[i])
            continue;
        // A full load would reject a second plugin of a name; the first one stands.
        for (const ElfPluginRecord& record : files[i].plugins)
            if (record.key == key && loader.pluginInfos_.count(record.name) == 0 &&
                inBlock.insert(record.name).second)
                block.push_back({&record.name, &record.provides, &record.requires_});
    }
    std::vector<Entry> order;
    order.reserve(registered.size() + block.size());
    bool placed = false;
    for (const SorterLoader::PluginInfo* info : registered) {
        if (inBlock.count(info->name) == 0) {
            order.push_back({&info->name, &info->provides, &info->requires_});
        } else if (!placed) {
            order.insert(order.end(), block.begin(), block.end());
            placed = true;
        }
    }
    if (!placed)
        order.insert(order.end(), block.begin(), block.end());
    return order;
}

// The deferred files whose failure to open would change the verdict on `order`, the full
// load's plugins as the notes tell them: those declaring a plugin of the key that provides a
// feature someone requires or another plugin provides too (a missing requirement, a clash, a
// cycle), that requires a feature nobody provides, or that shares its name with a plugin of
// another deferred file. Any other deferred plugin is a sink of the graph, and the sort orders
// the others as it would without it.
std::vector<std::size_t> verdictDependsOn(const std::vector<LazyFile>& files,
                                          const std::vector<bool>& deferred,
                                          const std::vector<Entry>& order, const std::string& key) {
    std::unordered_map<std::string, std::size_t> providers, names;
    std::unordered_set<std::string> required;
    std::vector<std::string> provided;
    for (const Entry& entry : order) {
        // A feature named twice in one list is provided once, as the sort reads it.
        provided.clear();
        forEachWord(*entry.provides,
                    [&](const std::string& feature) { provided.push_back(feature); });
        std::sort(provided.begin(), provided.end());
        provided.erase(std::unique(provided.begin(), provided.end()), provided.end());
        for (const std::string& feature : provided)
            ++providers[feature];
        forEachWord(*entry.requires_,
                    [&](const std::string& feature) { required.insert(feature); });
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (deferred[i])
            for (const ElfPluginRecord& record : files[i].plugins)
                if (record.key == key)
                    ++names[record.name];
    std::vector<std::size_t> depends;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!deferred[i])
            continue;
        bool matters = false;
        for (const ElfPluginRecord& record : files[i].plugins) {
            if (record.key != key)
                continue;
            matters = matters || names[record.name] > 1;
            forEachWord(record.provides, [&](const std::string& feature) {
                matters = matters || required.count(feature) != 0 || providers[feature] > 1;
            });
            forEachWord(record.requires_, [&](const std::string& feature) {
                matters = matters || providers.count(feature) == 0;
            });
        }
        if (matters)
            depends.push_back(i);
    }
    return depends;
}

// A 64-bit FNV-1a hash of the plugins in `order`, each text with its length, so that two
// different sequences of registrations have the same identity only by a collision.
std::uint64_t identityOf(const std::vector<Entry>& order) {
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](const std::string& text) {
        const std::uint64_t length = text.size();
        for (int i = 0; i < 8; ++i)
            hash = (hash ^ ((length >> (8 * i)) & 0xff)) * 1099511628211ull;
        for (char c : text)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    };
    for (const Entry& entry : order) {
        add(*entry.name);
        add(*entry.provides);
        add(*entry.requires_);
    }
    return hash;
}

// Makes the loader's graph hold its plugins anew, unsorted, in `order`.
void rebuildGraph(SorterLoader& loader, const std::vector<Entry>& order) {
    PluginGraph& graph = loader.pluginGraph_;
    clearGraph(graph);
    for (const Entry& entry : order)
        graph.newPlugin(*entry.name, *entry.provides, *entry.requires_);
}

// The opens of a lazy load, in the scan's order within each round.
class LazyOpener {
public:
    LazyOpener(SorterLoader& loader, LazyMemory& memory, const std::string& key,
               std::vector<LazyFile>& files, std::vector<std::string>& names, bool listMode)
        : loader_(loader), memory_(memory), key_(key), files_(files), names_(names),
          listMode_(listMode), closure_(files, key), opened_(files.size()) {}

    LazyClosure& closure() { return closure_; }
    /// In a load of a list, a file is opened only once no file before it would fail: the full
    /// load ends at the first that fails, and never opens the files after it.
    void checkEarlierWith(DeferredOpenCheck& check) { check_ = &check; }
    bool opened(std::size_t file) const { return opened_[file]; }

    /// Opens one needed file; in directory mode a failure becomes an event.
    void open(std::size_t file) {
        if (opened_[file])
            return;
        if (listMode_ && check_)
            for (std::size_t earlier = 0; earlier < file; ++earlier)
                if (!opened_[earlier] && check_->wouldFail(earlier))
                    open(earlier);
        opened_[file] = true;
        const LazyFile& lazy = files_[file];
        // The first registration of a name stands: a namesake that the scan meets earlier, and
        // that is found needed only now, is opened first.
        for (const ElfPluginRecord& record : lazy.plugins)
            if (const std::vector<std::size_t>* namesakes = closure_.filesNamed(record.name))
                for (std::size_t earlier : *namesakes)
                    if (earlier < file && !opened_[earlier] && record.key == key_)
                        open(earlier);
        std::vector<ElfPluginRecord> arrivals;
        const std::size_t before = nodeCount(loader_.pluginGraph_);
        try {
            ArrivalsScope scope(arrivals);
            loader_.openLibrary(lazy.path);
        } catch (const Exception& e) {
            if (listMode_)
                throw;
            Vorn::log(loadFailedEvent(), names_[file], e.what());
        }
        remember(lazy.path, before);
        // A library loaded before under any name registers nothing, in a full load too.
        if (arrivals.empty())
            return;
        const std::vector<ElfPluginRecord> arrived = ofKey(arrivals, key_);
        // What it registered may need other files: known only now for a file without notes,
        // and for one opened for another reason than the closure (a namesake, a provider that
        // was to fail).
        for (const ElfPluginRecord& record : arrived) {
            closure_.needName(record.name);
            closure_.needFeatures(record.requires_);
        }
        if (!lazy.hasMetadata || lazy.registersByName)
            return;
        if (everything_)
            return;
        const std::string differs = difference(arrived, ofKey(lazy.plugins, key_));
        if (differs.empty())
            return;
        PLUGIN_TRACE(1, "loadPlugins",
                     "Lazy load: " << lazy.path << " " << differs
                                   << "; opening every remaining file in scan order");
        everything_ = true;
        closure_.needAll();
    }

private:
    // The plugins the open added under the key: the graph's last nodes.
    void remember(const std::string& path, std::size_t before) {
        if (nodeCount(loader_.pluginGraph_) <= before)
            return;
        memory_.namesOfFile[path] = namesAfter(loader_.pluginGraph_, before);
    }

    SorterLoader& loader_;
    LazyMemory& memory_;
    const std::string& key_;
    std::vector<LazyFile>& files_;
    std::vector<std::string>& names_;
    bool listMode_;
    LazyClosure closure_;
    std::vector<bool> opened_;
    DeferredOpenCheck* check_ = nullptr;
    bool everything_ = false;
};

// A load of a list ends at the first file that fails to open: the first file before `before`
// that the lazy load has not opened and the model says would fail is opened, to end it so.
void openFirstFailingBefore(LazyOpener& opener, DeferredOpenCheck& check, std::size_t before) {
    for (std::size_t i = 0; i < before; ++i)
        if (!opener.opened(i) && check.wouldFail(i))
            opener.open(i);
}

// Opens every deferred file the full load's verdict depends on that the model says would not
// open, so that its failure, event and report entry are the full load's, until the verdict
// depends on no more such files. One that opens after all is a file opened as any other.
void openFailingDeferred(SorterLoader& loader, LazyMemory& memory, const std::string& key,
                         const std::vector<const SorterLoader::PluginInfo*>& registered,
                         const std::vector<LazyFile>& files, LazyOpener& opener,
                         DeferredOpenCheck& check) {
    for (bool openedAny = true; openedAny;) {
        openedAny = false;
        std::vector<bool> deferred(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            deferred[i] = !opener.opened(i);
        const std::vector<Entry> order =
            fullLoadOrder(loader, memory, key, registered, files, &deferred);
        for (std::size_t file : verdictDependsOn(files, deferred, order, key))
            if (check.wouldFail(file)) {
                opener.open(file);
                openedAny = true;
            }
        LazyClosure& closure = opener.closure();
        for (std::vector<std::size_t> more = closure.take(); !more.empty(); more = closure.take())
            for (std::size_t file : more)
                opener.open(file);
    }
}

} // namespace

void loadLazily(SorterLoader& loader, LazyMemory& memory, const std::string& loaderKey,
                const std::vector<const SorterLoader::PluginInfo*>& registered,
                const std::string& dir, const std::string& pluginFiles,
                const std::string& pluginGroup) {
    // Under guarded loading every file is screened and opened as the guard decides.
    if (pluginGroup.empty() || guardEnabled()) {
        loader.createGraphNodesForDirectory(dir, pluginFiles);
        rebuildGraph(loader, fullLoadOrder(loader, memory, loaderKey, registered, {}, nullptr));
        return;
    }

    keepFailedVerdict(loaderKey, nullptr);
    const bool listMode = !Orto::Tokenizer(pluginFiles, " \t").empty();
    AdmittingVisitor admitting(listMode);
    scanFiles(dir, pluginFiles, admitting);

    // The scope the full load's first open would bind in, before this load opens anything.
    std::vector<std::string> loaded = System::loadedObjects();
    using Step = AdmittingVisitor::Step;
    std::vector<LazyFile> files;
    std::vector<std::string> names;
    std::vector<std::size_t> fileOfStep(admitting.steps().size());
    // Saves what it learnt when the load leaves here, whichever way.
    MetadataReader reader;
    for (std::size_t s = 0; s < admitting.steps().size(); ++s) {
        const Step& step = admitting.steps()[s];
        if (step.kind != Step::Kind::Admitted)
            continue;
        fileOfStep[s] = files.size();
        files.push_back(reader.read(step.text));
        names.push_back(step.name);
    }

    DeferredOpenCheck check(files, std::move(loaded), reader);
    LazyOpener opener(loader, memory, loaderKey, files, names, listMode);
    opener.checkEarlierWith(check);
    LazyClosure& closure = opener.closure();
    closure.needGroup(pluginGroup);
    // What earlier loads registered still counts: its providers and namesakes come too.
    for (const SorterLoader::PluginInfo* info : registered) {
        closure.needName(info->name);
        closure.needFeatures(info->requires_);
    }

    // The first round follows the scan, with its events and its end at a failing listed file;
    // a file found to be needed by an open before it is reached is opened in its turn.
    std::string listFailure;
    std::size_t filesBeforeFailure = 0;
    for (std::size_t s = 0; s < admitting.steps().size(); ++s) {
        const Step& step = admitting.steps()[s];
        switch (step.kind) {
        case Step::Kind::ReadFailed:
            Vorn::log(loadFailedEvent(), step.name, " readdir_r failed ");
            break;
        case Step::Kind::Failed:
            if (listMode) {
                listFailure = step.text;
                filesBeforeFailure = files.size();
                for (std::size_t later = s; later < admitting.steps().size(); ++later)
                    if (admitting.steps()[later].kind == Step::Kind::Admitted) {
                        filesBeforeFailure = fileOfStep[later];
                        break;
                    }
            } else {
                Vorn::log(loadFailedEvent(), step.name, step.text);
            }
            break;
        case Step::Kind::Admitted:
            // A full load of a list opens nothing after a file it could not admit.
            if (closure.needed(fileOfStep[s]) && listFailure.empty())
                opener.open(fileOfStep[s]);
            break;
        }
    }
    // Then what opens found needed behind them, in scan order, until nothing more is.
    const std::size_t openable = listFailure.empty() ? files.size() : filesBeforeFailure;
    for (std::vector<std::size_t> more = closure.take(); !more.empty(); more = closure.take())
        for (std::size_t file : more)
            if (file < openable)
                opener.open(file);
    if (listMode) {
        openFirstFailingBefore(opener, check, openable);
        if (!listFailure.empty())
            throw Exception(listFailure);
    } else {
        openFailingDeferred(loader, memory, loaderKey, registered, files, opener, check);
    }

    std::vector<bool> deferred(files.size());
    bool anyDeferred = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (opener.opened(i))
            continue;
        deferred[i] = anyDeferred = true;
        notify([&](LoadObserver& observer) {
            FileDecision decision;
            decision.path = files[i].path;
            decision.outcome = FileDecision::Outcome::Deferred;
            decision.reason = deferredReason(pluginGroup);
            observer.fileDecided(decision);
        });
    }

    if (anyDeferred) {
        // The full load's verdict, before any init: so a set a full load refuses is never
        // partly initialised by a lazy one.
        const std::vector<Entry> order =
            fullLoadOrder(loader, memory, loaderKey, registered, files, &deferred);
        // A set that sorted before, text for text and in the same order, sorts again.
        const std::uint64_t identity = identityOf(order);
        if (!reader.soundBefore(identity)) {
            std::unique_ptr<PluginGraph> verdict(new PluginGraph);
            for (const Entry& entry : order)
                verdict->newPlugin(*entry.name, *entry.provides, *entry.requires_);
            try {
                verdict->topoSort();
            } catch (const Exception& e) {
                notify([&](LoadObserver& observer) { observer.sortFinished(*verdict, e.what()); });
                keepFailedVerdict(loaderKey, std::move(verdict));
                throw;
            }
            reader.rememberSound(identity);
        }
    }
    rebuildGraph(loader, fullLoadOrder(loader, memory, loaderKey, registered, files, nullptr));
}

} // namespace Impl
} // namespace Plugin
