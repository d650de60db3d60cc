// plugin-host: loads one plugin directory through the loader's front door and reports on it.
#include "Explain.h"
#include "ToolOptions.h"

#include "admission/ColdStartPrefetch.h"
#include "guard/Guard.h"
#include "loader/LazyLoad.h"
#include "system/System.h"
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <PluginLoaderVersion.h>
#include <Vorn/Trace.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Loads one plugin directory in this process and turns the outcome into texts, report files and an
// exit status. main fills one HostOptions from the command line, settles clashes and the guard
// cache, and hands it to a HostRun, which opens the report files, installs a recorder, runs the
// load and then follows either the failure path or afterLoad. The recorder's report feeds the
// report writers, the terminal summary and the explanation of a failed sort. Order matters: sinks
// open before the load, the recorder is installed before it, and the order lines are collected
// before the dump rewrites the graph's names.
const char* const Usage =
    "usage: plugin-host [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                   [--trace LEVEL] [--dump] [--order] [--explain] [--report]\n"
    "                   [--json FILE] [--timings] [--dot FILE] [--trace-events FILE]\n"
    "                   [--strict] [--guard] [--guard-forget] [--prefetch] [--lazy] [--quiet]\n"
    "                   PLUGIN_DIR\n";

// Printed straight after Usage by --help, hence the blank line at its start. The defaults and exit
// statuses described here are decided elsewhere in the code, so a change there needs one here.
const char* const Help =
    "\n"
    "Loads the plugins of PLUGIN_DIR under the loader key KEY, sorts them by their features\n"
    "and initialises those of GROUP (all when no group is given) in dependency order.\n"
    "\n"
    "  --key KEY            loader key the plugins register under (default: empty)\n"
    "  --files NAMES        only these library files, separated by blanks, opened in\n"
    "                       ascending byte order; the first that fails ends the load\n"
    "                       (default: every entry of the directory, failures only reported)\n"
    "  --search-path PATHS  directory prefixes separated by ':', tried in ascending byte order;\n"
    "                       the first PREFIX/PLUGIN_DIR that exists is loaded\n"
    "                       (default: the directory is /usr/lib/PLUGIN_DIR)\n"
    "  --group GROUP        initialise only plugins registered with exactly this group\n"
    "  --trace LEVEL        trace levels 0 to LEVEL of PluginLoader on standard error\n"
    "                       (0 failures, 1 admission and progress, 3 registrations, 5 detail)\n"
    "  --dump               after a successful load, print the plugin graph\n"
    "  --order              after a successful load, print the sorted plugins, one a line,\n"
    "                       as NAME (GROUP)\n"
    "  --explain            when the sort fails, print after the error what the graph shows:\n"
    "                       the cycles, the missing features or the shared features, on\n"
    "                       lines beginning \"explain: \"; \"a -[f]-> b\" reads: a requires f,\n"
    "                       which b provides, so b must be initialised before a; for a\n"
    "                       missing feature, the files whose notes declare a provider that\n"
    "                       gave nothing, and why\n"
    "  --report             after the load, successful or not, print the load report:\n"
    "                       the directory, each file with its outcome and what it\n"
    "                       registered, the plugins with group, init outcome and time,\n"
    "                       and the warnings\n"
    "  --json FILE          write the load report as one JSON document to FILE\n"
    "                       (-: standard output, where plugins may write too; one output\n"
    "                       on -, of --json, --dot and --trace-events, takes standard\n"
    "                       output, and --report, --timings, --order and --dump then\n"
    "                       write to standard error)\n"
    "  --timings            print the plugins by time spent opening and in init, slowest\n"
    "                       first, with the loader's own share of the load\n"
    "  --dot FILE           write the plugin graph in Graphviz dot to FILE (-: standard\n"
    "                       output); after a failed sort the unsorted plugins and the\n"
    "                       edges on a cycle are red\n"
    "  --trace-events FILE  write the load as Chrome trace-event JSON to FILE (-: standard\n"
    "                       output), for trace viewers\n"
    "  --strict             exit 1 when the load succeeded but raised a warning\n"
    "  --guard              guarded loading: open new or changed files in a scan process first,\n"
    "                       and fail a file that ends it instead of letting it end the host\n"
    "  --guard-forget       empty the guard's verdict cache first (alone: only that)\n"
    "  --prefetch           when the first library to open is not in the page cache, have\n"
    "                       the kernel read the directory's files ahead of the opens\n"
    "  --lazy               lazy loading of KEY: with a GROUP, open only the files whose\n"
    "                       metadata notes declare its plugins and what they need (and files\n"
    "                       without notes); the inits and any error are a full load's\n"
    "  --quiet              no summary line: when standard error is a terminal, a load that\n"
    "                       skipped or failed files, initialised nothing, warned or ended in\n"
    "                       an init that threw ends with one line saying so (and whose init)\n"
    "  --help               print this help\n"
    "  --version            print the version of the loader and exit\n"
    "\n"
    "Environment:\n"
    "  VORN_TRACE                     trace levels, e.g. PluginLoader=5 (--trace adds to it)\n"
    "  VORN_LOG_RATE_LIMIT_SECONDS    window in which a repeated event is dropped\n"
    "                                 (default 10, 0: off)\n"
    "  FWK_PLUGIN_CTIME_LIMIT         skip files whose status changed after this time\n"
    "                                 (seconds since the epoch)\n"
    "  V9_CURRENT_PACKAGE             package whose plugin list admits files;\n"
    "                                 unset: no list, every file is admitted\n"
    "  CPP_PLUGIN_LOADING_FROM_DEPS   exactly 0 switches the plugin list off\n"
    "  TEST_PLUGIN_JSON_FPATH         path of the plugin list, instead of\n"
    "                                 /bld/deps/PACKAGE/CppPlugin.json; the list then governs\n"
    "                                 directories whose path contains testPlugins\n"
    "  V9_MOCK                        exactly 1 silences a plugin list that does not open\n"
    "  PLUGIN_LOADER_GUARD            exactly 1 turns guarded loading on (as --guard)\n"
    "  PLUGIN_LOADER_GUARD_TIMEOUT    seconds a scan process may take for one file\n"
    "                                 (default 10)\n"
    "  PLUGIN_LOADER_GUARD_CACHE      the guard's verdict cache file (default\n"
    "                                 $XDG_CACHE_HOME/pluginloader/guard.cache, else\n"
    "                                 $HOME/.cache/pluginloader/guard.cache, else none)\n"
    "  PLUGIN_LOADER_LAZY             exactly 1 turns lazy loading on for every key (as --lazy)\n"
    "  PLUGIN_LOADER_METADATA_CACHE   lazy loads' cache of the files' notes (default\n"
    "                                 $XDG_CACHE_HOME/pluginloader/metadata.cache, else\n"
    "                                 $HOME/.cache/pluginloader/metadata.cache; empty: none)\n"
    "  PLUGIN_LOADER_SCANNER          the scan program (default: pluginloader/plugin-scan\n"
    "                                 beside libPluginLoader.so.0)\n"
    "  PLUGIN_LOADER_PREFETCH         exactly 1 turns the cold-start prefetch on (as --prefetch)\n"
    "\n"
    "Exit status: 0 loaded, 1 the load failed, 2 usage error.\n"
    "With --strict, a load that succeeded but raised a warning exits 1 as well.\n";

