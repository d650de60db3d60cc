// Predicting a load: the load's own directory choice, admission and scan, with the ELF
// reader where the load would open a library, then the sort of the declared plugins.
#pragma once

#include "elf/OpenFailure.h"
#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace PluginInspect {

/// What the load would do, as data; the fields are named as in the load report.
struct Report {
    /// Deferred: a lazy load would not open it.
    enum class Outcome { Opened, Skipped, Failed, Damaged, Deferred };

    /// As the load would report it: accepted, or rejected under its key with the loader's
    /// text and, for a duplicate name, the file of the first.
    using Registration = Plugin::RegistrationRecord;
    struct File {
        std::string path;
        Outcome outcome = Outcome::Opened;
        /// What the load would tell its observer about the file; for a damaged file, the
        /// damage stands in for the dynamic linker's text.
        Plugin::FileDecision decision;
        std::string reason; ///< why skipped or failed
        std::string damage;
        /// Why a guarded load refuses the file without opening it, its headers showing a fault
        /// to come (the guard's screen of the same headers); empty when it would not.
        std::string screen;
        bool hasMetadata = false;
        /// The file an earlier open of the scan reached the same library through (a link).
        std::string sameAs;
        std::vector<Registration> registrations;
        /// Whether the dynamic linker would open it, for each file the load would open when
        /// opens are predicted.
        bool hasOpen = false;
        ::Plugin::Impl::OpenFailure open;
        /// When it would open: its weak references that nothing in scope defines, sorted.
        std::vector<std::string> unresolvedWeak;
    };
    struct Plugin {
        std::string name;
        std::string group;
        std::string file;
    };
    struct Warning {
        std::string kind;
        std::string text;
    };

    /// Predict a lazy load (with a group): the files it would not open are Deferred.
    bool lazy = false;
    std::string key, pluginDir, pluginFiles, searchPath, group;
    /// Predict each open as the dynamic linker would decide it, in the scope of `host` (a
    /// program's path); false: only the metadata is read.
    bool resolve = false;
    std::string host;
    /// Why the host's scope is incomplete, or empty.
    std::string hostProblem;
    std::vector<std::pair<std::string, bool>> directoriesTried;
    std::string directory;
    /// The plugin list is configured but was not read, so every file is admitted.
    bool listNotRead = false;
    std::string listFile, listReason;
    bool failed = false;
    std::string error;
    bool sortRan = false;
    std::string sortError;
    std::vector<File> files;
    std::vector<Plugin> plugins; ///< sorted when the sort succeeded, else in registration order
    std::vector<Warning> warnings;
};

/// Predicts the load that `request` (its key, pluginDir, pluginFiles, searchPath and group)
/// describes: creates the key's loader, which reads the plugin list, then resolves the
/// directory, walks the files and decides their admission as the load does, with its traces,
/// reads the notes of each admitted file, and sorts the declared plugins in `graph`, a fresh
/// graph left as the sort leaves it. Opens no library. A failure of the load becomes
/// `failed` and `error`; std::bad_alloc and std::regex_error from the plugin list pass.
Report inspect(const Report& request, PluginGraph& graph);

/// Tells `observer` what the load would tell it, in the same order: the start, the
/// directories tried, each file with the registrations its opening would bring, the sort (of
/// `graph`, as inspect left it), the inits the walk would run or skip, and the end.
/// Durations are 0; the inits are the walk's, not their outcomes, which only running them tells.
void replay(const Report& report, const PluginGraph& graph, Plugin::LoadObserver& observer);

/// The prediction as the load report of `plugin-host --json` and `--dot`: a LoadRecorder
/// hears it replayed, and each damaged file gets its damage. Records the declared plugins in
/// their keys' loaders, where the recorder reads their groups, as a load would leave them:
/// for a process that loads nothing itself.
Plugin::LoadReport loadReport(const Report& report, const PluginGraph& graph);

/// Adds to `report.warnings` those of `loadReport` (other-key, duplicate, shared-feature,
/// provider-not-initialised, nothing-loaded, file-failed) and one no-metadata warning for each
/// file the load would open whose plugins are known only by running it.
void takeWarnings(Report& report, const Plugin::LoadReport& loadReport);

/// The report for a reader: each file and what it declares, the result and the warnings.
/// Names are escaped so that each item stays one line.
void writeText(std::ostream& out, const Report& report);

/// Whether a file the load would open is damaged.
bool anyDamage(const Report& report);

} // namespace PluginInspect
