// LoadReport: one load as a plain value, the observer that collects it, and its renderings
// (text, JSON, Graphviz dot, Chrome trace events, timings).
#pragma once

#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/LoadObserver.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Plugin {

namespace Impl {
struct RecordedLoad;
struct EndingWatch;
struct RecorderDoor;
} // namespace Impl

/// What one load did, as data: the directory, each file considered, each plugin and its
/// init, the graph's edges and the warnings. A plain copyable value; a recorder fills it
/// from a load, and a tool may fill it from elsewhere (library notes instead of a load) to
/// reuse the renderers. Empty texts stand for "none" where a field says so.
struct PLUGINLOADER_EXPORT LoadReport {
    enum class Result { Loaded, Failed };
    enum class Status { Initialised, OtherGroup, NoInit, Threw, NotInitialised };
    enum class WarningKind {
        OtherKey,
        Duplicate,
        SharedFeature,
        ProviderNotInitialised,
        NothingLoaded,
        FileFailed,
        ListNotRead,
        CtimeLimitNotANumber
    };

    /// One registration made while a file was being opened.
    struct Registration {
        std::string name;
        std::string key;
        bool accepted = true;
        std::string error;     ///< the loader's text when rejected
        std::string firstFile; ///< a duplicate: the file of the first registration, or none
    };

    /// Why a library does or would not open: the category of the dynamic linker's message
    /// and what the message lacks (docs/predicting-opens.md).
    struct OpenVerdict {
        std::string category;              ///< "ok", "missing-library", "undefined-symbol", ...
        std::string detail;                ///< one line; empty for "ok"
        std::string library;               ///< the missing library, or the one lacking a version
        std::string neededBy;              ///< the object that needs the library, version or symbol
        std::vector<std::string> searched; ///< directories searched for a missing library
        std::string symbol;                ///< an undefined symbol as the file names it
        std::string demangled;             ///< the same demangled, or empty
        std::string version;               ///< the missing version
        bool predictable = true;           ///< false: the outcome cannot be known in advance
        /// How many directories the search tried when `searched`, which lists the first 64,
        /// was cut short; else 0.
        std::size_t searchedCut = 0;
    };

    struct File {
        std::string path;
        FileDecision::Outcome outcome = FileDecision::Outcome::Opened;
        FileDecision::Skip skip = FileDecision::Skip::None;
        std::string reason; ///< why skipped, failed or deferred; empty when opened
        double start = 0;   ///< seconds from the load's start to the open's start
        double seconds = 0; ///< the open's duration; 0 when not opened
        bool ctimeChecked = false;
        double fileCtime = 0;
        double ctimeLimit = 0;
        std::string listFile; ///< the plugin list that refused it
        std::string guard;    ///< guarded loading's verdict, or empty
        bool guardFromCache = false;
        /// Set by an offline inspector: what is wrong with the file (JSON null when unset).
        bool hasDamage = false;
        std::string damage;
        /// Set by an offline inspector: why a guarded load refuses the file without opening it,
        /// its headers showing a fault to come (JSON null when it would not).
        std::string screen;
        /// Whether the file opens as the dynamic linker decides it, by category (a failed open
        /// of a recorded load; every file an inspector would open). JSON: "open" and the
        /// detail fields, absent when unset.
        bool hasOpen = false;
        OpenVerdict open;
        /// Opened by an earlier recorded load of this process already, so the dynamic
        /// linker did not run its registrations again.
        bool loadedBefore = false;
        /// Registrations made while it was opened, in order, under any key.
        std::vector<Registration> registrations;

        /// Names of the accepted registrations.
        std::vector<std::string> plugins() const;
    };

    struct PluginEntry {
        std::string name;
        std::string key;
        std::string group;
        std::string file; ///< the library that registered it, or empty (an init, the host)
        std::vector<std::string> provides;
        std::vector<std::string> requires_;
        Status status = Status::NotInitialised;
        double initStart = 0; ///< seconds from the load's start; 0 when not run
        double initSeconds = 0;
        std::string initError; ///< the exception's text when the init threw
        /// Registration order within the key, from 1; 0 when unknown (registered before
        /// any recorded load).
        std::size_t order = 0;
    };

    /// A requirement: `dependent` requires `features`, which `provider` provides.
    struct Edge {
        std::string dependent;
        std::string provider;
        std::vector<std::string> features;
        bool onCycle = false; ///< after a cyclic sort failure: the edge lies on a cycle
    };

    struct Warning {
        WarningKind kind;
        std::string text;
    };