const ToolCommand Command = {"plugin-host", Usage, Help};

/// The load-report options: what to write after the load, and where.
struct ReportOptions {
    bool text = false;
    bool timings = false;
    bool strict = false;
    // Empty means not asked for and "-" means standard output, here and in the two below; the
    // option table refuses an empty value, so empty cannot come from the user.
    std::string json;
    std::string dot;
    std::string traceEvents;

    // True when an option needs the load report. `strict` counts though it writes nothing, because
    // afterLoad looks at the warnings only inside its any() branch; --order and --dump are left
    // out, as they read the graph instead.
    bool any() const {
        return text || timings || strict || !json.empty() || !dot.empty() || !traceEvents.empty();
    }
};

struct ReportSinks {
    ReportSink json;
    ReportSink dot;
    ReportSink traceEvents;
};

std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// The line for a person at a terminal, or empty when the load needs none: a load that
/// skipped (other than hidden names) or failed files, initialised nothing or warned.
std::string summaryLine(const Plugin::LoadReport& report, bool reportShown) {
    using Outcome = Plugin::FileDecision::Outcome;
    using Skip = Plugin::FileDecision::Skip;
    std::size_t files = 0, failed = 0, skipped = 0, initialised = 0;
    std::map<std::string, std::size_t> skips; // by reason, in the words of the report
    bool notable = false;
    for (const Plugin::LoadReport::File& file : report.files) {
        const std::string::size_type slash = file.path.rfind('/');
        const std::string name =
            slash == std::string::npos ? file.path : file.path.substr(slash + 1);
        // The directory's own two entries are no files to a reader, so they enter neither the
        // totals nor the reasons.
        if (name == "." || name == "..")
            continue;
        ++files;
        if (file.outcome == Outcome::Failed) {
            ++failed;
            notable = true;
        } else if (file.outcome == Outcome::Skipped) {
            ++skipped;
            // A hidden name is counted and listed but does not by itself call for a line; one
            // already called for stays so.
            notable = notable || file.skip != Skip::Hidden;
            ++skips[file.skip == Skip::Hidden              ? "hidden name"
                    : file.skip == Skip::NotInList         ? "not in the plugin list"
                    : file.skip == Skip::ChangedAfterLimit ? "changed after the limit"
                    : file.skip == Skip::NotRegularFile    ? "not a regular file"
                                                           : "skipped"];
        }
    }
    // The exception's own line does not say whose init threw it.
    const std::string* threw = nullptr;
    for (const Plugin::LoadReport::PluginEntry& plugin : report.plugins) {
        initialised += plugin.status == Plugin::LoadReport::Status::Initialised;
        // Only the first is kept, as the line names one plugin. The pointer reaches into `report`,
        // which outlives its use below.
        if (plugin.status == Plugin::LoadReport::Status::Threw && !threw)
            threw = &plugin.name;
    }
    // Having initialised nothing is notable even without a failure, as with a group that no plugin
    // carries.
    notable = notable || initialised == 0 || !report.warnings.empty() || threw;
    if (!notable)
        return std::string();
    std::string line = "plugin-host: " + counted(files, "file", "files");
    if (skipped) {
        line += ", " + std::to_string(skipped) + " skipped (";
        bool first = true;
        // Counts appear only when there is more than one reason: two hidden files give "2 skipped
        // (hidden name)", one hidden and one unlisted give "2 skipped (1 hidden name, 1 not in the
        // plugin list)".
        for (const auto& skip : skips) {
            line += (first ? "" : ", ") +
                    (skips.size() > 1 ? std::to_string(skip.second) + " " : std::string()) +
                    skip.first;
            first = false;
        }
        line += ")";
    }
    if (failed)
        line += ", " + std::to_string(failed) + " failed";
    line += ", " + counted(initialised, "plugin initialised", "plugins initialised") + ", " +
            counted(report.warnings.size(), "warning", "warnings");
    if (threw)
        line += ", the init of plugin " + Vorn::escapeControl(*threw) + " threw";
    if (!reportShown)
        line += "; --report tells more";
    return line;
}

