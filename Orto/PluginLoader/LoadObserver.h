// Observing a load: every decision the loader takes, reported as data while it happens.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <string>

class PluginGraph;

namespace Plugin {

/// One file a load considered and what became of it.
struct PLUGINLOADER_EXPORT FileDecision {
    /// Deferred: admitted, but a lazy load did not need to open it.
    enum class Outcome { Opened, Skipped, Failed, Deferred };
    /// Why a file was skipped.
    enum class Skip { None, Hidden, ChangedAfterLimit, NotInList, NotRegularFile };

    std::string path; ///< the directory, "/" and the name, as the loader formed it
    Outcome outcome = Outcome::Opened;
    Skip skip = Skip::None; ///< set when skipped
    /// Readable cause when skipped, failed or deferred (the dynamic linker's text, or the
    /// load's exception text for that file); empty when opened.
    std::string reason;
    double seconds = 0;        ///< time the open took (monotonic clock); 0 when not opened
    bool ctimeChecked = false; ///< the change-time limit was applied to this file
    double fileCtime = 0;      ///< the file's status change time, when checked
    double ctimeLimit = 0;     ///< the limit, when checked
    /// When checked: whether the limit's text is not a number (no number at its start, or
    /// text after it, blanks aside), which the limit reads as 0 or as its leading number;
    /// then the text.
    bool ctimeLimitNotANumber = false;
    std::string ctimeLimitText;
    std::string listFile; ///< the plugin list that refused the file (NotInList)
    /// Guarded loading only: "proven" or "blamed" (empty when the guard is off), and
    /// whether that verdict came from the verdict cache.
    std::string guard;
    bool guardFromCache = false;
    /// With PLUGIN_LOADER_PREFETCH=1, on the library whose probe decided the cold-start
    /// prefetch (the first one the load opens, unless it could not be read): "cached" (its
    /// first page was in memory, nothing advised) or "advised" (the candidate files were
    /// advised to be read ahead); empty otherwise.
    std::string prefetch;
};

/// One call of registerPlugin and what the loader made of it.
struct PLUGINLOADER_EXPORT RegistrationRecord {
    std::string key;
    std::string name;
    std::string group;
    std::string provides;
    std::string requires_;
    /// The library file being opened by a load on this thread when the registration came,
    /// or empty when it came from an init, from the host or from another thread.
    std::string file;
    bool accepted = true;
    /// When rejected: the loader's text, and for a duplicate name the file of the first
    /// registration (empty when that one came from no file).
    std::string error;
    std::string firstFile;
};

/// Receives the decisions of the loads that run on the thread where it is installed.
/// Every callback has an empty default, so an observer overrides only what it needs.
/// Callbacks run inside the load, some of them inside dlopen: they must not load plugins.
/// An exception that leaves a callback is caught and dropped; it never changes the load.
class PLUGINLOADER_EXPORT LoadObserver {
public:
    virtual ~LoadObserver();

    /// A load begins, with the front door's arguments.
    virtual void loadStarted(const std::string& key, const std::string& pluginDir,
                             const std::string& pluginFiles, const std::string& searchPath,
                             const std::string& pluginGroup);
    /// A candidate directory was tested: a search-path prefix with "/" and the directory
    /// name, or the default root with the name.
    virtual void directoryTried(const std::string& candidate, bool exists);
    /// The directory the load scans.
    virtual void directoryChosen(const std::string& directory);
    /// The plugin list is configured but was not read, so every file is admitted.
    virtual void listNotRead(const std::string& listFile, const std::string& reason);
    /// A file was considered, in the order the scan took them.
    virtual void fileDecided(const FileDecision& decision);
    /// A registration arrived (accepted or rejected), on this thread. A load or registration
    /// of the same key started from here throws Plugin::Exception instead of waiting on itself.
    virtual void pluginRegistered(const RegistrationRecord& registration);
    /// The sort ended; `error` is the exception's text, or empty on success. The graph
    /// tells more (its failure account, its order).
    virtual void sortFinished(const PluginGraph& graph, const std::string& error);
    /// The walk reached a plugin it does not initialise: its group differs, or it has no
    /// init object (`reason` "other-group" or "no-init").
    virtual void initSkipped(const std::string& name, const std::string& reason);
    virtual void initStarted(const std::string& name);
    virtual void initFinished(const std::string& name, double seconds);
    /// An init threw; `what` is the exception's text (empty when none could be read).
    virtual void initThrew(const std::string& name, const std::string& what, double seconds);
    /// The load ended; `error` is the text of the exception that ends it, or empty.
    virtual void loadFinished(const std::string& error);
};

/// Installs `observer` for the loads run on the calling thread from now on; null removes it.
/// The loader does not own it; it must stay valid while installed. Returns the previous one.
PLUGINLOADER_EXPORT LoadObserver* setLoadObserver(LoadObserver* observer);
/// The observer installed on the calling thread, or null.
PLUGINLOADER_EXPORT LoadObserver* loadObserver();

} // namespace Plugin
