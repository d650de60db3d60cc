// Predicting a load: the load's own directory choice, admission and scan, with the ELF
// reader where the load would open a library, then the sort of the declared plugins. The
// prediction is the load report the load would record, with what only a prediction knows.
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include <ostream>
#include <string>
#include <vector>

namespace PluginInspect {

/// The load to predict: the front door's arguments, and how to predict it.
struct Request {
    std::string key, pluginDir, pluginFiles, searchPath, group;
    /// Predict a lazy load (with a group): the files it would not open are deferred.
    bool lazy = false;
    /// Predict each open as the dynamic linker would decide it, in the scope of `host` (a
    /// program's path); false: only the metadata is read.
    bool resolve = false;
    std::string host;
    /// The caller exits once it has the prediction: what the prediction builds for itself (the
    /// model of the dynamic linker, the files scanned) is left to the end of the process instead
    /// of being released piece by piece, and stays reachable, so no leak check reports it.
    bool exiting = false;
};

/// What the prediction knows of one file beyond the load report's record of it.
struct FileFinding {
    /// Its notes were read, so its plugins are those they declare; false for a file without
    /// notes, whose plugins only running it tells.
    bool hasMetadata = false;
    /// It carries the mark of a registration by name: it registers more than its notes say.
    bool registersByName = false;
    /// The file an earlier open of the scan reached the same library through (a link).
    std::string sameAs;
    /// What its notes declare, each as the loaders would take it: accepted, or rejected with
    /// the loader's text and, for a duplicate name, the file of the first. Also for a deferred
    /// file, whose registrations the load never hears; the report keeps their names only.
    std::vector<Plugin::RegistrationRecord> declared;
    /// When it would open: its weak references that nothing in scope defines, sorted.
    std::vector<std::string> unresolvedWeak;
};

/// A warning of the prediction's own, which a load could not record.
struct Warning {
    std::string kind;
    std::string text;
};

/// A plugin of the order the load would initialise its key's plugins in.
struct OrderedPlugin {
    std::string name;
    std::string group;
};

/// What the load would do, as its recorder would have it, and what only a prediction knows.
struct Prediction {
    Request request;
    /// The load report of the load: durations 0, and the inits those the walk would run, not
    /// their outcomes, which only running them tells. Each file also has what an inspector
    /// sets: its damage, the guard's screen of its headers and, for each file the load would
    /// open when opens are predicted, whether the dynamic linker would open it.
    Plugin::LoadReport report;
    std::vector<FileFinding> files; ///< one for each of report.files, in the same order
    /// Why the host's scope is incomplete, or empty.
    std::string hostProblem;
    /// The directory's reads that failed, each after the entry it names (the load goes on).
    std::vector<std::string> readFailures;
    /// "no-metadata" and "unresolved-weak": they follow the report's.
    std::vector<Warning> warnings;
};

/// Tells `observer` what the load that `request` describes would tell it, in the same order:
/// the start, the plugin list not read, the directories tried, each file with the
/// registrations its opening would bring, the sort (of `graph`, a fresh one, left as the sort
/// leaves it), the inits the walk would run or skip, and the end. Creates the key's loader,
/// which reads the plugin list, and decides admission as the load does, with its traces;
/// reads the notes of each file the load would open, and opens none. Registers nothing in the
/// loaders. Durations are 0. std::bad_alloc and std::regex_error from the plugin list pass.
void predictLoad(const Request& request, PluginGraph& graph, Plugin::LoadObserver& observer);

/// The prediction: a LoadRecorder hears predictLoad, and each file gets what the prediction
/// found in it; the no-metadata warnings are added. Registers the declared plugins in their
/// keys' loaders, where the recorder reads their groups, as a load would leave them: for a
/// process that loads nothing itself. `graph` as for predictLoad.
Prediction predict(const Request& request, PluginGraph& graph);

/// Every warning of the prediction, in the order a reader is shown them: the failed reads of
/// the directory, the load report's, then the prediction's own.
std::vector<Warning> allWarnings(const Prediction& prediction);

/// The prediction for a reader: each file and what it declares, the result and the warnings.
/// Names are escaped so that each item stays one line.
void writeText(std::ostream& out, const Prediction& prediction);

/// The plugins of the key in the order the load would initialise them, when it would succeed;
/// empty when it would fail.
std::vector<OrderedPlugin> orderOf(const Prediction& prediction);

/// Only what the bare order needs of a prediction, without its load report, whose recording
/// registers the declared plugins in their keys' loaders (with their traces, and a reading of
/// the plugin list for each other key's loader).
struct Order {
    std::vector<OrderedPlugin> plugins; ///< empty when the load would fail
    std::string error;                  ///< the load's error, or empty
    bool sortRan = false;
    bool mayEndHost = false; ///< as mayEndHost of a prediction
    /// After a failed sort, for its explanation: the files as the load report would list them
    /// (path, outcome, reason, open, registrations, the plugins of other keys) and what the
    /// prediction found in each, one for each of report.files.
    Plugin::LoadReport report;
    std::vector<FileFinding> files;
};
/// The order of the load that `request` describes; `graph` as for predictLoad.
Order predictOrder(const Request& request, PluginGraph& graph);

/// One plugin a line after `indent`: NAME (GROUP).
void writeOrder(std::ostream& out, const std::vector<OrderedPlugin>& order, const char* indent);

/// Whether opening a file the load would open may end the process: it is damaged and its
/// headers show a fault to come (the guard's screen refuses it), so the host may not return.
bool mayEndHost(const Prediction& prediction);

} // namespace PluginInspect