/// Everything the command line chose.
struct HostOptions {
    LoadChoice choice;
    bool dump = false;
    bool order = false;
    bool explainSort = false;
    ReportOptions reports;
    // Acted on in main before the load, and enough on its own to run without a directory.
    bool guardForget = false;
    // Kept until the whole line is read, because lazy loading is set per key and --key may come
    // after --lazy.
    bool lazy = false;
    bool quiet = false;
};

/// plugin-host's options, each taken into `options` as it is read.
std::vector<ToolOption> hostOptions(HostOptions& options) {
    // The callbacks below refer to the caller's HostOptions, not to a copy, so it must outlive the
    // table and stay where it is.
    ReportOptions& reports = options.reports;
    std::vector<ToolOption> table = loadChoiceOptions(options.choice);
    const char* const file = "a file (-: standard output)";
    table.insert(
        table.end(),
        {ToolOption::flag("--dump", [&] { options.dump = true; }),
         ToolOption::flag("--order", [&] { options.order = true; }),
         ToolOption::flag("--explain", [&] { options.explainSort = true; }),
         ToolOption::flag("--report", [&] { reports.text = true; }),
         ToolOption::flag("--timings", [&] { reports.timings = true; }),
         ToolOption::flag("--strict", [&] { reports.strict = true; }),
         ToolOption::value("--json", file, reports.json, true),
         ToolOption::value("--dot", file, reports.dot, true),
         ToolOption::value("--trace-events", file, reports.traceEvents, true),
         ToolOption::flag("--guard", [] { Plugin::Impl::setGuardEnabled(true); }),
         ToolOption::flag("--guard-forget", [&] { options.guardForget = true; }),
         ToolOption::flag(
             "--prefetch",
             [] { Plugin::Impl::System::setEnvironmentValue(Plugin::Impl::PrefetchEnvVar, "1"); }),
         ToolOption::flag("--lazy", [&] { options.lazy = true; }),
         ToolOption::flag("--quiet", [&] { options.quiet = true; })});
    return table;
}

