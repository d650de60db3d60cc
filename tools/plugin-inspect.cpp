// plugin-inspect: tells what a load of one plugin directory would do, from the metadata notes
// of its library files, without opening any of them as a library.
#include "Explain.h"
#include "Inspection.h"
#include "ToolOptions.h"
#include "WeakReferences.h"

#include "admission/Admission.h"
#include "elf/ElfReader.h"
#include "support/Environment.h"
#include "system/LinkerView.h"
#include "system/System.h"
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <PluginLoaderVersion.h>
#include <Vorn/ErrorLine.h>
#include <tokenizer/Tokenizer.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The text is kept by hand: nothing derives it from the option table, so an option added to
// inspectOptions needs a place both here and in Help.
const char* const Usage =
    "usage: plugin-inspect [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                      [--trace LEVEL] [--order] [--json FILE] [--dot FILE] [--strict]\n"
    "                      [--host PROGRAM | --no-resolve] [--lazy] [--explain] [--quiet]\n"
    "                      [--prefetch] PLUGIN_DIR\n";

// It starts with a line break, so that it can follow Usage directly. Its statements on output
// routing and exit status are carried out by main, bareOrder and fullPrediction; a change to those
// must be repeated here.
const char* const Help =
    "\n"
    "Tells what `plugin-host` with the same options would do with PLUGIN_DIR: which files the\n"
    "load would open, what each declares, the order of the plugins or the error of the load,\n"
    "and its warnings. It reads each library's metadata notes with a bounds-checked ELF\n"
    "reader and opens none of them as a library, so no plugin code runs and a damaged file\n"
    "is reported, not loaded.\n"
    "\n"
    "  --key KEY            loader key the load would use (default: empty)\n"
    "  --files NAMES        only these library files, separated by blanks, in ascending byte\n"
    "                       order; the first that fails would end the load\n"
    "                       (default: every entry of the directory, in the directory's order)\n"
    "  --search-path PATHS  directory prefixes separated by ':', tried in ascending byte order;\n"
    "                       the first PREFIX/PLUGIN_DIR that exists is inspected\n"
    "                       (default: the directory is /usr/lib/PLUGIN_DIR)\n"
    "  --group GROUP        the group the load would initialise (default: all)\n"
    "  --trace LEVEL        trace levels 0 to LEVEL of PluginLoader on standard error: the\n"
    "                       load's own admission traces\n"
    "  --order              print only the order the load would produce, one plugin a line,\n"
    "                       as NAME (GROUP), as `plugin-host --order` prints it; the error of a\n"
    "                       failing load goes to standard error\n"
    "  --json FILE          write the prediction as the load report of `plugin-host --json`\n"
    "                       to FILE (-: standard output); each file also has \"damage\" and\n"
    "                       \"screen\" (why a guarded load refuses it unopened), texts or\n"
    "                       null, and \"open\", \"ok\" or the category of a predicted\n"
    "                       failure, with its detail fields; times are 0, and the inits\n"
    "                       are those the load would run, not their outcomes\n"
    "  --dot FILE           write the plugin graph in Graphviz dot to FILE (-: standard\n"
    "                       output), as `plugin-host --dot` does\n"
    "  --strict             also exit 1 for a warning that plugin-host --strict fails on\n"
    "  --host PROGRAM       predict each open in the scope of PROGRAM, the program that\n"
    "                       would load the plugins (default: plugin-host, next to this tool\n"
    "                       or on PATH)\n"
    "  --no-resolve         do not predict the opens: no needed library is searched and no\n"
    "                       symbol is bound, for a machine without the plugins' dependencies\n"
    "  --lazy               predict a lazy load (plugin-host --lazy) with GROUP: the files\n"
    "                       it would not open are deferred; its inits and errors are those\n"
    "                       of the full load\n"
    "  --explain            as plugin-host takes it: the error of a failed sort is always\n"
    "                       followed by its explanation\n"
    "  --quiet              as plugin-host takes it; it changes nothing a load does\n"
    "  --prefetch           as plugin-host takes it; it changes nothing a load does\n"
    "  --help               print this help\n"
    "  --version            print the version of the loader and exit\n"
    "\n"
    "plugin-host's other options are usage errors that say why: --guard, --guard-forget,\n"
    "--dump, --report, --timings and --trace-events follow what only a load can know.\n"
    "A report file on standard output (-) is all that is written there: the text report is\n"
    "left out, --order goes to standard error, and a second one is a usage error.\n"
    "\n"
    "Without --order the report lists each file the load would consider, one of:\n"
    "  skipped: REASON               the load would not open it (hidden name, changed after\n"
    "                                the change-time limit, not in the plugin list, not a\n"
    "                                regular file)\n"
    "  damaged: WHY                  not a sound shared object of this platform; the load\n"
    "                                might fail on it or end the process\n"
    "  failed: MESSAGE               the load's admission raises MESSAGE for it, or the\n"
    "                                dynamic linker would refuse it, followed by\n"
    "    would not open: CATEGORY: DETAIL\n"
    "                                missing-library, undefined-symbol, missing-version,\n"
    "                                static-tls, wrong-class, wrong-machine, no-permission,\n"
    "                                dangling-link, not-regular-file, not-elf, truncated or\n"
    "                                other, with the library, symbol or version and who\n"
    "                                needs it (docs/predicting-opens.md)\n"
    "  no metadata: registers at run time only\n"
    "  deferred: REASON              with --lazy: a lazy load would not open it (no plugin\n"
    "                                of GROUP or provider of what it needs)\n"
    "  the library of FILE: registers nothing again\n"
    "                                a link to a library the load has opened already (a\n"
    "                                second name of a damaged file is damaged alike)\n"
    "  declares: the plugins of its notes, each NAME [GROUP] with its features, marked\n"
    "            \"other key\" or \"duplicate\" when it would not register under the key\n"
    "and, below a file whose headers show a fault to come:\n"
    "  guard: refused without opening: WHY\n"
    "                                what a guarded load (plugin-host --guard) makes of\n"
    "                                the same headers: it fails the file without opening it\n"
    "then the order (or the error) and the warnings of the load report: other-key,\n"
    "duplicate, shared-feature, provider-not-initialised (a plugin of GROUP requires one\n"
    "outside it), nothing-loaded, file-failed, list-not-read; and no-metadata and\n"
    "unresolved-weak (weak references that no library in the file's scope defines, which\n"
    "the dynamic linker looks up in every loaded library at every open). Plugins\n"
    "registered at run time (without a note, or from an init) are not known: with such\n"
    "files the prediction may differ from the load.\n"
    "\n"
    "A load that would fail prints its error on standard error after \"plugin-inspect: \";\n"
    "when its sort fails, lines beginning \"explain: \" follow, as `plugin-host --explain`\n"
    "writes them: the cycles, the missing features or the shared features; \"a -[f]-> b\"\n"
    "reads: a requires f, which b provides, so b must be initialised before a.\n"
    "\n"
    "Environment, read as the load reads it:\n"
    "  FWK_PLUGIN_CTIME_LIMIT         skip files whose status changed after this time\n"
    "                                 (seconds since the epoch)\n"
    "  V9_CURRENT_PACKAGE             package whose plugin list admits files;\n"
    "                                 unset: no list, every file is admitted\n"
    "  CPP_PLUGIN_LOADING_FROM_DEPS   exactly 0 switches the plugin list off\n"
    "  TEST_PLUGIN_JSON_FPATH         path of the plugin list, instead of\n"
    "                                 /bld/deps/PACKAGE/CppPlugin.json; the list then governs\n"
    "                                 directories whose path contains testPlugins\n"
    "  V9_MOCK                        exactly 1 silences a plugin list that does not open\n"
    "  VORN_TRACE                     trace levels, e.g. PluginLoader=5 (--trace adds to it)\n"
    "  LD_LIBRARY_PATH                searched for needed libraries where the host's dynamic\n"
    "                                 linker searches it (ignored when set-user-ID)\n"
    "  GLIBC_TUNABLES                 glibc.rtld.nns and glibc.rtld.optional_static_tls\n"
    "                                 change the static TLS room left for the plugins\n"
    "\n"
    "Exit status: plugin-host's with the same options: 0 the load would succeed, 1 it would\n"
    "fail (a file it would open whose headers show a fault to come counts: it may end the\n"
    "host), 2 usage error. With --strict, a warning of the load report (not no-metadata or\n"
    "unresolved-weak, which only the prediction sees) exits 1 as well, as plugin-host --strict\n"
    "does; a file that would not open alone fails nothing (docs/plugin-inspect.md).\n";

