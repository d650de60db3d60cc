// plugin-inspect: tells what a load of one plugin directory would do, from the metadata notes
// of its library files, without opening any of them as a library.
#include "Explain.h"

#include <Orto/PluginLoader/Admission.h>
#include <Orto/PluginLoader/ElfReader.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <PluginLoaderVersion.h>
#include <Vorn/ErrorLine.h>
#include <tokenizer/Tokenizer.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

const char* const Usage =
    "usage: plugin-inspect [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                      [--trace LEVEL] [--order] [--strict] PLUGIN_DIR\n";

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
    "  --strict             also exit 1 for a warning or a file without metadata\n"
    "  --help               print this help\n"
    "  --version            print the version of the loader and exit\n"
    "\n"
    "Without --order the report lists each file the load would consider, one of:\n"
    "  skipped: REASON               the load would not open it (hidden name, changed after\n"
    "                                the change-time limit, not in the plugin list, not a\n"
    "                                regular file)\n"
    "  damaged: WHY                  not a sound shared object of this platform; the load\n"
    "                                might fail on it or end the process\n"
    "  failed: MESSAGE               the load's admission raises MESSAGE for it\n"
    "  no metadata: registers at run time only\n"
    "  the library of FILE: registers nothing again\n"
    "                                a link to a library the load has opened already\n"
    "  declares: the plugins of its notes, each NAME [GROUP] with its features, marked\n"
    "            \"other key\" or \"duplicate\" when it would not register under the key\n"
    "then the order (or the error) and the warnings: other-key, duplicate, shared-feature,\n"
    "provider-not-initialised (a plugin of GROUP requires one outside it), nothing-loaded,\n"
    "file-failed, no-metadata. Plugins registered at run time (without a note, or from an\n"
    "init) are not known: with such files the prediction may differ from the load.\n"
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
    "\n"
    "Exit status: 0 the load would succeed and every file it would open is sound; 1 the load\n"
    "would fail or a file it would open is damaged (with --strict: or a warning, or a file\n"
    "without metadata); 2 usage error.\n";

int usageError(const std::string& message) {
    std::cerr << "plugin-inspect: " << message << "\n" << Usage;
    return 2;
}

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string shown(const std::string& text) {
    return Vorn::escapeControl(text);
}

/// What the load would do, as data; the fields are named as in the load report.
struct Report {
    enum class Outcome { Opened, Skipped, Failed, Damaged };

    struct Registration {
        std::string name;
        std::string key;
        std::string group;
        std::string provides;
        std::string requires_;
        std::string file;
        bool accepted = true;
        std::string error;     ///< the loader's text when rejected under the key
        std::string firstFile; ///< a duplicate: the file of the first registration
    };
    struct File {
        std::string path;
        Outcome outcome = Outcome::Opened;
        std::string reason; ///< why skipped or failed
        std::string damage;
        bool hasMetadata = false;
        /// The file an earlier open of the scan reached the same library through (a link).
        std::string sameAs;
        std::vector<Registration> registrations;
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

    std::string key, pluginDir, pluginFiles, searchPath, group;
    std::vector<std::pair<std::string, bool>> directoriesTried;
    std::string directory;
    bool failed = false;
    std::string error;
    bool sortRan = false;
    std::vector<File> files;
    std::vector<Plugin> plugins; ///< sorted when the sort succeeded, else in registration order
    std::vector<Warning> warnings;
};

bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

/// Resolves the directory as the load does; leaves `report.directory` empty when the load
/// would scan nothing, and throws the load's exception where it would throw.
void resolveDirectory(Report& report) {
    if (report.searchPath.empty()) {
        const std::string dir = Plugin::Impl::SorterLoader::DefaultPluginDir + report.pluginDir;
        const bool exists = isDirectory(dir);
        report.directoriesTried.emplace_back(dir, exists);
        if (exists)
            report.directory = dir;
        return;
    }
    for (const std::string& prefix : Orto::Tokenizer(report.searchPath, ":")) {
        const std::string candidate = prefix + "/" + report.pluginDir;
        const bool exists = isDirectory(candidate);
        report.directoriesTried.emplace_back(candidate, exists);
        if (exists) {
            report.directory = candidate;
            return;
        }
    }
    throw Plugin::Exception("Cannot find plugin directory " + report.pluginDir + " anywhere in " +
                            report.searchPath);
}

/// The load's scan with the ELF reader in place of the dynamic linker: registrations are
/// those the files' notes declare, recorded as the loader would record them.
class InspectingVisitor : public Plugin::Impl::ScanVisitor {
public:
    explicit InspectingVisitor(Report& report) : report_(report) {}