/// The run of one load: its options, the report files opened before it and what it recorded.
class HostRun {
public:
    // Keeps a reference to the options, and the recorder's callback keeps `this`; so the options
    // must outlive the run, and the run must not move after watchEndings.
    explicit HostRun(const HostOptions& options) : options_(options) {}

    /// Opens the report files; false, with the usage error written, when one cannot be.
    bool openSinks() {
        const ReportOptions& reports = options_.reports;
        // After this each sink knows its path, on which textOut and writeReports depend. Existing
        // files are emptied here, before the load, even if the load then fails.
        return openReportSinks(Command, {{&sinks_.json, &reports.json},
                                         {&sinks_.dot, &reports.dot},
                                         {&sinks_.traceEvents, &reports.traceEvents}});
    }

    /// Loads the directory and writes what the options ask for; the exit status.
    int run() {
        // Comes first, so that the recorder is in place when the load starts. A failed load exits
        // 1 whether or not its reports could be written.
        watchEndings();
        if (!load())
            return 1;
        return afterLoad();
    }

private:
    /// Where the texts asked for go: standard output, unless a report file takes it.
    std::ostream& textOut() const {
        // Keeps a JSON or dot document on standard output free of other texts from here: with
        // `--json - --order` the order lines go to standard error.
        const bool taken = sinks_.json.toStandardOutput() || sinks_.dot.toStandardOutput() ||
                           sinks_.traceEvents.toStandardOutput();
        return taken ? std::cerr : std::cout;
    }

    /// Always recorded: a plugin whose init ends the process is named, and a person at a
    /// terminal gets the summary. Neither changes what a load writes otherwise.
    void watchEndings() {
        const ReportOptions& reports = options_.reports;
        std::vector<std::string> outputFiles;
        for (const std::string* path : {&reports.json, &reports.dot, &reports.traceEvents})
            if (!path->empty() && *path != "-")
                outputFiles.push_back(*path);
        // If an init ends the process, run() never gets to its own report writing, so the callback
        // writes the report it is handed, through the same sinks and hence only once they are
        // open.
        recorder_.watchInitEndings(
            "plugin-host",
            [this](const Plugin::LoadReport& cut) {
                if (options_.reports.any())
                    writeReports(cut);
            },
            outputFiles);
        installed_.reset(new Plugin::LoadRecorder::Installed(recorder_));
    }

    /// Runs the load; false, with what the failure asks for written, when it throws.
    bool load() {
        const LoadChoice& choice = options_.choice;
        bool explain = false;
        try {
            Plugin::Impl::LoaderImpl::loadPlugins(choice.key, choice.pluginDir, choice.pluginFiles,
                                                  choice.searchPath, choice.group);
            installed_.reset();
            return true;
        } catch (const std::exception& e) {
            const char* const what = e.what();
            // what() of a plugin's own exception class may return null, from which a std::string
            // must not be built.
            const std::string message = what ? what : "";
            Vorn::writeErrorLine("plugin-host: " + message);
            // Only a failed sort leaves an account; any other failure gets no explanation.
            explain = options_.explainSort;
        } catch (...) {
            // Plugins can throw anything at all; such a value has no text to print, and `explain`
            // stays false, so no sort is explained.
            std::cerr << "plugin-host: a plugin threw an exception of unknown type" << std::endl;
        }
        installed_.reset();
        // Explanation, reports, then summary: the one-line summary comes last, where a person at
        // the terminal sees it.
        if (explain)
            explainFailedSort(recorder_.report());
        if (options_.reports.any())
            writeReports(recorder_.report());
        summarise(recorder_.report());
        return false;
    }