// One object for readCommandLine, openReportSinks and usageError, so that the command line, the
// report files and main's own checks all report under the same name and texts. It must stand below
// Usage and Help, which it takes its values from.
const ToolCommand Command = {"plugin-inspect", Usage, Help};

// For text that comes from outside, such as a --host name or a warning that quotes a plugin: a
// control character in it could otherwise break up a message meant to fill one line.
std::string shown(const std::string& text) {
    return Vorn::escapeControl(text);
}

// False both when the status cannot be read and when the path is something other than a regular
// file, so a directory called plugin-host on PATH does not end the search in findProgram.
bool isFile(const std::string& path) {
    Plugin::Impl::System::FileStatus status;
    // The order matters: `status` is looked at only once statFile has reported success.
    return Plugin::Impl::System::statFile(path, status) &&
           status.type == Plugin::Impl::System::FileType::Regular;
}

/// The program a name stands for: a path as given, else beside this tool (when `beside`),
/// else the first on PATH; empty when there is none.
std::string findProgram(const std::string& name, bool beside) {
    // A name with a slash is never searched for: "./app" is that file, relative to the current
    // directory, or nothing.
    if (name.find('/') != std::string::npos)
        return isFile(name) ? name : std::string();
    // makeRequest sets `beside` only for the default host name, so a bare word given to --host is
    // looked for on PATH alone.
    if (beside) {
        std::string dir = Plugin::Impl::System::executablePath();
        if (!dir.empty()) {
            // Keeps the last slash, so that the name can be appended as it is: in
            // "/opt/bin/plugin-inspect" the last slash is at 8, and cutting to 9 characters leaves
            // "/opt/bin/".
            dir.resize(dir.rfind('/') + 1);
            if (isFile(dir + name))
                return dir + name;
        }
    }
    // An unset PATH is treated like an empty one: the loop below then runs once, for the current
    // directory.
    const char* path = Plugin::Impl::environmentValue("PATH");
    std::string dirs = path ? path : "";
    // The bound is inclusive so that an empty last element counts: for "/bin:", of size 5, the
    // second round starts at 5, finds no colon and tries the current directory.
    for (std::string::size_type start = 0; start <= dirs.size();) {
        std::string::size_type end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty element stands for the current directory, as is usual for PATH: "/a::/b" is
        // searched as "/a", "." and "/b".
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (isFile(dir + "/" + name))
            return dir + "/" + name;
        // Steps over the colon. After the last element `end` is the size, so `start` passes it and
        // the loop ends.
        start = end + 1;
    }
    // The empty result is what makeRequest turns into a usage error.
    return std::string();
}

