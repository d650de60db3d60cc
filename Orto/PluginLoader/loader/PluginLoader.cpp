// The loader's static objects, the front door, the per-key registry, plugin registration and
// the load driver.
#include "graph/GraphNodes.h"
#include "guard/Guard.h"
#include "loader/LazyLoad.h"
#include "report/RecorderDoor.h"
#include "support/Observe.h"
#include "support/TextArena.h"
#include "support/Trace.h"
#include "system/System.h"
#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

namespace Plugin {

Exception::Exception(const std::string& message) : message_(message) {}
Exception::~Exception() = default;
const char* Exception::what() const noexcept {
    return message_.c_str();
}

LoaderInitCaller::~LoaderInitCaller() = default;

LoadObserver::~LoadObserver() = default;
void LoadObserver::loadStarted(const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&) {}
void LoadObserver::directoryTried(const std::string&, bool) {}
void LoadObserver::directoryChosen(const std::string&) {}
void LoadObserver::listNotRead(const std::string&, const std::string&) {}
void LoadObserver::fileDecided(const FileDecision&) {}
void LoadObserver::pluginRegistered(const RegistrationRecord&) {}
void LoadObserver::sortFinished(const PluginGraph&, const std::string&) {}
void LoadObserver::initSkipped(const std::string&, const std::string&) {}
void LoadObserver::initStarted(const std::string&) {}
void LoadObserver::initFinished(const std::string&, double) {}
void LoadObserver::initThrew(const std::string&, const std::string&, double) {}
void LoadObserver::loadFinished(const std::string&) {}

LoadObserver* setLoadObserver(LoadObserver* observer) {
    Impl::ThreadState& thread = Impl::threadState();
    LoadObserver* previous = thread.observer;
    thread.observer = observer;
    // Only the recorder itself is told directly: a class derived from it may override what
    // it is told.
    thread.recorder = observer && typeid(*observer) == typeid(LoadRecorder)
                          ? static_cast<LoadRecorder*>(observer)
                          : nullptr;
    return previous;
}

LoadObserver* loadObserver() {
    return Impl::threadState().observer;
}

namespace Impl {

namespace {

// Built before jsonPluginFileParser_ below, destroyed after it: both live in this unit.
Vorn::LogHandle loadFailedEvent_(
    "SYS_PLUGIN_LOAD_FAILED", 3, "Unable to load plugin %s, %s",
    "A plugin could not be loaded. The functionality provided by the plugin is not available. "
    "Please check the plugin and restart the agent if necessary.",
    Vorn::CallSupportIfPersists ? Vorn::CallSupportIfPersists : "", 0.0, 1.0, 0);

} // namespace

Vorn::LogHandle& loadFailedEvent() {
    return loadFailedEvent_;
}

namespace {
// Constant-initialised and trivially destroyed: reaching it needs no guard and no destructor.
thread_local ThreadState threadState_;
} // namespace

ThreadState& threadState() {
    return threadState_;
}

namespace {

// A what() may legally be null.
std::string textOf(const std::exception& e) {
    const char* text = e.what();
    return text ? text : "";
}

/// Marks the registration whose observer is being told of it on `thread`, while alive.
class RegisteringScope {
public:
    RegisteringScope(ThreadState& thread, const SorterLoader* loader, const std::string& key,
                     const std::string& name)
        : thread_(thread), loader_(thread.registeringLoader), key_(thread.registeringKey),
          name_(thread.registeringName) {
        thread.registeringLoader = loader;
        thread.registeringKey = &key;
        thread.registeringName = &name;
    }
    ~RegisteringScope() {
        thread_.registeringLoader = loader_;
        thread_.registeringKey = key_;
        thread_.registeringName = name_;
    }
    RegisteringScope(const RegisteringScope&) = delete;
    RegisteringScope& operator=(const RegisteringScope&) = delete;

private:
    ThreadState& thread_;
    const SorterLoader* loader_;
    const std::string* key_;
    const std::string* name_;
};

} // namespace

/// What a loader keeps beside its records and graph: the lock that orders registrations from
/// other threads against a running load, and what the walk and the load report need.
struct SorterLoader::State {
    struct Deferred {
        std::string loaderKey, name, pluginGroup, provides, requires_;
        LoaderInitCaller* initCaller;
    };