    std::string key;
    std::string pluginDir;
    std::string pluginFiles;
    std::string searchPath;
    std::string group;
    /// Candidate directories tested, in order, and whether each exists.
    std::vector<std::pair<std::string, bool>> directoriesTried;
    std::string directory; ///< the directory scanned, or empty when none was
    /// Which plugin list governs `directory`, as admission decides it; set with `directory`.
    struct ListScope {
        bool governs = false; ///< a list that was read governs the directory
        /// The list file: the one that governs, or that governs other directories only, or
        /// that was not read; empty when none is configured.
        std::string list;
        std::string entry;        ///< governed: the entry that the directory's files match
        bool entryListed = false; ///< governed: the list has it; else it admits no file
        std::string reason;       ///< in words: which list governs, or that none does and why
    } listScope;
    Result result = Result::Loaded;
    std::string error; ///< the exception's text when failed
    bool listNotRead = false;
    std::string listFile;
    std::string listReason;
    /// The load applied FWK_PLUGIN_CTIME_LIMIT with a text that is not a number (as
    /// FileDecision::ctimeLimitNotANumber), and the text.
    bool ctimeLimitNotANumber = false;
    std::string ctimeLimitText;
    bool sortRan = false;
    std::string sortError; ///< empty when the sort succeeded or did not run
    std::vector<File> files;
    /// In sorted order when the sort succeeded, else in registration order; plugins that
    /// registered under another key during this load's opens come last.
    std::vector<PluginEntry> plugins;
    std::vector<Edge> edges;
    /// After a failed sort: the plugins it left unsorted, in registration order.
    std::vector<std::string> unsorted;
    /// What a failed sort found first.
    struct SortFailure {
        /// "clash" (two providers of a feature, one requiring something), "missing" (a
        /// requirement nobody provides), "cycle", or empty.
        std::string kind;
        std::string plugin;                ///< clash, missing: the plugin the error names first
        std::string other;                 ///< clash: the other provider
        std::vector<std::string> features; ///< clash: the shared ones; missing: the unprovided
    } sortFailure;
    std::vector<Warning> warnings;
    double totalSeconds = 0; ///< from the load's start to its end (monotonic clock)
    /// Loads started from an init while this one ran; they are not part of this report.
    std::size_t nestedLoads = 0;
    /// Set only in the report that LoadRecorder::watchInitEndings hands on when the process
    /// ends inside a plugin's init or while a file is being opened: the load so far, which
    /// never finished. `result` is then Failed and `error` says how it ended.
    struct CutShort {
        /// Whose init ended the process; during an open, the last plugin that the file
        /// registered before, or empty.
        std::string plugin;
        std::string how;  ///< "exit" or "quick_exit"; empty when not cut short
        int status = 0;   ///< the exit status
        std::string file; ///< the file being opened when the process ended, or empty
    } cutShort;
    /// The cold-start prefetch (PLUGIN_LOADER_PREFETCH=1) before the first open: "cached" or
    /// "advised", as FileDecision::prefetch; empty when it did not run.
    std::string prefetch;

    /// Time spent opening files and running inits; the rest of totalSeconds is the loader's.
    double openSeconds() const;
    double initSeconds() const;
    double loaderSeconds() const;
    bool hasWarning(WarningKind kind) const;
};

/// The JSON names: "opened", "skipped", "failed", "deferred"; "initialised", "other-group",
/// "no-init", "threw", "not-initialised"; "other-key", "duplicate", "shared-feature",
/// "provider-not-initialised", "nothing-loaded", "file-failed", "list-not-read",
/// "ctime-limit-not-a-number".
PLUGINLOADER_EXPORT const char* outcomeName(FileDecision::Outcome outcome);
PLUGINLOADER_EXPORT const char* statusName(LoadReport::Status status);
PLUGINLOADER_EXPORT const char* warningName(LoadReport::WarningKind kind);

/// Collects one load on the calling thread into a LoadReport. Install it with
/// setLoadObserver (or LoadRecorder::Installed) before the load; each load started while no
/// load is being recorded starts a fresh report. A load started from an init inside the
/// recorded load is counted in `nestedLoads` and otherwise ignored. Registrations outside a
/// load are ignored. Not thread-safe: one recorder per thread.
///
/// The warning "provider-not-initialised" needs to know which plugins this process has
/// initialised: every LoadRecorder adds the plugins it sees initialised to one process-wide
/// record (thread-safe), so loads run without a recorder are not counted. The same record
/// gives the file and group of plugins registered during earlier recorded loads.
class PLUGINLOADER_EXPORT LoadRecorder : public LoadObserver {
public:
    LoadRecorder();
    ~LoadRecorder() override;
    LoadRecorder(const LoadRecorder&) = delete;
    LoadRecorder& operator=(const LoadRecorder&) = delete;

    /// The report of the last load, complete once `finished()`. It is built, warnings
    /// included, at the first call after the load (the callbacks only note what they are
    /// told, to cost the load little), from the key's sorted graph as it is then: ask before
    /// anything rewrites its nodes. Asked for during the load, it shows the load so far.
    const LoadReport& report() const;
    bool finished() const { return finished_; }

    /// Installs a recorder on the calling thread for its own lifetime, restoring the
    /// previous observer afterwards.
    class PLUGINLOADER_EXPORT Installed {
    public:
        explicit Installed(LoadRecorder& recorder);
        ~Installed();
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        LoadObserver* previous_;
    };