/// Everything the command line chose.
struct InspectOptions {
    // The options shared with plugin-host. loadChoiceOptions ties its table entries to this
    // member, and readCommandLine is handed it as well.
    LoadChoice choice;
    bool order = false;
    // Also keeps --order from taking the short path in InspectRun::run, because the bare order
    // gathers no warnings to be strict about.
    bool strict = false;
    bool lazy = false;
    // When false, makeRequest looks for no host program, so the tool also runs where no
    // plugin-host is installed.
    bool resolve = true;
    // Empty means that none was named: the search is then for plugin-host, first beside this tool
    // and then on PATH.
    std::string host;
    // "-" stands for standard output, which only one of the two may take; main checks that before
    // anything is opened.
    std::string json, dot;
};

/// plugin-inspect's options: its own, and plugin-host's, each taken when the prediction can
/// follow it and refused, saying why, when only a load can.
std::vector<ToolOption> inspectOptions(InspectOptions& options) {
    // The entries made here write into the caller's `options` when they are applied, so that
    // object must stay in place for as long as the table is used.
    std::vector<ToolOption> table = loadChoiceOptions(options.choice);
    const char* const file = "a file (-: standard output)";
    // The action of options that are accepted without effect, so that a plugin-host command line
    // can be reused here unchanged.
    const auto nothing = [] {};
    // `options` is itself a reference, so the lambdas reach the caller's object and not this
    // function's frame, and remain valid after the return. The refusals need no target: they carry
    // only the reason to print.
    table.insert(
        table.end(),
        {ToolOption::flag("--order", [&] { options.order = true; }),
         ToolOption::flag("--strict", [&] { options.strict = true; }),
         ToolOption::flag("--lazy", [&] { options.lazy = true; }),
         ToolOption::flag("--no-resolve", [&] { options.resolve = false; }),
         ToolOption::value("--host", "a program", options.host, true),
         ToolOption::value("--json", file, options.json, true),
         ToolOption::value("--dot", file, options.dot, true),
         // A failed sort is always explained, and neither the summary line nor the prefetch
         // changes what a load does.
         ToolOption::flag("--explain", nothing), ToolOption::flag("--quiet", nothing),
         ToolOption::flag("--prefetch", nothing),
         ToolOption::refusal("--guard", "cannot be predicted: a guarded load runs new files in "
                                        "a scan process first, and plugin-inspect runs none (its "
                                        "\"guard:\" lines tell what the guard refuses unopened)"),
         ToolOption::refusal("--guard-forget", "plugin-host's: it empties the guard's verdict "
                                               "cache, which plugin-inspect never changes"),
         ToolOption::refusal("--dump", "cannot be predicted: it prints the graph a load leaves; "
                                       "--dot FILE writes the predicted graph"),
         ToolOption::refusal("--report", "plugin-host's: plugin-inspect's own report predicts "
                                         "it, and --json FILE writes its keys"),
         ToolOption::refusal("--timings", "cannot be predicted: only a load times its opens and "
                                          "inits"),
         ToolOption::refusal("--trace-events", "cannot be predicted: only a load times its opens "
                                               "and inits")});
    return table;
}