    void visit(const std::string& dir, const std::string& name,
               Plugin::Impl::System::FileType type) override {
        using Plugin::Impl::AdmissionDecision;
        const AdmissionDecision admission = Plugin::Impl::admitFile(dir, name, type);
        report_.files.emplace_back();
        Report::File& file = report_.files.back();
        file.path = admission.path;
        if (!admission.admitted()) {
            file.outcome = Report::Outcome::Skipped;
            file.reason = admission.reason();
            if (admission.outcome == AdmissionDecision::Outcome::NotRegularFile)
                throw Plugin::Impl::cannotOpenLibrary(admission.path,
                                                      admission.path + ": not a regular file");
            return;
        }
        // The dynamic linker opens a library it has already mapped, under whatever name, as
        // the object it has: its initialisers do not run again.
        struct stat status;
        if (::stat(file.path.c_str(), &status) == 0) {
            const auto opened =
                opened_.emplace(std::make_pair(status.st_dev, status.st_ino), file.path);
            if (!opened.second) {
                file.sameAs = opened.first->second;
                file.hasMetadata = true;
                return;
            }
        }
        const Plugin::Impl::ElfInspection inspection = Plugin::Impl::inspectElfFile(file.path);
        if (!inspection.damage.empty()) {
            file.outcome = Report::Outcome::Damaged;
            file.damage = inspection.damage;
            // The dynamic linker's own text is not known here; the file is the cause.
            throw Plugin::Impl::cannotOpenLibrary(file.path, inspection.damage);
        }
        file.hasMetadata = inspection.hasMetadata;
        for (const Plugin::Impl::ElfPluginRecord& record : inspection.plugins)
            file.registrations.push_back(registered(record, file.path));
    }

    void failed(const std::string& name, const Plugin::Exception& error) override {
        // A file the visit never recorded failed in admission.
        const std::string path = report_.directory + "/" + name;
        if (report_.files.empty() || report_.files.back().path != path) {
            report_.files.emplace_back();
            report_.files.back().path = path;
        }
        Report::File& file = report_.files.back();
        if (file.outcome != Report::Outcome::Damaged)
            file.outcome = Report::Outcome::Failed;
        file.reason = error.what();
    }

    void readFailed(const std::string& name) override {
        report_.warnings.push_back({"file-failed", "reading the directory failed after " + name});
    }

    /// The accepted registrations under the load's key, in registration order.
    const std::vector<Report::Registration>& accepted() const { return accepted_; }

private:
    Report::Registration registered(const Plugin::Impl::ElfPluginRecord& record,
                                    const std::string& path) {
        Report::Registration registration;
        registration.name = record.name;
        registration.key = record.key;
        registration.group = record.group;
        registration.provides = record.provides;
        registration.requires_ = record.requires_;
        registration.file = path;
        if (record.key != report_.key)
            return registration;
        const auto first = firstFile_.emplace(record.name, path);
        if (!first.second) {
            registration.accepted = false;
            registration.error = "Plugin " + record.name + " is already being registered.";
            registration.firstFile = first.first->second;
            return registration;
        }
        accepted_.push_back(registration);
        return registration;
    }

