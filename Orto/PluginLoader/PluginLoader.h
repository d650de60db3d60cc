// The public loader API: what a host calls to load plugins and what a plugin calls to register.
#pragma once

#include <Orto/PluginLoader/Exception.h>
#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include <exception>
#include <map>
#include <memory>
#include <string>

namespace Plugin {

namespace Impl {
class ListCheck;
} // namespace Impl

/// Implemented by plugins. The loader calls only `callInit`, never creates, copies or
/// destroys the object; it must outlive every load that may initialise the plugin.
class PLUGINLOADER_EXPORT LoaderInitCaller {
public:
    virtual void callInit() = 0;
    virtual ~LoaderInitCaller();
};

/// Reads the package's JSON plugin list and answers which library files may be opened.
/// One static instance serves the process.
class PLUGINLOADER_EXPORT JsonPluginFileParser {
public:
    static const char* const JsonExt;
    static const char* const DepsDir;
    static const char* const TestPluginJsonFPathEnvVar;
    static const char* const CurPkgEnvVar;
    static const char* const MockEnvVar;
    static const unsigned int BufSize = 4096;

    /// `pluginType` is "CppPlugin" or "MorvelMountProfiles". Touches neither the
    /// environment nor the file system.
    explicit JsonPluginFileParser(const std::string& pluginType);
    ~JsonPluginFileParser();
    JsonPluginFileParser(const JsonPluginFileParser&) = delete;
    JsonPluginFileParser& operator=(const JsonPluginFileParser&) = delete;

    /// Locates the list from the environment and reads it. Returns 0 and sets `parsed_`
    /// when the whole list was read, -1 on every failure (traced, and reported on standard
    /// error where the file is at fault). Must not be called once parsed (asserted).
    int parse();

    /// Translates the wildcards of a file sub path: "*" to ".*", "?" to ".".
    std::string expandPathToRe(const std::string& path);

    /// True when the list allows `fileSubPath` below directory `dirName`. Always true
    /// while no list has been read. An invalid pattern throws std::regex_error.
    bool canLoad(std::string dirName, std::string fileSubPath);
    /// As above for a full path, split at its last "/".
    bool canLoad(std::string path);

    /// True when no list has been read and the last parse() failed on a list that the
    /// environment names (it did not open, or did not parse); `path` and `reason` then tell
    /// which and why. Safe to call from any thread.
    bool listFailure(std::string& path, std::string& reason) const;

    bool parsed_;
    std::string pluginType_;
    /// Plugin name to the regular-expression text of its admitted file sub paths.
    std::map<std::string, std::string> pluginMap_;

private:
    friend class Impl::ListCheck;
    void recordFailure(const std::string& path, const std::string& reason);

    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

namespace Impl {

namespace System {
enum class FileType;
} // namespace System

/// The loader of one key: its plugins' records, their graph, the scan and the load driver.
/// Loaders are created by `instance` and live until the process ends. Loads of different keys
/// may run on different threads at once; loads of one key must not.
class PLUGINLOADER_EXPORT SorterLoader {
public:
    /// One registered plugin, as it registered.
    struct PluginInfo {
        std::string name;
        std::string pluginGroup;
        std::string provides;
        std::string requires_;
        LoaderInitCaller* initCaller = nullptr; ///< not owned
    };

    static JsonPluginFileParser jsonPluginFileParser_;
    static const char* const DefaultPluginDir;
    static const char* const CtimeEnvVar;

    /// The key's loader, created on first use; safe to call from several threads. An
    /// exception from a loader's construction passes and records nothing.
    static SorterLoader* instance(const std::string& loaderKey);

    /// An empty loader; reads the plugin list while no reading has succeeded.
    SorterLoader();
    ~SorterLoader();
    SorterLoader(const SorterLoader&) = delete;
    SorterLoader& operator=(const SorterLoader&) = delete;