    void loadStarted(const std::string& key, const std::string& pluginDir,
                     const std::string& pluginFiles, const std::string& searchPath,
                     const std::string& pluginGroup) override;
    void directoryTried(const std::string& candidate, bool exists) override;
    void directoryChosen(const std::string& directory) override;
    void listNotRead(const std::string& listFile, const std::string& reason) override;
    void fileDecided(const FileDecision& decision) override;
    void pluginRegistered(const RegistrationRecord& registration) override;
    void sortFinished(const PluginGraph& graph, const std::string& error) override;
    void initSkipped(const std::string& name, const std::string& reason) override;
    void initStarted(const std::string& name) override;
    void initFinished(const std::string& name, double seconds) override;
    void initThrew(const std::string& name, const std::string& what, double seconds) override;
    void loadFinished(const std::string& error) override;

    /// True when a LoadRecorder has seen plugin `name` of `key` initialised in this process.
    static bool initialisedInProcess(const std::string& key, const std::string& name);

    /// Opt-in, for a host: names a process end inside a plugin's init, or while the load opens
    /// a file. Call before the load. While this recorder records a load and one of its plugins'
    /// inits runs on the recording thread, or the load opens a file there (its libraries'
    /// static constructors run), an exit(), a quick_exit() or a fatal signal the code raises
    /// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) writes one line on standard
    /// error, "TOOL: the init of plugin NAME ended the process with exit status N" or "TOOL:
    /// opening FILE ended the process with exit status N" (or "with signal N"; no "TOOL: "
    /// when `tool` is empty). On the exit paths `atExit` is then called with the report so
    /// far, its `cutShort` set (and the file being opened listed as failed), for the host to
    /// write its outputs; an exception from it is dropped. On the signal path only
    /// async-signal-safe calls run, on an alternate stack: the line (prepared before the init;
    /// for an open, the path escaped in place) is written, each file of `removeOnSignal` is
    /// unlinked (an output opened for the report would stay half-written), and nothing else.
    /// The process then ends as it would have: with the plugin's exit status, or with the
    /// signal through the action installed before the load. The watch is armed once per load
    /// and costs an open nothing.
    ///
    /// Limits: one load of the process is watched at a time (a second recorder's load on
    /// another thread meanwhile goes unwatched); an ending from another thread is not
    /// claimed; the exit handlers of libraries loaded during the load run before `atExit`;
    /// quick_exit() is seen under glibc only; _exit() and
    /// SIGKILL cannot be seen; a handler the host installs for these signals during the load
    /// is replaced when the load ends; an open from an init is named as that init.
    void watchInitEndings(const std::string& tool, std::function<void(const LoadReport&)> atExit,
                          std::vector<std::string> removeOnSignal = {});

private:
    friend struct Impl::RecorderDoor;
    double now() const;
    bool recording() const { return depth_ == 1; }
    void build() const;

    std::shared_ptr<Impl::RecordedLoad> log_;
    mutable LoadReport report_;
    mutable bool built_ = true;
    bool finished_ = true;
    std::size_t depth_ = 0;
    std::shared_ptr<Impl::EndingWatch> ending_;
};

/// Computes the warnings of `report` from its other fields; `initialisedBefore` tells
/// which providers count as initialised in this process (key, name). Replaces
/// `report.warnings`. LoadRecorder calls it when a load ends.
PLUGINLOADER_EXPORT void computeWarnings(
    LoadReport& report,
    const std::function<bool(const std::string& key, const std::string& name)>& initialisedBefore);

/// The report as readable text: the load, the directory, each file with its outcome and
/// what it registered, the plugins with group, init outcome and time, then the warnings.
/// Every name is escaped as Vorn::escapeControl does, so each item stays one line.
PLUGINLOADER_EXPORT void writeReportText(std::ostream& out, const LoadReport& report);
/// The report as one JSON document (its keys are described in docs/report.md).
PLUGINLOADER_EXPORT void writeReportJson(std::ostream& out, const LoadReport& report);
/// The plugin graph in Graphviz dot: a node a plugin, clustered by group, an edge a
/// requirement labelled with its features, from dependent to provider. After a failed
/// sort the unsorted plugins and the edges on a cycle are drawn in red.
PLUGINLOADER_EXPORT void writeReportDot(std::ostream& out, const LoadReport& report);
/// The load as Chrome trace-event JSON: one complete ("X") event for the load, each file
/// opened and each init, times in microseconds from the load's start.
PLUGINLOADER_EXPORT void writeReportTraceEvents(std::ostream& out, const LoadReport& report);
/// The plugins by time spent (opening their file, plus their init), slowest first, and the
/// loader's own share of the load's time.
PLUGINLOADER_EXPORT void writeReportTimings(std::ostream& out, const LoadReport& report);

/// `text` as a JSON string literal, quotes included, valid JSON for any bytes: `"` and `\`
/// are escaped, control characters (0x00 to 0x1f, 0x7f) and U+2028, U+2029 are written as
/// \u00XX or \u2028, \u2029, well-formed UTF-8 is kept as it is, and each byte that is not
/// part of well-formed UTF-8 is written as \u00XX of its value. Since valid characters from
/// U+0080 on are never escaped, \u0080 to \u00ff in the output always stand for such a byte.
PLUGINLOADER_EXPORT std::string jsonString(const std::string& text);

} // namespace Plugin