/// The prediction's request, from the options; false, with the usage error written, when the
/// host program is not found.
bool makeRequest(const InspectOptions& options, PluginInspect::Request& request) {
    const LoadChoice& choice = options.choice;
    request.key = choice.key;
    request.pluginDir = choice.pluginDir;
    request.pluginFiles = choice.pluginFiles;
    request.searchPath = choice.searchPath;
    request.group = choice.group;
    request.lazy = options.lazy;
    request.resolve = options.resolve;
    // The process ends with the prediction.
    request.exiting = true;
    // Without predicted opens no symbol is bound, so there is no need for a program whose scope
    // would be searched.
    if (!options.resolve)
        return true;
    const std::string& host = options.host;
    // An empty --host decides both arguments: it selects the default name and allows the look
    // beside the tool. "--host app" becomes findProgram("app", false).
    request.host = findProgram(host.empty() ? std::string("plugin-host") : host, host.empty());
    if (!request.host.empty())
        return true;
    // The status that usageError returns is dropped here, since the result is a bool; main returns
    // 2 itself.
    usageError(Command, host.empty() ? "no plugin-host found beside plugin-inspect or on "
                                       "PATH: name the host with --host PROGRAM"
                                     : "--host " + shown(host) + ": no such program");
    return false;
}

/// One prediction, from the request to the exit status.
class InspectRun {
public:
    // Keeps references only, so both arguments must outlive the run; main declares them before it.
    InspectRun(const InspectOptions& options, const PluginInspect::Request& request)
        : options_(options), request_(request) {}

    /// Opens the report files; false, with the usage error written, when one cannot be.
    bool openSinks() {
        // To be called before run(), which asks the sinks whether they are wanted. Opening them
        // ahead of the prediction also means that a file that cannot be opened ends in status 2
        // before any library is examined.
        return openReportSinks(Command, {{&jsonSink_, &options_.json}, {&dotSink_, &options_.dot}});
    }