    /// Records a plugin and adds its graph node. Throws Plugin::Exception when the name is
    /// already registered under this key, changing nothing.
    void registerPlugin(const std::string& name, const std::string& pluginGroup,
                        const std::string& provides, const std::string& requires_,
                        LoaderInitCaller* initCaller);

    /// Resolves the directory, opens its admitted libraries, sorts and initialises the
    /// plugins of `pluginGroup` (all when empty) in order. Throws Plugin::Exception for a
    /// directory not found on a search path, a failing library in list mode and a failed
    /// sort; exceptions from `callInit` pass unchanged.
    void loadPlugins(const std::string& pluginDir, const std::string& pluginFiles,
                     const std::string& searchPath, const std::string& pluginGroup);

    /// Opens the libraries named in `pluginFiles` (blank-separated), or every entry of
    /// `dir` when there are none. In directory mode one file's failure becomes an event
    /// and the scan goes on; in list mode it ends the scan.
    void createGraphNodesForDirectory(const std::string& dir, const std::string& pluginFiles);

    /// Admits and opens one library, or skips it with a trace. Throws Plugin::Exception
    /// when the change-time limit cannot be read or applied or the library does not open.
    void createGraphNodeForLibrary(const std::string& dir, const std::string& name);

    std::map<std::string, PluginInfo> pluginInfos_;
    PluginGraph pluginGraph_;

    /// createGraphNodeForLibrary for a file of known type (from the directory entry, or
    /// Unknown), so that a named pipe, socket or device is refused before the dynamic linker
    /// blocks on it.
    void createGraphNodeForFile(const std::string& dir, const std::string& name,
                                System::FileType type);
    /// Opens one admitted library; throws Plugin::Exception " Cannot open library: ..." when
    /// the dynamic linker refuses it.
    void openLibrary(const std::string& path);

    /// The front door's registration: records the plugin, or, while another thread runs a load
    /// of this key, defers it until that load ends. Throws as registerPlugin does.
    void acceptRegistration(const std::string& loaderKey, const std::string& name,
                            const std::string& pluginGroup, const std::string& provides,
                            const std::string& requires_, LoaderInitCaller* initCaller);

private:
    struct State;
    class LoadScope;
    void registerObserved(const std::string& loaderKey, const std::string& name,
                          const std::string& pluginGroup, const std::string& provides,
                          const std::string& requires_, LoaderInitCaller* initCaller,
                          const std::string& file);
    void initialise(const std::string& name, const PluginInfo& info);

    std::unique_ptr<State> state_;
};

/// The exported front door.
struct PLUGINLOADER_EXPORT LoaderImpl {
    /// Loads one plugin directory under `loaderKey`. A Plugin::Exception or std::bad_alloc
    /// raises the event SYS_PLUGIN_LOAD_FAILED and is rethrown; others pass unchanged.
    static void loadPlugins(const std::string& loaderKey, const std::string& pluginDir,
                            const std::string& pluginFiles, const std::string& searchPath,
                            const std::string& pluginGroup);
    /// Called from a plugin's static initialisation. Never throws: a rejected registration
    /// or memory exhaustion raises the event and returns, since unwinding through the
    /// dynamic linker would leave its lock held.
    static void registerPlugin(const std::string& loaderKey, const std::string& name,
                               const std::string& pluginGroup, const std::string& provides,
                               const std::string& requires_, LoaderInitCaller* initCaller);
};

} // namespace Impl

/// Turns lazy loading on (or back off) for the loads of `loaderKey` that ask for a group: such
/// a load reads the metadata notes of the directory's files and opens only those that the
/// group's plugins, their providers and plugins of the same names are declared in, and files
/// without notes; the inits and the sort's verdict are a full load's. PLUGIN_LOADER_LAZY=1
/// turns it on for every key whatever this says. Safe to call from any thread, at any time; a
/// load already running keeps the mode it started with.
PLUGINLOADER_EXPORT void setLazyLoading(const std::string& loaderKey, bool lazy);

} // namespace Plugin