    std::mutex mutex;
    std::thread::id loadingThread;
    int loadDepth = 0;
    std::vector<Deferred> deferred;
    /// Plugins whose callInit is running, outermost first; a nested load must not enter them
    /// again. As deep as loads nest, so a search costs next to nothing.
    std::vector<const PluginInfo*> initialising;
    /// The library file each plugin registered from while an observer watched: its record and
    /// its path, kept in the arena. Searched only for a rejected duplicate.
    struct FileOf {
        const PluginInfo* info;
        std::string_view file;
    };
    std::vector<FileOf> files;
    TextArena fileText;
    /// The key, and its records in registration order, which a lazy load sorts again.
    std::string key;
    std::vector<const PluginInfo*> registered;
    LazyMemory lazy;
};

/// Marks a load of the loader as running on this thread; when the outermost load ends, the
/// registrations that other threads made meanwhile are recorded.
class SorterLoader::LoadScope {
public:
    explicit LoadScope(SorterLoader& loader) : loader_(loader) {
        std::lock_guard<std::mutex> lock(loader_.state_->mutex);
        if (loader_.state_->loadDepth++ == 0)
            loader_.state_->loadingThread = std::this_thread::get_id();
    }
    ~LoadScope() {
        std::vector<State::Deferred> deferred;
        {
            std::lock_guard<std::mutex> lock(loader_.state_->mutex);
            if (--loader_.state_->loadDepth != 0)
                return;
            loader_.state_->loadingThread = std::thread::id();
            deferred.swap(loader_.state_->deferred);
        }
        for (const State::Deferred& d : deferred) {
            try {
                try {
                    loader_.acceptRegistration(d.loaderKey, d.name, d.pluginGroup, d.provides,
                                               d.requires_, d.initCaller);
                } catch (const Exception& e) {
                    Vorn::log(loadFailedEvent(), d.name, e.what());
                } catch (const std::bad_alloc& e) {
                    Vorn::log(loadFailedEvent(), d.name, e.what());
                }
            } catch (...) {
                // Out of memory while reporting; the registration is lost like any other.
            }
        }
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    SorterLoader& loader_;
};

Vorn::TraceHandle& traceHandle() {
    static Vorn::TraceHandle* handle = new Vorn::TraceHandle("PluginLoader", false);
    return *handle;
}

JsonPluginFileParser SorterLoader::jsonPluginFileParser_("CppPlugin");
const char* const SorterLoader::DefaultPluginDir = "/usr/lib/";
const char* const SorterLoader::CtimeEnvVar = "FWK_PLUGIN_CTIME_LIMIT";

SorterLoader* SorterLoader::instance(const std::string& loaderKey) {
    // Never destroyed: plugins may register from their own static objects at any time.
    static std::map<std::string, SorterLoader*>* sorterLoaders_ =
        new std::map<std::string, SorterLoader*>();
    // Held while a new loader reads the plugin list, which the shared parser must do once.
    // Never held across dlopen: a registration inside another thread's dlopen comes here.
    static std::mutex* registryMutex = new std::mutex;
    std::lock_guard<std::mutex> lock(*registryMutex);

    auto found = sorterLoaders_->find(loaderKey);
    if (found != sorterLoaders_->end())
        return found->second;
    std::unique_ptr<SorterLoader> created(new SorterLoader());
    created->state_->key = loaderKey;
    sorterLoaders_->emplace(loaderKey, created.get());
    return created.release();
}

SorterLoader::SorterLoader() : state_(new State) {
    if (!jsonPluginFileParser_.parsed_) {
        const int result = jsonPluginFileParser_.parse();
        if (result != 0)
            PLUGIN_TRACE(1, "SorterLoader",
                         "Failed to parse " << jsonPluginFileParser_.pluginType_
                                            << " json file. Return code:  " << result);
    }
}

SorterLoader::~SorterLoader() = default;

void SorterLoader::registerPlugin(const std::string& name, const std::string& pluginGroup,
                                  const std::string& provides, const std::string& requires_,
                                  LoaderInitCaller* initCaller) {
    // One search of the records serves both the check and the insertion.
    const auto place = pluginInfos_.lower_bound(name);
    if (place != pluginInfos_.end() && place->first == name)
        throw Exception("Plugin " + name + " is already being registered.");
    PLUGIN_TRACE(3, "registerPlugin",
                 "Registering plugin: " << name << " provide: " << provides << " requires: "
                                        << requires_ << " pluginGroup: " << pluginGroup);
    // Room first, so that nothing can fail once the node is added.
    state_->registered.reserve(state_->registered.size() + 1);
    const auto stored = pluginInfos_.emplace_hint(
        place, name, PluginInfo{name, pluginGroup, provides, requires_, initCaller});
    try {
        pluginGraph_.newPlugin(name, provides, requires_);
        state_->registered.push_back(&stored->second);
    } catch (...) {
        // Keep every node matched by a record and every record by a node.
        pluginInfos_.erase(stored);
        throw;
    }
}

void SorterLoader::acceptRegistration(const std::string& loaderKey, const std::string& name,
                                      const std::string& pluginGroup, const std::string& provides,
                                      const std::string& requires_, LoaderInitCaller* initCaller) {
    const ThreadState& thread = threadState();
    if (thread.registeringLoader == this)
        throw Exception("Cannot register plugin " + name + " under key " + loaderKey +
                        " while its plugin " + *thread.registeringName + " is being registered");
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->loadDepth > 0 && state_->loadingThread != std::this_thread::get_id()) {
        // The running load walks the graph without a lock; it must not change under it.
        state_->deferred.push_back(
            State::Deferred{loaderKey, name, pluginGroup, provides, requires_, initCaller});
        lock.unlock();
        PLUGIN_TRACE(1, "registerPlugin",
                     "Deferring registration of plugin "
                         << name << " from another thread until the running load of its key ends");
        return;
    }
    if (!thread.observer) {
        registerPlugin(name, pluginGroup, provides, requires_, initCaller);
        return;
    }
    // Only an observer needs to know where each plugin came from. The opener's path outlives
    // the registration made inside its open.
    static const std::string noFile;
    const std::string& file = thread.fileBeingOpened ? *thread.fileBeingOpened : noFile;
    registerObserved(loaderKey, name, pluginGroup, provides, requires_, initCaller, file);
}

namespace {

RegistrationRecord& filled(RegistrationRecord& record, const std::string& loaderKey,
                           const std::string& name, const std::string& pluginGroup,
                           const std::string& provides, const std::string& requires_,
                           const std::string& file) {
    record.key = loaderKey;
    record.name = name;
    record.group = pluginGroup;
    record.provides = provides;
    record.requires_ = requires_;
    record.file = file;
    record.accepted = true;
    record.error.clear();
    record.firstFile.clear();
    return record;
}

} // namespace

void SorterLoader::registerObserved(const std::string& loaderKey, const std::string& name,
                                    const std::string& pluginGroup, const std::string& provides,
                                    const std::string& requires_, LoaderInitCaller* initCaller,
                                    const std::string& file) {
    ThreadState& thread = threadState();
    try {
        registerPlugin(name, pluginGroup, provides, requires_, initCaller);
    } catch (const Exception& e) {
        RegisteringScope marked(thread, this, loaderKey, name);
        notify(thread, [&](LoadObserver& observer) {
            KeptRecord<RegistrationRecord> kept;
            RegistrationRecord& record =
                filled(kept.get(), loaderKey, name, pluginGroup, provides, requires_, file);
            record.accepted = false;
            record.error = e.what();
            const auto first = pluginInfos_.find(name);
            for (const State::FileOf& of : state_->files)
                if (first != pluginInfos_.end() && of.info == &first->second)
                    record.firstFile = of.file;
            observer.pluginRegistered(record);
        });
        throw;
    }
    if (!file.empty()) {
        state_->files.push_back(State::FileOf{state_->registered.back(), std::string_view()});
        state_->files.back().file = state_->fileText.add(file);
    }
    if (LoadRecorder* recorder = thread.recorder) {
        RecorderDoor::registered(*recorder, loaderKey, name, !file.empty());
        return;
    }
    RegisteringScope marked(thread, this, loaderKey, name);
    notify(thread, [&](LoadObserver& observer) {
        KeptRecord<RegistrationRecord> kept;
        observer.pluginRegistered(
            filled(kept.get(), loaderKey, name, pluginGroup, provides, requires_, file));
    });
}

namespace {

/// Each node's record for the walk over the sorted graph. Taken before the sort: while the
/// graph holds its nodes in registration order, as the loader holds its records, a node's record
/// is found by the node's address, which the sort keeps; otherwise (a graph sorted by an earlier
/// load) by a hash of its name. Each find checks the name; a node the index does not know (a
/// plugin registered from an init) is found in the records' tree.
class RecordIndex {
public:
    using Info = SorterLoader::PluginInfo;
    using Records = std::map<std::string, Info>;
    RecordIndex(const Records& records, const std::vector<const Info*>& registered,
                const PluginGraph& graph)
        : records_(records) {
        const std::size_t count = nodeCount(graph);
        byNode_ = count == registered.size() && count == records.size();
        if (byNode_) {
            slots_.assign(count + count / 2 + 1, Slot());
            std::size_t i = 0;
            forEachFirstNode(graph, count, [&](const PluginGraphNode& node) {
                const Info* info = registered[i++];
                byNode_ = byNode_ && info->name == node.name_;
                add(slotOf(&node), Slot{&node, info});
            });
        }
        if (!byNode_) {
            slots_.assign(records.size() + records.size() / 2 + 1, Slot());
            for (const Records::value_type& record : records)
                add(slotOf(record.first), Slot{nullptr, &record.second});
        }
    }
    const Info& find(const PluginGraphNode& node) const {
        std::size_t i = byNode_ ? slotOf(&node) : slotOf(node.name_);
        for (; slots_[i].info; i = i + 1 == slots_.size() ? 0 : i + 1)
            if ((!byNode_ || slots_[i].node == &node) && slots_[i].info->name == node.name_)
                return *slots_[i].info;
        return records_.find(node.name_)->second;
    }

private:
    struct Slot {
        const PluginGraphNode* node = nullptr;
        const Info* info = nullptr;
    };
    void add(std::size_t i, const Slot& slot) {
        while (slots_[i].info)
            i = i + 1 == slots_.size() ? 0 : i + 1;
        slots_[i] = slot;
    }
    std::size_t slotOf(const PluginGraphNode* node) const {
        // Nodes are allocated at least 16 bytes apart.
        return (reinterpret_cast<std::uintptr_t>(node) >> 4) % slots_.size();
    }
    std::size_t slotOf(const std::string& name) const {
        return std::hash<std::string_view>()(name) % slots_.size();
    }
    const Records& records_;
    std::vector<Slot> slots_;
    bool byNode_;
};

bool pathExists(const std::string& path) {
    System::FileStatus status;
    const bool exists = System::statFile(path, status);
    notify([&](LoadObserver& observer) { observer.directoryTried(path, exists); });
    return exists;
}

} // namespace

void SorterLoader::loadPlugins(const std::string& pluginDir, const std::string& pluginFiles,
                               const std::string& searchPath, const std::string& pluginGroup) {
    const ThreadState& thread = threadState();
    if (thread.registeringLoader == this)
        throw Exception("Cannot load plugins of key " + *thread.registeringKey +
                        " while its plugin " + *thread.registeringName + " is being registered");
    LoadScope scope(*this);
    // A guarded load's scan processes end with its opens; they are reaped as the load
    // returns, so that their exit overlaps the sort and the inits.
    const ScanReapScope reapScans;
    notify([&](LoadObserver& observer) {
        std::string list, reason;
        if (jsonPluginFileParser_.listFailure(list, reason))
            observer.listNotRead(list, reason);
    });
    std::string dir;
    if (searchPath.empty()) {
        dir = DefaultPluginDir + pluginDir;
        if (!pathExists(dir)) {
            PLUGIN_TRACE(0, "loadPlugins",
                         "SorterLoader::"
                             << "loadPlugins"
                             << " dir " << dir << " does not exist");
            return;
        }
    } else {
        for (const std::string& prefix : Orto::Tokenizer(searchPath, ":")) {
            const std::string candidate = prefix + "/" + pluginDir;
            if (pathExists(candidate)) {
                dir = candidate;
                break;
            }
        }
        if (dir.empty())
            throw Exception("Cannot find plugin directory " + pluginDir + " anywhere in " +
                            searchPath);
    }

    notify([&](LoadObserver& observer) { observer.directoryChosen(dir); });

    // A load from a plugin's init keeps the graph the outer walk is in.
    if (state_->initialising.empty() && lazyLoadingFor(state_->key))
        loadLazily(*this, state_->lazy, state_->key, state_->registered, dir, pluginFiles,
                   pluginGroup);
    else
        createGraphNodesForDirectory(dir, pluginFiles);

    PLUGIN_TRACE(3, "loadPlugins", "Sorting the plugins");
    const RecordIndex records(pluginInfos_, state_->registered, pluginGraph_);
    try {
        pluginGraph_.topoSort();
    } catch (const Exception& e) {
        notify([&](LoadObserver& observer) { observer.sortFinished(pluginGraph_, e.what()); });
        throw;
    }
    notify([&](LoadObserver& observer) { observer.sortFinished(pluginGraph_, std::string()); });

    // A plugin may register another from its callInit: the list keeps this position valid,
    // and end() is read again so the new node is walked too.
    for (PluginGraph::iterator node = pluginGraph_.begin(); node != pluginGraph_.end(); ++node) {
        const PluginInfo& info = records.find(*node);
        if (!pluginGroup.empty() && info.pluginGroup != pluginGroup) {
            notify(
                [&](LoadObserver& observer) { observer.initSkipped(node->name_, "other-group"); });
            continue;
        }
        initialise(node->name_, info);
    }
}

void SorterLoader::initialise(const std::string& name, const PluginInfo& info) {
    std::vector<const PluginInfo*>& running = state_->initialising;
    if (std::find(running.begin(), running.end(), &info) != running.end()) {
        // A load started from this plugin's own init: entering it again would recurse for ever.
        PLUGIN_TRACE(0, "loadPlugins",
                     "plugin " << name << " is still being initialised; the nested load skips it");
        notify([&](LoadObserver& observer) { observer.initSkipped(name, "initialising"); });
        return;
    }
    PLUGIN_TRACE(1, "loadPlugins",
                 "loading plugin: " << name << " pluginGroup: " << info.pluginGroup);
    if (!info.initCaller) {
        PLUGIN_TRACE(0, "loadPlugins",
                     "plugin " << name
                               << " registered no initCaller; its initialisation is skipped");
        notify([&](LoadObserver& observer) { observer.initSkipped(name, "no-init"); });
        return;
    }
    running.push_back(&info);
    struct Done {
        std::vector<const PluginInfo*>& running;
        ~Done() { running.pop_back(); }
    } done{running};

    // The init may install another observer: each event goes to the one installed then.
    const ThreadState& thread = threadState();
    const bool observed = thread.observer != nullptr;
    const double started = observed ? monotonicSeconds() : 0;
    if (thread.recorder)
        RecorderDoor::initStarted(*thread.recorder, name);
    else if (observed)
        notify(thread, [&](LoadObserver& observer) { observer.initStarted(name); });
    try {
        info.initCaller->callInit();
    } catch (const std::exception& e) {
        notify(thread, [&](LoadObserver& observer) {
            observer.initThrew(name, textOf(e), monotonicSeconds() - started);
        });
        throw;
    } catch (...) {
        notify(thread, [&](LoadObserver& observer) {
            observer.initThrew(name, std::string(), monotonicSeconds() - started);
        });
        throw;
    }
    if (observed && thread.recorder)
        RecorderDoor::initFinished(*thread.recorder, name, started, monotonicSeconds());
    else if (observed)
        notify(thread, [&](LoadObserver& observer) {
            observer.initFinished(name, monotonicSeconds() - started);
        });
    PLUGIN_TRACE(1, "loadPlugins", "loaded plugin: " << name);
}

void LoaderImpl::loadPlugins(const std::string& loaderKey, const std::string& pluginDir,
                             const std::string& pluginFiles, const std::string& searchPath,
                             const std::string& pluginGroup) {
    notify([&](LoadObserver& observer) {
        observer.loadStarted(loaderKey, pluginDir, pluginFiles, searchPath, pluginGroup);
    });
    try {
        SorterLoader::instance(loaderKey)->loadPlugins(pluginDir, pluginFiles, searchPath,
                                                       pluginGroup);
    } catch (const Exception& e) {
        Vorn::log(loadFailedEvent(), "from directory " + pluginDir, e.what());
        notify([&](LoadObserver& observer) { observer.loadFinished(e.what()); });
        throw;
    } catch (const std::bad_alloc& e) {
        Vorn::log(loadFailedEvent(), "from directory " + pluginDir, e.what());
        notify([&](LoadObserver& observer) { observer.loadFinished(textOf(e)); });
        throw;
    } catch (const std::exception& e) {
        notify([&](LoadObserver& observer) { observer.loadFinished(textOf(e)); });
        throw;
    } catch (...) {
        notify(
            [&](LoadObserver& observer) { observer.loadFinished("an exception of unknown type"); });
        throw;
    }
    notify([&](LoadObserver& observer) { observer.loadFinished(std::string()); });
}

void LoaderImpl::registerPlugin(const std::string& loaderKey, const std::string& name,
                                const std::string& pluginGroup, const std::string& provides,
                                const std::string& requires_, LoaderInitCaller* initCaller) {
    // This runs inside dlopen: an exception unwinding through the dynamic linker would leave
    // its lock held for good, so nothing may leave here.
    try {
        if (std::vector<ElfPluginRecord>* arrivals = threadState().lazyArrivals)
            arrivals->push_back({loaderKey, name, pluginGroup, provides, requires_});
        try {
            SorterLoader::instance(loaderKey)->acceptRegistration(loaderKey, name, pluginGroup,
                                                                  provides, requires_, initCaller);
        } catch (const Exception& e) {
            Vorn::log(loadFailedEvent(), name, e.what());
        } catch (const std::bad_alloc& e) {
            Vorn::log(loadFailedEvent(), name, e.what());
        } catch (const std::exception& e) {
            PLUGIN_TRACE(0, "registerPlugin",
                         "Registration of plugin " << name << " failed: " << textOf(e));
        } catch (...) {
            PLUGIN_TRACE(0, "registerPlugin",
                         "Registration of plugin " << name << " failed with an unknown exception");
        }
    } catch (...) {
        // Raising the event or the trace itself ran out of memory; nothing more can be said.
    }
}

} // namespace Impl
} // namespace Plugin