    /// The exit status.
    int run() {
        // Only --order without the other three can do without the load report. "--order --lazy"
        // still takes the short path, while "--order --json out.json" needs the full prediction.
        if (options_.order && !options_.strict && !jsonSink_.wanted() && !dotSink_.wanted())
            return bareOrder();
        return fullPrediction();
    }

private:
    /// Where the texts go: standard output, unless a report file takes it.
    bool standardOutputTaken() const {
        // Meaningful only after openSinks. One report at most can be the reason, as main refuses
        // two on standard output.
        return jsonSink_.toStandardOutput() || dotSink_.toStandardOutput();
    }

    /// The load's error on standard error, and the explanation of a failed sort with what the
    /// files of `report` that would register nothing would have provided.
    void reportFailure(const std::string& error, bool sortRan, const Plugin::LoadReport& report,
                       const std::vector<PluginInspect::FileFinding>& findings) {
        // The error line comes first, so that the explanation lines read as its continuation.
        Vorn::writeErrorLine("plugin-inspect: " + error);
        // Nothing when the load would fail before or after its sort.
        if (!sortRan)
            return;
        // graph_ must already hold the failed prediction: predictOrder or predict has filled it
        // earlier in the same run.
        explainSortFailure(std::cerr, graph_);
        explainUnprovided(std::cerr, graph_, report, [&](std::size_t i) {
            using Outcome = Plugin::FileDecision::Outcome;
            // report.files and findings run in parallel: index i has to mean the same file in
            // both.
            const Plugin::LoadReport::File& file = report.files[i];
            const PluginInspect::FileFinding& finding = findings[i];
            // A file that was neither opened nor deferred has its notes read from disk at this
            // point, for the explanation alone; for the others the declarations are already in the
            // finding.
            if (file.outcome != Outcome::Opened && file.outcome != Outcome::Deferred)
                return readFileNotes(file.path);
            // Rebuilds from the finding what readFileNotes would otherwise have to fetch by
            // reading the file again.
            FileNotes notes;
            notes.hasMetadata = finding.hasMetadata;
            // The braces below fill the plugin record by position: key, name, group, provides,
            // requires. Reordering its members would silently swap texts of the same type.
            for (const Plugin::RegistrationRecord& declared : finding.declared)
                notes.plugins.push_back({declared.key, declared.name, declared.group,
                                         declared.provides, declared.requires_});
            return notes;
        });
    }

    /// Memory exhaustion or a bad pattern of the plugin list ends the inspection.
    template <typename Predict, typename Into> static bool attempt(Predict predict, Into& into) {
        // A load that is predicted to fail is no exception: it comes back as a value with its
        // error inside. What is caught here means that there is no prediction at all; `into` then
        // holds nothing usable, and both callers return 1 at once without touching graph_.
        try {
            into = predict();
            return true;
        } catch (const std::exception& e) {
            // The words "cannot inspect" set this apart from the predicted error of a load, which
            // has the same prefix and the same exit status.
            Vorn::writeErrorLine(std::string("plugin-inspect: cannot inspect: ") + e.what());
            return false;
        }
    }

    /// The bare order needs neither the load report nor the warnings.
    int bareOrder() {
        PluginInspect::Order predicted;
        // graph_ is handed over to be filled, because reportFailure explains a failed sort from
        // it.
        if (!attempt([&] { return PluginInspect::predictOrder(request_, graph_); }, predicted))
            return 1;
        PluginInspect::writeOrder(std::cout, predicted.plugins, "");
        // Flushed before any error is written, so that the order comes first when both streams go
        // to one terminal.
        std::cout << std::flush;
        if (!predicted.error.empty())
            reportFailure(predicted.error, predicted.sortRan, predicted.report, predicted.files);
        // An empty error is not enough for 0: an order that was found still gives 1 when a file to
        // be opened might end the host.
        return predicted.error.empty() && !predicted.mayEndHost ? 0 : 1;
    }

