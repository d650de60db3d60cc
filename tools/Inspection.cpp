// Predicting a load without opening any of its libraries.
#include "Inspection.h"

#include "admission/Admission.h"
#include "elf/ElfReader.h"
#include "elf/LinkerModel.h"
#include "loader/LazyLoad.h"
#include "report/OpenVerdict.h"
#include <Orto/PluginLoader/PluginLoader.h>
#include <Vorn/ErrorLine.h>
#include <tokenizer/Tokenizer.h>

#include <map>
#include <memory>
#include <sys/stat.h>

namespace PluginInspect {

namespace {

std::string shown(const std::string& text) {
    return Vorn::escapeControl(text);
}

bool pathExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

/// Resolves the directory as the load does; leaves `report.directory` empty when the load
/// would scan nothing, and throws the load's exception where it would throw.
void resolveDirectory(Report& report) {
    if (report.searchPath.empty()) {
        const std::string dir = Plugin::Impl::SorterLoader::DefaultPluginDir + report.pluginDir;
        const bool exists = pathExists(dir);
        report.directoriesTried.emplace_back(dir, exists);
        if (exists)
            report.directory = dir;
        return;
    }
    for (const std::string& prefix : Orto::Tokenizer(report.searchPath, ":")) {
        const std::string candidate = prefix + "/" + report.pluginDir;
        const bool exists = pathExists(candidate);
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
    InspectingVisitor(Report& report, Plugin::Impl::LinkerModel* model)
        : report_(report), model_(model) {}

    void visit(const std::string& dir, const std::string& name,
               Plugin::Impl::System::FileType type) override {
        using Plugin::Impl::AdmissionDecision;
        AdmissionDecision admission;
        try {
            admission = Plugin::Impl::admitFile(dir, name, type);
        } catch (const Plugin::Exception& e) {
            report_.files.emplace_back();
            Report::File& file = report_.files.back();
            file.path = file.decision.path = dir + "/" + name;
            file.outcome = Report::Outcome::Failed;
            file.decision.outcome = Plugin::FileDecision::Outcome::Failed;
            file.reason = file.decision.reason = e.what();
            throw;
        }
        report_.files.emplace_back();
        Report::File& file = report_.files.back();
        file.path = admission.path;
        file.decision = Plugin::Impl::fileDecision(admission);
        if (!admission.admitted()) {
            file.outcome = Report::Outcome::Skipped;
            file.reason = admission.reason();
            if (admission.skip == Plugin::FileDecision::Skip::NotRegularFile)
                throw Plugin::Impl::cannotOpenLibrary(admission.path,
                                                      admission.path + ": not a regular file");
            return;
        }
        if (model_) {
            file.hasOpen = true;
            file.open = model_->open(file.path);
            if (!file.open.failed())
                file.unresolvedWeak = model_->unresolvedWeak();
        }
        // The dynamic linker opens a library it has already mapped, under whatever name, as
        // the object it has: its initialisers do not run again. One it could not map fails
        // again under every name.
        struct stat status;
        // The prediction knows the identity of each file it read: no second stat.
        std::uint64_t device = 0, inode = 0;
        const bool predicted = model_ && model_->identityOf(file.path, device, inode);
        const bool known = predicted || ::stat(file.path.c_str(), &status) == 0;
        const auto identity =
            predicted ? std::make_pair(static_cast<dev_t>(device), static_cast<ino_t>(inode))
                      : std::make_pair(status.st_dev, status.st_ino);
        if (known) {
            const auto seen = read_.find(identity);
            if (seen != read_.end()) {
                const Report::File& first = report_.files[seen->second];
                file.screen = first.screen;
                if (first.outcome == Report::Outcome::Damaged)
                    damaged(file, first.damage);
                if (file.open.failed())
                    wontOpen(file);
                file.sameAs = first.path;
                file.hasMetadata = true;
                return;
            }
        }
        // The bytes the prediction read serve the notes as well: one read of each file.
        const unsigned char* bytes = nullptr;
        std::size_t size = 0;
        Plugin::Impl::ElfInspection inspection =
            model_ && !file.open.failed() && model_->bytesOf(file.path, bytes, size)
                ? Plugin::Impl::inspectElfImage(bytes, size)
                : Plugin::Impl::inspectElfFile(file.path);
        if (inspection.screen.verdict == Plugin::Impl::ElfScreen::Verdict::Unmappable)
            file.screen = inspection.screen.reason;
        if (known)
            read_.emplace(identity, report_.files.size() - 1);
        if (!inspection.damage.empty()) {
            // Damaged is for a file that is there and readable but no sound library; one that
            // is missing, unreadable or not a regular file fails to open, in plain words.
            using Kind = Plugin::Impl::OpenFailureKind;
            const Kind kind = file.open.kind;
            if (kind == Kind::NoPermission || kind == Kind::DanglingLink ||
                kind == Kind::NotRegularFile)
                wontOpen(file);
            damaged(file, inspection.damage);
        }
        if (file.open.failed())
            wontOpen(file);
        file.hasMetadata = inspection.hasMetadata;
        file.registrations.reserve(inspection.plugins.size());
        for (Plugin::Impl::ElfPluginRecord& record : inspection.plugins)
            file.registrations.push_back(registered(std::move(record), file.path));
    }

    void failed(const std::string&, const Plugin::Exception& error) override {
        // The visit recorded the file; the load adds no decision for the failure itself.
        Report::File& file = report_.files.back();
        if (file.outcome == Report::Outcome::Skipped)
            file.outcome = Report::Outcome::Failed;
        // A file the load refuses to open for what it is says so in the skip's plain words.
        if (file.outcome == Report::Outcome::Failed)
            file.reason = file.decision.skip == Plugin::FileDecision::Skip::NotRegularFile
                              ? file.decision.reason
                              : error.what();
    }

    void readFailed(const std::string& name) override {
        report_.warnings.push_back({"file-failed", "reading the directory failed after " + name});
    }

private:
    /// Marks `file` damaged and fails it as the load's open would.
    [[noreturn]] static void damaged(Report::File& file, const std::string& damage) {
        file.outcome = Report::Outcome::Damaged;
        file.damage = damage;
        file.decision.outcome = Plugin::FileDecision::Outcome::Failed;
        // The dynamic linker's predicted words where they are known; else the damage.
        const std::string& reason = file.open.failed() ? file.open.linkerText : damage;
        file.decision.reason = reason;
        throw Plugin::Impl::cannotOpenLibrary(file.path, reason);
    }

    /// Fails `file` as the load's open would, with the dynamic linker's predicted words.
    [[noreturn]] static void wontOpen(Report::File& file) {
        file.outcome = Report::Outcome::Failed;
        file.decision.outcome = Plugin::FileDecision::Outcome::Failed;
        file.decision.reason = file.open.linkerText;
        const Plugin::Exception failure =
            Plugin::Impl::cannotOpenLibrary(file.path, file.open.linkerText);
        file.reason = failure.what();
        throw failure;
    }

    /// The registration of `record`, found in the last file of the report.
    Report::Registration registered(Plugin::Impl::ElfPluginRecord&& record,
                                    const std::string& path) {
        Report::Registration registration;
        registration.name = std::move(record.name);
        registration.key = std::move(record.key);
        registration.group = std::move(record.group);
        registration.provides = std::move(record.provides);
        registration.requires_ = std::move(record.requires_);
        registration.file = path;
        // Every key's loader rejects a second plugin of a name it has.
        const auto first = firstFile_.emplace(std::make_pair(registration.key, registration.name),
                                              report_.files.size() - 1);
        if (!first.second) {
            registration.accepted = false;
            registration.error = "Plugin " + registration.name + " is already being registered.";
            registration.firstFile = report_.files[first.first->second].path;
        }
        return registration;
    }

    Report& report_;
    Plugin::Impl::LinkerModel* model_;
    /// The file of the first registration of each key and name, by its index in the report.
    std::map<std::pair<std::string, std::string>, std::size_t> firstFile_;
    /// The files read so far, by identity: the index of the first name of each.
    std::map<std::pair<dev_t, ino_t>, std::size_t> read_;
};

/// The accepted registrations under the load's key, in registration order.
std::vector<const Report::Registration*> acceptedRegistrations(const Report& report) {
    std::vector<const Report::Registration*> accepted;
    for (const Report::File& file : report.files)
        for (const Report::Registration& registration : file.registrations)
            if (registration.accepted && registration.key == report.key)
                accepted.push_back(&registration);
    return accepted;
}

/// Sorts the declared registrations in `graph`, a fresh one, as the load sorts its key's.
void sortDeclared(Report& report, const std::vector<const Report::Registration*>& accepted,
                  PluginGraph& graph) {
    std::map<std::string, const Report::Registration*> byName;
    for (const Report::Registration* registration : accepted) {
        graph.newPlugin(registration->name, registration->provides, registration->requires_);
        byName.emplace(registration->name, registration);
    }
    report.sortRan = true;
    try {
        graph.topoSort();
    } catch (const Plugin::Exception& e) {
        report.failed = true;
        report.error = report.sortError = e.what();
    }
    if (!report.failed) {
        for (const PluginGraphNode& node : graph.nodes_) {
            const Report::Registration& registration = *byName.at(node.name_);
            report.plugins.push_back({node.name_, registration.group, registration.file});
        }
    } else {
        for (const Report::Registration* registration : accepted)
            report.plugins.push_back({registration->name, registration->group, registration->file});
    }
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
    case Report::Outcome::Deferred:
        return "deferred";
    }
    return "";
}

} // namespace

/// Marks the files a lazy load would not open, from the notes of those the load would open.
void deferUnneeded(Report& report) {
    std::vector<Plugin::Impl::LazyFile> files;
    std::vector<Report::File*> of;
    for (Report::File& file : report.files) {
        if (file.outcome != Report::Outcome::Opened)
            continue;
        Plugin::Impl::LazyFile lazy;
        lazy.path = file.path;
        // A link to a file opened before registers nothing, so nothing needs it.
        lazy.hasMetadata = file.hasMetadata || !file.sameAs.empty();
        for (const Report::Registration& registration : file.registrations)
            lazy.plugins.push_back({registration.key, registration.name, registration.group,
                                    registration.provides, registration.requires_});
        files.push_back(std::move(lazy));
        of.push_back(&file);
    }
    Plugin::Impl::LazyClosure closure(files, report.key);
    closure.needGroup(report.group);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (closure.needed(i))
            continue;
        Report::File& file = *of[i];
        file.outcome = Report::Outcome::Deferred;
        file.reason = file.decision.reason = Plugin::Impl::deferredReason(report.group);
        file.decision.outcome = Plugin::FileDecision::Outcome::Deferred;
    }
}