    void explainFailedSort(const Plugin::LoadReport& report) const {
        const std::string& key = options_.choice.key;
        // A lazy load that failed on the full load's verdict explains that sort.
        const PluginGraph* verdict = Plugin::Impl::lazyFailedVerdict(key);
        const PluginGraph& graph =
            verdict ? *verdict : Plugin::Impl::SorterLoader::instance(key)->pluginGraph_;
        explainSortFailure(std::cerr, graph);
        // The files' notes tell what a file that registered nothing would have provided.
        explainUnprovided(std::cerr, graph, report, [&](std::size_t i) {
            const Plugin::LoadReport::File& file = report.files[i];
            // A file counts as having done its part when this load opened it, it registered
            // something, and every registration was accepted under this key. The emptiness test is
            // needed, since the loop below would leave an empty list true. One refused
            // registration out of three is enough to have the notes read.
            bool asDeclared = file.outcome == Plugin::FileDecision::Outcome::Opened &&
                              !file.loadedBefore && !file.registrations.empty();
            for (const Plugin::LoadReport::Registration& registration : file.registrations)
                asDeclared = asDeclared && registration.accepted && registration.key == key;
            if (!asDeclared)
                return readFileNotes(file.path);
            // Stands for the notes of such a file without reading it: metadata is marked present
            // and nothing else is filled in here.
            FileNotes registered;
            registered.hasMetadata = true;
            return registered;
        });
    }

    /// After a load that returned: the order, the dump, the reports and --strict's verdict.
    int afterLoad() {
        const ReportOptions& reports = options_.reports;
        // Built now, before --dump escapes the names inside the graph, and only when something
        // reads it: a thousand plugins' report costs more than the loader's own work on them.
        const Plugin::LoadReport none;
        // When neither the report options nor the summary want it, the empty `none` stands in; the
        // uses below are then skipped or return at once.
        const Plugin::LoadReport& report = reports.any() || summary() ? recorder_.report() : none;
        Plugin::Impl::SorterLoader& loader =
            *Plugin::Impl::SorterLoader::instance(options_.choice.key);
        // Collected before the dump, which rewrites the node names that orderOf uses to look up
        // groups; a name changed by escaping would miss its entry. The lines are still printed
        // after the dump.
        const std::string orderLines = options_.order ? orderOf(loader) : std::string();
        if (options_.dump)
            dump(loader.pluginGraph_);
        textOut() << orderLines;
        int status = 0;
        if (reports.any()) {
            // With --strict alone this writes no report and returns true, so the warnings are
            // still checked. A report file that could not be written gives status 1 by itself.
            if (!writeReports(report))
                status = 1;
            else if (reports.strict && !report.warnings.empty()) {
                for (const Plugin::LoadReport::Warning& warning : report.warnings)
                    std::cerr << "plugin-host: warning: " << Plugin::warningName(warning.kind)
                              << ": " << Vorn::escapeControl(warning.text) << "\n";
                status = 1;
            }
        }
        std::cerr << std::flush;
        summarise(report);
        return status;
    }

    /// The sorted plugins, one a line, each name and group escaped so that none forges a line.
    static std::string orderOf(Plugin::Impl::SorterLoader& loader) {
        std::string lines;
        for (const PluginGraphNode& node : loader.pluginGraph_.nodes_)
            lines += Vorn::escapeControl(node.name_) + " (" +
                     Vorn::escapeControl(loader.pluginInfos_[node.name_].pluginGroup) + ")\n";
        return lines;
    }