    Report& report_;
    std::map<std::string, std::string> firstFile_;
    std::map<std::pair<dev_t, ino_t>, std::string> opened_;
    std::vector<Report::Registration> accepted_;
};

/// Sorts the declared registrations in `graph`, a fresh one, as the load sorts its key's.
void sortDeclared(Report& report, const std::vector<Report::Registration>& accepted,
                  PluginGraph& graph) {
    std::map<std::string, const Report::Registration*> byName;
    for (const Report::Registration& registration : accepted) {
        graph.newPlugin(registration.name, registration.provides, registration.requires_);
        byName.emplace(registration.name, &registration);
    }
    report.sortRan = true;
    try {
        graph.topoSort();
    } catch (const Plugin::Exception& e) {
        report.failed = true;
        report.error = e.what();
    }
    if (!report.failed) {
        for (const PluginGraphNode& node : graph.nodes_) {
            const Report::Registration& registration = *byName.at(node.name_);
            report.plugins.push_back({node.name_, registration.group, registration.file});
        }
    } else {
        for (const Report::Registration& registration : accepted)
            report.plugins.push_back({registration.name, registration.group, registration.file});
    }
}

/// The warnings the load would raise that the files' notes show.
void addWarnings(Report& report, const std::vector<Report::Registration>& accepted) {
    bool noMetadata = false;
    for (const Report::File& file : report.files) {
        if (file.outcome == Report::Outcome::Failed || file.outcome == Report::Outcome::Damaged)
            report.warnings.push_back(
                {"file-failed",
                 file.path + ": " + (file.damage.empty() ? file.reason : file.damage)});
        if (file.outcome == Report::Outcome::Opened && !file.hasMetadata)
            noMetadata = true;
        for (const Report::Registration& registration : file.registrations) {
            if (registration.key != report.key)
                report.warnings.push_back({"other-key", "plugin " + registration.name + " of " +
                                                            file.path + " registers under key \"" +
                                                            registration.key + "\", not \"" +
                                                            report.key + "\""});
            else if (!registration.accepted)
                report.warnings.push_back(
                    {"duplicate", "plugin " + registration.name + " of " + file.path +
                                      " is rejected: " + registration.firstFile +
                                      " registered it first"});
        }
    }

    // Features with two providers, which the sort allows only while neither requires anything.
    std::map<std::string, std::vector<const Report::Registration*>> providers;
    for (const Report::Registration& registration : accepted)
        for (const std::string& feature : Orto::Tokenizer(registration.provides))
            providers[feature].push_back(&registration);
    if (!report.failed)
        for (const auto& entry : providers)
            if (entry.second.size() > 1) {
                std::string names;
                for (const Report::Registration* provider : entry.second)
                    names += (names.empty() ? "" : ", ") + provider->name;
                report.warnings.push_back(
                    {"shared-feature", "feature " + entry.first + " is provided by " + names});
            }

    // Inits of one group only: a provider outside it is never initialised by this load.
    if (!report.failed && !report.group.empty())
        for (const Report::Registration& registration : accepted) {
            if (registration.group != report.group)
                continue;
            for (const std::string& feature : Orto::Tokenizer(registration.requires_)) {
                const auto found = providers.find(feature);
                if (found == providers.end())
                    continue;
                for (const Report::Registration* provider : found->second)
                    if (provider->group != report.group)
                        report.warnings.push_back({"provider-not-initialised",
                                                   "plugin " + registration.name + " of group " +
                                                       report.group + " requires " + feature +
                                                       " from " + provider->name + " of group \"" +
                                                       provider->group +
                                                       "\", which this load does not initialise"});
            }
        }

    if (!report.failed && accepted.empty())
        report.warnings.push_back(
            {"nothing-loaded",
             report.directory.empty()
                 ? "the directory " + report.directoriesTried.front().first + " does not exist"
                 : "no plugin would register under key \"" + report.key + "\""});
    if (noMetadata)
        report.warnings.push_back(
            {"no-metadata", "a file without metadata registers at run time only: the prediction "
                            "may differ from the load"});
}

/// Runs the load's steps up to the sort, reading notes where the load would open libraries;
/// `graph`, a fresh one, is left as the sort left it.
Report inspect(const Report& request, PluginGraph& graph) {
    Report report = request;
    try {
        // Creating the key's loader reads the plugin list exactly as a load would.
        Plugin::Impl::SorterLoader::instance(report.key);
        resolveDirectory(report);
        InspectingVisitor visitor(report);
        if (!report.directory.empty())
            Plugin::Impl::scanFiles(report.directory, report.pluginFiles, visitor);
        sortDeclared(report, visitor.accepted(), graph);
        addWarnings(report, visitor.accepted());
    } catch (const Plugin::Exception& e) {
        report.failed = true;
        report.error = e.what();
    }
    return report;
}

const char* outcomeText(Report::Outcome outcome) {
    switch (outcome) {
    case Report::Outcome::Opened:
        return "declares";
    case Report::Outcome::Skipped:
        return "skipped";
    case Report::Outcome::Failed:
        return "failed";
    case Report::Outcome::Damaged:
        return "damaged";
    }
    return "";
}

void writeText(std::ostream& out, const Report& report) {
    out << "key: \"" << shown(report.key) << "\"\n";
    for (const auto& tried : report.directoriesTried)
        out << "directory " << shown(tried.first)
            << (tried.second ? ": exists\n" : ": does not exist\n");
    for (const Report::File& file : report.files) {
        // Every directory has them; the load passes over them as hidden names.
        const std::string::size_type slash = file.path.rfind('/');
        const std::string name = file.path.substr(slash + 1);
        if (file.outcome == Report::Outcome::Skipped && (name == "." || name == ".."))
            continue;
        out << "file " << shown(file.path) << ": ";
        if (file.outcome == Report::Outcome::Opened && !file.sameAs.empty()) {
            out << "the library of " << shown(file.sameAs) << ": registers nothing again\n";
            continue;
        }
        if (file.outcome == Report::Outcome::Opened && !file.hasMetadata) {
            out << "no metadata: registers at run time only\n";
            continue;
        }
        out << outcomeText(file.outcome);
        if (file.outcome == Report::Outcome::Damaged)
            out << ": " << shown(file.damage);
        else if (file.outcome != Report::Outcome::Opened)
            out << ": " << shown(file.reason);
        out << "\n";
        for (const Report::Registration& registration : file.registrations) {
            out << "  plugin " << shown(registration.name) << " [" << shown(registration.group)
                << "] provides \"" << shown(registration.provides) << "\" requires \""
                << shown(registration.requires_) << "\"";
            if (registration.key != report.key)
                out << ": other key \"" << shown(registration.key) << "\"";
            else if (!registration.accepted)
                out << ": duplicate, rejected: " << shown(registration.error);
            out << "\n";
        }
    }
    if (report.failed) {
        out << "result: the load would fail: " << shown(report.error) << "\n";
    } else {
        out << "result: the load would succeed\norder:\n";
        for (const Report::Plugin& plugin : report.plugins)
            out << "  " << shown(plugin.name) << " (" << shown(plugin.group) << ")\n";
    }
    for (const Report::Warning& warning : report.warnings)
        out << "warning: " << warning.kind << ": " << shown(warning.text) << "\n";
}

bool anyDamage(const Report& report) {
    for (const Report::File& file : report.files)
        if (file.outcome == Report::Outcome::Damaged)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Report request;
    bool order = false;
    bool strict = false;
    bool haveDir = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help") {
            std::cout << Usage << Help;
            return 0;
        } else if (arg == "--version") {
            std::cout << "plugin-inspect " << PLUGINLOADER_VERSION << "\n";
            return 0;
        } else if (arg == "--key") {
            if (!value(request.key))
                return usageError("--key needs a value");
        } else if (arg == "--files") {
            if (!value(request.pluginFiles))
                return usageError("--files needs a value");
        } else if (arg == "--search-path") {
            if (!value(request.searchPath))
                return usageError("--search-path needs a value");
        } else if (arg == "--group") {
            if (!value(request.group))
                return usageError("--group needs a value");
        } else if (arg == "--trace") {
            std::string level;
            if (!value(level) || !isDecimal(level))
                return usageError("--trace needs a decimal level");
            const char* existing = std::getenv("VORN_TRACE");
            std::string items = existing && *existing ? std::string(existing) + "," : "";
            items += "PluginLoader=" + level;
            ::setenv("VORN_TRACE", items.c_str(), 1);
        } else if (arg == "--order") {
            order = true;
        } else if (arg == "--strict") {
            strict = true;
        } else if (arg == "--") {
            if (i + 1 != argc - 1 || haveDir)
                return usageError("expected one PLUGIN_DIR");
            request.pluginDir = argv[++i];
            haveDir = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + shown(arg));
        } else {
            if (haveDir)
                return usageError("expected one PLUGIN_DIR");
            request.pluginDir = arg;
            haveDir = true;
        }
    }
    if (!haveDir)
        return usageError("missing PLUGIN_DIR");

    Report report;
    PluginGraph graph;
    try {
        report = inspect(request, graph);
    } catch (const std::exception& e) {
        Vorn::writeErrorLine(std::string("plugin-inspect: cannot inspect: ") + e.what());
        return 1;
    }

    if (order) {
        if (!report.failed)
            for (const Report::Plugin& plugin : report.plugins)
                std::cout << shown(plugin.name) << " (" << shown(plugin.group) << ")\n";
        if (strict)
            for (const Report::Warning& warning : report.warnings)
                std::cerr << "plugin-inspect: warning: " << warning.kind << ": "
                          << shown(warning.text) << "\n";
    } else {
        writeText(std::cout, report);
    }
    std::cout << std::flush;
    if (report.failed) {
        Vorn::writeErrorLine("plugin-inspect: " + report.error);
        // Nothing when the load would fail before or after its sort.
        if (report.sortRan)
            explainSortFailure(std::cerr, graph);
    }

    if (report.failed || anyDamage(report))
        return 1;
    if (strict && !report.warnings.empty())
        return 1;
    return 0;
}