/// Runs the load's steps up to the sort, reading notes where the load would open libraries;
/// `graph`, a fresh one, is left as the sort left it.
Report inspect(const Report& request, PluginGraph& graph) {
    Report report = request;
    try {
        // Creating the key's loader reads the plugin list exactly as a load would.
        Plugin::Impl::SorterLoader::instance(report.key);
        report.listNotRead = Plugin::Impl::SorterLoader::jsonPluginFileParser_.listFailure(
            report.listFile, report.listReason);
        resolveDirectory(report);
        std::unique_ptr<Plugin::Impl::LinkerModel> model;
        if (report.resolve) {
            model.reset(
                new Plugin::Impl::LinkerModel(Plugin::Impl::LinkerModel::forHost(report.host)));
            report.hostProblem = model->hostProblem();
        }
        InspectingVisitor visitor(report, model.get());
        if (!report.directory.empty())
            Plugin::Impl::scanFiles(report.directory, report.pluginFiles, visitor);
        if (report.lazy && !report.group.empty())
            deferUnneeded(report);
        sortDeclared(report, acceptedRegistrations(report), graph);
    } catch (const Plugin::Exception& e) {
        report.failed = true;
        report.error = e.what();
    }
    return report;
}

void replay(const Report& report, const PluginGraph& graph, Plugin::LoadObserver& observer) {
    observer.loadStarted(report.key, report.pluginDir, report.pluginFiles, report.searchPath,
                         report.group);
    if (report.listNotRead)
        observer.listNotRead(report.listFile, report.listReason);
    for (const auto& tried : report.directoriesTried)
        observer.directoryTried(tried.first, tried.second);
    if (!report.directory.empty())
        observer.directoryChosen(report.directory);
    for (const Report::File& file : report.files) {
        // Registrations come while their library is being opened, before its decision.
        if (file.outcome != Report::Outcome::Deferred)
            for (const Report::Registration& registration : file.registrations)
                observer.pluginRegistered(registration);
        observer.fileDecided(file.decision);
    }
    if (report.sortRan)
        observer.sortFinished(graph, report.sortError);
    if (report.sortRan && report.sortError.empty())
        for (const Report::Plugin& plugin : report.plugins) {
            if (!report.group.empty() && plugin.group != report.group) {
                observer.initSkipped(plugin.name, "other-group");
                continue;
            }
            observer.initStarted(plugin.name);
            observer.initFinished(plugin.name, 0);
        }
    observer.loadFinished(report.failed ? report.error : std::string());
}