    // The output has a fixed sequence: order or text report, then the report files, then the error
    // with its explanation. The exit status is settled last, as a report that could not be written
    // counts too.
    int fullPrediction() {
        PluginInspect::Prediction prediction;
        if (!attempt([&] { return PluginInspect::predict(request_, graph_); }, prediction))
            return 1;
        const Plugin::LoadReport& report = prediction.report;
        const bool failed = report.result == Plugin::LoadReport::Result::Failed;
        // Must run before the warnings are collected and the text is written, or the weak
        // references would be absent from both.
        PluginInspect::addWeakReferenceWarnings(prediction);
        // Used only for the lines of --order with --strict; writeText works from the prediction
        // itself.
        const std::vector<PluginInspect::Warning> warnings = PluginInspect::allWarnings(prediction);
        // A report file on standard output takes it: the order asked for goes to standard
        // error, and the text report, which the file holds, is left out.
        std::ostream& text = standardOutputTaken() ? std::cerr : std::cout;
        // With "--order --json -" the order goes to standard error; with "--json -" alone no text
        // is written; with "--json out.json" the text report still goes to standard output.
        if (options_.order) {
            PluginInspect::writeOrder(text, PluginInspect::orderOf(prediction), "");
            if (options_.strict)
                for (const PluginInspect::Warning& warning : warnings)
                    std::cerr << "plugin-inspect: warning: " << warning.kind << ": "
                              << shown(warning.text) << "\n";
        } else if (!standardOutputTaken()) {
            PluginInspect::writeText(std::cout, prediction);
        }
        text << std::flush;
        // In the two lines below the write stands to the left of &&, so the second report is
        // attempted even after the first has failed, while one failure is enough to keep this
        // false.
        bool written = true;
        if (jsonSink_.wanted())
            written = jsonSink_.write("plugin-inspect", Plugin::writeReportJson, report) && written;
        if (dotSink_.wanted())
            written = dotSink_.write("plugin-inspect", Plugin::writeReportDot, report) && written;
        // Comes after the reports, so a predicted failure still leaves its JSON and dot files
        // behind.
        if (failed)
            reportFailure(report.error, report.sortRan, report, prediction.files);

        // plugin-host's status: a load that returned, unless a report could not be written or,
        // with --strict, the load report warned. The prediction's own warnings tell what the
        // load cannot see, and a file it cannot open fails alone.
        if (!written || failed || PluginInspect::mayEndHost(prediction))
            return 1;
        // Tests the load report's own warnings and not the combined list above: a prediction whose
        // only warning is unresolved-weak exits 0 even with --strict.
        if (options_.strict && !report.warnings.empty())
            return 1;
        return 0;
    }

    const InspectOptions& options_;
    const PluginInspect::Request& request_;
    ReportSink jsonSink_, dotSink_;
    // Filled by the prediction and read again by reportFailure, hence a member. One object serves
    // one run.
    PluginGraph graph_;
};

} // namespace

int main(int argc, char** argv) {
    InspectOptions options;
    // The option table is a temporary that lives until this call is over; its entries have stored
    // their values in `options` by then.
    const int parsed =
        readCommandLine(argc, argv, Command, inspectOptions(options), options.choice);
    // Zero or more is a finished exit status, to be returned as it is; a negative value means that
    // the work is still to be done.
    if (parsed >= 0)
        return parsed;
    // Two reports on one stream would run into each other, so this is settled from the option
    // texts alone, before a sink exists.
    const std::string clash =
        standardOutputClash({{"--json -", options.json == "-"}, {"--dot -", options.dot == "-"}});
    if (!clash.empty())
        return usageError(Command, clash);
    if (!options.choice.haveDir)
        return usageError(Command, "missing PLUGIN_DIR");
    PluginInspect::Request request;
    // The message has been written already, so only the status for a usage error is left to
    // return.
    if (!makeRequest(options, request))
        return 2;
    InspectRun run(options, request);
    // The sinks come last among the checks, so a usage error found above creates no report file.
    if (!run.openSinks())
        return 2;
    return run.run();
}
