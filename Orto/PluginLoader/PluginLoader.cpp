// The loader's static objects, the front door, the per-key registry, plugin registration and
// the load driver.
#include <Orto/PluginLoader/PluginLoader.h>
#include <Orto/PluginLoader/Trace.h>
#include <tokenizer/Tokenizer.h>

#include <mutex>
#include <new>
#include <sys/stat.h>

namespace Plugin {

// These definitions carry a plugin from static registration to initialisation. LoaderImpl is the
// entry point: it looks up the SorterLoader for a key and turns failures into events or traces. A
// loader keeps a record and a graph node for each plugin name. Loading opens libraries, whose
// static objects call back into LoaderImpl::registerPlugin and so fill those two structures; only
// then does the loader sort the graph and call the init callers in that order. The JSON list
// parser is shared by the loaders of every key.
Exception::Exception(const std::string& message) : message_(message) {}
Exception::~Exception() = default;
// The pointer refers to the exception's own string, so it is valid only while the exception object
// lives.
const char* Exception::what() const noexcept { return message_.c_str(); }

// This is the class's first virtual function that is not pure, so defining it here places the
// vtable in this unit instead of in each plugin that includes the header.
LoaderInitCaller::~LoaderInitCaller() = default;

namespace Impl {

namespace {

// Built before jsonPluginFileParser_ below, destroyed after it: both live in this unit.
Vorn::LogHandle loadFailedEvent_(
    "SYS_PLUGIN_LOAD_FAILED", 3, "Unable to load plugin %s, %s",
    "A plugin could not be loaded. The functionality provided by the plugin is not available. "
    "Please check the plugin and restart the agent if necessary.",
    Vorn::CallSupportIfPersists ? Vorn::CallSupportIfPersists : "", 0.0, 1.0, 0);

} // namespace

Vorn::LogHandle& loadFailedEvent() { return loadFailedEvent_; }

Vorn::TraceHandle& traceHandle() {
    // Created on first use and deliberately not deleted, so tracing works from static constructors
    // that run before this unit's and from destructors that run after them.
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

    auto found = sorterLoaders_->find(loaderKey);
    if (found != sorterLoaders_->end())
        return found->second;
    // The unique_ptr owns the loader until the map holds its pointer: if emplace throws, the
    // loader is freed and the key stays unknown. A constructor that throws leaves no entry either,
    // so the next call for that key tries again.
    std::unique_ptr<SorterLoader> created(new SorterLoader());
    sorterLoaders_->emplace(loaderKey, created.get());
    return created.release();
}

SorterLoader::SorterLoader() {
    // Parsing must not be repeated once it has succeeded, hence the test. A failure leaves parsed_
    // false and is only traced: this loader is still created, and the loader of the next new key
    // tries to read the list again.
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
    // Checked before anything changes, so a duplicate leaves the first registration intact. It
    // also means the emplace below always inserts, and the rollback can never erase another
    // plugin's record.
    if (pluginInfos_.count(name))
        throw Exception("Plugin " + name + " is already being registered.");
    PLUGIN_TRACE(3, "registerPlugin",
                 "Registering plugin: " << name << " provide: " << provides
                                        << " requires: " << requires_
                                        << " pluginGroup: " << pluginGroup);
    auto stored =
        pluginInfos_.emplace(name, PluginInfo{name, pluginGroup, provides, requires_, initCaller});
    try {
        pluginGraph_.newPlugin(name, provides, requires_);
    } catch (...) {
        // Keep every node matched by a record and every record by a node.
        pluginInfos_.erase(stored.first);
        throw;
    }
}

namespace {

// Follows symbolic links and accepts any kind of file, not just directories. Every stat failure,
// including a denied permission, counts as not existing.
bool pathExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

} // namespace

void SorterLoader::loadPlugins(const std::string& pluginDir, const std::string& pluginFiles,
                               const std::string& searchPath, const std::string& pluginGroup) {
    std::string dir;
    // Without a search path the directory lies below DefaultPluginDir, so "net" becomes
    // "/usr/lib/net". If it is missing, the load ends with a trace and no exception, unlike a
    // failed search below.
    if (searchPath.empty()) {
        dir = DefaultPluginDir + pluginDir;
        if (!pathExists(dir)) {
            PLUGIN_TRACE(0, "loadPlugins",
                         "SorterLoader::" << "loadPlugins" << " dir " << dir << " does not exist");
            return;
        }
    } else {
        // The first existing candidate wins and later prefixes are not consulted: for
        // "/opt/a:/opt/b" and "net", "/opt/a/net" is tried before "/opt/b/net".
        for (const std::string& prefix : Orto::Tokenizer(searchPath, ":")) {
            const std::string candidate = prefix + "/" + pluginDir;
            if (pathExists(candidate)) {
                dir = candidate;
                break;
            }
        }
        // Empty can serve as the not-found mark because a candidate always contains at least the
        // "/" put between its parts.
        if (dir.empty())
            throw Exception("Cannot find plugin directory " + pluginDir + " anywhere in " +
                            searchPath);
    }

    // Opening a library runs its static registrations, which reach the loader of the key that the
    // plugin itself names. The sort has to come after this step to see the new nodes.
    createGraphNodesForDirectory(dir, pluginFiles);

    PLUGIN_TRACE(3, "loadPlugins", "Sorting the plugins");
    // A failed sort throws here, before this load has initialised any plugin, though the libraries
    // it opened stay open.
    pluginGraph_.topoSort();

    // A plugin may register another from its callInit: the list keeps this position valid,
    // and end() is read again so the new node is walked too.
    for (PluginGraph::iterator node = pluginGraph_.begin(); node != pluginGraph_.end(); ++node) {
        // The result of find is used unchecked because registerPlugin keeps a record for every
        // node. The reference stays valid if callInit registers more plugins, since inserting into
        // a std::map moves no elements.
        const PluginInfo& info = pluginInfos_.find(node->name_)->second;
        // The filter applies after the sort, so the order takes account of plugins outside the
        // group, but those are not initialised, even when a plugin of the group requires them.
        if (!pluginGroup.empty() && info.pluginGroup != pluginGroup)
            continue;
        PLUGIN_TRACE(1, "loadPlugins",
                     "loading plugin: " << node->name_ << " pluginGroup: " << info.pluginGroup);
        if (!info.initCaller) {
            PLUGIN_TRACE(0, "loadPlugins",
                         "plugin " << node->name_
                                   << " registered no initCaller; its initialisation is skipped");
            continue;
        }
        info.initCaller->callInit();
        PLUGIN_TRACE(1, "loadPlugins", "loaded plugin: " << node->name_);
    }
}

void LoaderImpl::loadPlugins(const std::string& loaderKey, const std::string& pluginDir,
                             const std::string& pluginFiles, const std::string& searchPath,
                             const std::string& pluginGroup) {
    try {
        SorterLoader::instance(loaderKey)->loadPlugins(pluginDir, pluginFiles, searchPath,
                                                       pluginGroup);
    } catch (const Exception& e) {
        Vorn::log(loadFailedEvent(), "from directory " + pluginDir, e.what());
        // The bare throw passes on the original exception object, so the caller sees its full type
        // after the event is raised.
        throw;
    } catch (const std::bad_alloc& e) {
        Vorn::log(loadFailedEvent(), "from directory " + pluginDir, e.what());
        throw;
    }
}

void LoaderImpl::registerPlugin(const std::string& loaderKey, const std::string& name,
                                const std::string& pluginGroup, const std::string& provides,
                                const std::string& requires_, LoaderInitCaller* initCaller) {
    // This runs inside dlopen: an exception unwinding through the dynamic linker would leave
    // its lock held for good, so nothing may leave here.
    try {
        try {
            SorterLoader::instance(loaderKey)->registerPlugin(name, pluginGroup, provides,
                                                              requires_, initCaller);
        } catch (const Exception& e) {
            Vorn::log(loadFailedEvent(), name, e.what());
        } catch (const std::bad_alloc& e) {
            // Must stand before the std::exception handler, which would also match std::bad_alloc
            // and would leave only a trace instead of an event.
            Vorn::log(loadFailedEvent(), name, e.what());
        } catch (const std::exception& e) {
            PLUGIN_TRACE(0, "registerPlugin",
                         "Registration of plugin " << name << " failed: " << e.what());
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