void takeWarnings(Report& report, const Plugin::LoadReport& loadReport) {
    for (const Plugin::LoadReport::Warning& warning : loadReport.warnings)
        report.warnings.push_back({Plugin::warningName(warning.kind), warning.text});
    for (const Report::File& file : report.files)
        if (file.outcome == Report::Outcome::Opened && !file.hasMetadata) {
            report.warnings.push_back(
                {"no-metadata", "the file " + file.path +
                                    " has no metadata: it registers at run time only, so the "
                                    "prediction may differ from the load"});
        }
}

Plugin::LoadReport loadReport(const Report& report, const PluginGraph& graph) {
    for (const Report::File& file : report.files)
        for (const Report::Registration& registration : file.registrations)
            if (registration.accepted)
                Plugin::Impl::SorterLoader::instance(registration.key)
                    ->registerPlugin(registration.name, registration.group, registration.provides,
                                     registration.requires_, nullptr);
    Plugin::LoadRecorder recorder;
    Plugin::LoadRecorder::Installed installed(recorder);
    replay(report, graph, recorder);
    Plugin::LoadReport out = recorder.report();
    // One file of the report for each decision replayed, in the same order.
    for (std::size_t i = 0; i < out.files.size() && i < report.files.size(); ++i) {
        if (report.files[i].hasOpen) {
            const Plugin::Impl::OpenFailure& open = report.files[i].open;
            out.files[i].hasOpen = true;
            out.files[i].open = Plugin::Impl::openVerdict(open);
            if (!open.failed())
                out.files[i].open.library.clear();
        }
        if (report.files[i].outcome == Report::Outcome::Damaged) {
            out.files[i].hasDamage = true;
            out.files[i].damage = report.files[i].damage;
        }
        out.files[i].screen = report.files[i].screen;
    }
    return out;
}

void writeText(std::ostream& out, const Report& report) {
    out << "key: \"" << shown(report.key) << "\"\n";
    if (!report.hostProblem.empty())
        out << "host problem: " << shown(report.hostProblem) << "\n";
    if (report.listNotRead)
        out << "plugin list " << shown(report.listFile) << ": not read ("
            << shown(report.listReason) << "): every file is admitted\n";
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
        } else if (file.outcome == Report::Outcome::Opened && !file.hasMetadata) {
            out << "no metadata: registers at run time only\n";
        } else {
            out << outcomeText(file.outcome);
            if (file.outcome == Report::Outcome::Damaged)
                out << ": " << shown(file.damage);
            else if (file.outcome != Report::Outcome::Opened)
                out << ": " << shown(file.reason);
            out << "\n";
        }
        if (file.hasOpen && file.open.failed()) {
            const Plugin::Impl::OpenFailure& open = file.open;
            out << "  would not open: " << Plugin::Impl::openFailureName(open.kind) << ": "
                << shown(open.detail) << "\n";
        }
        // What the guard would make of the same headers, beside what a plain open would do.
        if (!file.screen.empty())
            out << "  guard: refused without opening: " << shown(file.screen) << "\n";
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

} // namespace PluginInspect