    /// The dump cannot tell a line feed inside a name from its own, so the texts are escaped in
    /// the graph itself, which nothing reads afterwards.
    void dump(PluginGraph& graph) const {
        for (PluginGraphNode& node : graph.nodes_) {
            node.name_ = Vorn::escapeControl(node.name_);
            for (Orto::Tokenizer* features : {&node.provides_, &node.requires_}) {
                std::string words;
                bool escaped = false;
                for (const std::string& word : *features) {
                    const std::string shown = Vorn::escapeControl(word);
                    escaped = escaped || shown != word;
                    words += shown + " ";
                }
                // A list with nothing to escape keeps its Tokenizer as it is; a single changed
                // word has the whole list rebuilt from `words`.
                if (escaped)
                    *features = Orto::Tokenizer(words);
            }
        }
        textOut() << graph;
    }

    /// Writes what the report options ask for; returns false when a file could not be written.
    bool writeReports(const Plugin::LoadReport& report) {
        const ReportOptions& reports = options_.reports;
        std::ostream& out = textOut();
        if (reports.text)
            Plugin::writeReportText(out, report);
        if (reports.timings)
            Plugin::writeReportTimings(out, report);
        // Sent out now, since the process may be ending: this also runs from the recorder's
        // callback.
        out << std::flush;
        // In the loop below write stands left of `&&`, so a failure does not keep the later sinks
        // from being written; it only makes the result false. If the JSON file fails, the dot file
        // is still tried.
        bool written = true;
        for (auto output : {std::make_pair(&sinks_.json, Plugin::writeReportJson),
                            std::make_pair(&sinks_.dot, Plugin::writeReportDot),
                            std::make_pair(&sinks_.traceEvents, Plugin::writeReportTraceEvents)})
            if (output.first->wanted())
                written = output.first->write("plugin-host", output.second, report) && written;
        return written;
    }

    // Descriptor 2 is standard error, where the summary goes; redirected to a file or a pipe, it
    // gets no summary.
    bool summary() const { return !options_.quiet && ::isatty(2); }

    void summarise(const Plugin::LoadReport& report) const {
        if (!summary())
            return;
        const std::string line = summaryLine(report, options_.reports.text);
        if (!line.empty())
            Vorn::writeErrorLine(line);
    }

    const HostOptions& options_;
    ReportSinks sinks_;
    Plugin::LoadRecorder recorder_;
    // Declared after recorder_, and so destroyed before it: the Installed object was made from
    // that recorder and must not outlast it.
    std::unique_ptr<Plugin::LoadRecorder::Installed> installed_;
};

} // namespace

int main(int argc, char** argv) {
    HostOptions options;
    // The table lives only for this call, and its callbacks write into `options`. A result of -1
    // means go on; 0 and 2 are exit statuses.
    const int parsed = readCommandLine(argc, argv, Command, hostOptions(options), options.choice);
    if (parsed >= 0)
        return parsed;
    const ReportOptions& reports = options.reports;
    // Judged once the whole line is read, as options come in any order and a later value replaces
    // an earlier one: `--json - --json out` does not clash with `--dot -`. Two left on "-" would
    // mix their documents in one stream, so `--json - --dot -` exits 2.
    const std::string clash =
        standardOutputClash({{"--json -", reports.json == "-"},
                             {"--dot -", reports.dot == "-"},
                             {"--trace-events -", reports.traceEvents == "-"}});
    if (!clash.empty())
        return usageError(Command, clash);
    // Done before the directory is asked for, so that it works alone, and before the load, so that
    // it comes too late for none of it. Failing to empty the cache ends the run with 1 before
    // anything is loaded.
    if (options.guardForget) {
        std::string error;
        if (!Plugin::Impl::forgetGuardCache(error)) {
            std::cerr << "plugin-host: " << Vorn::escapeControl(error) << std::endl;
            return 1;
        }
        if (!options.choice.haveDir)
            return 0;
    }
    // haveDir is tested, not the text: an empty operand counts as given.
    if (!options.choice.haveDir)
        return usageError(Command, "missing PLUGIN_DIR");
    if (options.lazy)
        Plugin::setLazyLoading(options.choice.key, true);
    HostRun run(options);
    // An output that cannot be opened counts as a usage error, so the tool exits 2 without
    // starting the load.
    if (!run.openSinks())
        return 2;
    return run.run();
}
