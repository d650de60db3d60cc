// Predicting a load without opening any of its libraries.
#include "Inspection.h"
#include "LazyDeferral.h"

#include "admission/Admission.h"
#include "elf/ElfReader.h"
#include "elf/LinkerModel.h"
#include "loader/LazyLoad.h"
#include "report/OpenVerdict.h"
#include "report/SiblingSymbols.h"
#include "system/System.h"
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

namespace PluginInspect {

namespace {

bool pathExists(const std::string& path) {
    Plugin::Impl::System::FileStatus status;
    return Plugin::Impl::System::statFile(path, status);
}

/// Keeps `kept` until the process ends, through a global that is never destroyed.
template <typename T> void keepUntilExit(std::unique_ptr<T> kept) {
    static std::vector<const void*>* const all = new std::vector<const void*>();
    all->push_back(kept.release());
}

/// The hash of a pair, for the visitor's tables of names and of files.
struct PairHash {
    template <typename A, typename B> std::size_t operator()(const std::pair<A, B>& pair) const {
        const std::size_t a = std::hash<A>()(pair.first);
        return a ^ (std::hash<B>()(pair.second) + static_cast<std::size_t>(0x9e3779b97f4a7c15ull) +
                    (a << 6) + (a >> 2));
    }
};

/// One file as the load would decide it, with what the prediction found in it.
struct Scanned {
    Plugin::FileDecision decision;
    /// For each file the load would open when opens are predicted: the dynamic linker's verdict.
    bool hasOpen = false;
    Plugin::Impl::OpenFailure open;
    bool damaged = false;
    std::string damage;
    std::string screen;
    FileFinding finding;
    /// A sound file that would not open: what its notes declare, which a lazy load reads before
    /// it decides to open it.
    bool notedUnopened = false;
    std::vector<Plugin::Impl::ElfPluginRecord> unopenedNotes;
};

/// What a prediction finds as far as the sort, to be told after it; the start, the plugin
/// list and the directories are told as they are found.
struct Scan {
    /// A deque: a file stays where it is while later ones are added, and none is copied.
    std::deque<Scanned> files;
    std::string hostProblem;
    std::vector<std::string> readFailures;
    bool sortRan = false;
    std::string sortError;
    std::string error; ///< the load's, or empty
    std::vector<OrderedPlugin> sorted;
};

/// Resolves the directory as the load does, telling `observer` each candidate; returns an
/// empty path when the load would scan nothing, and throws the load's exception where it would
/// throw.
std::string resolveDirectory(const Request& request, Plugin::LoadObserver& observer) {
    if (request.searchPath.empty()) {
        const std::string dir = Plugin::Impl::SorterLoader::DefaultPluginDir + request.pluginDir;
        const bool exists = pathExists(dir);
        observer.directoryTried(dir, exists);
        return exists ? dir : std::string();
    }
    for (const std::string& prefix : Orto::Tokenizer(request.searchPath, ":")) {
        const std::string candidate = prefix + "/" + request.pluginDir;
        const bool exists = pathExists(candidate);
        observer.directoryTried(candidate, exists);
        if (exists)
            return candidate;
    }
    throw Plugin::Exception("Cannot find plugin directory " + request.pluginDir + " anywhere in " +
                            request.searchPath);
}

/// The load's scan with the ELF reader in place of the dynamic linker: the one place that
/// decides what the load would make of each file. Registrations are those the files' notes
/// declare, accepted or rejected as the loader would.
class InspectingVisitor : public Plugin::Impl::ScanVisitor {
public:
    /// `screened`: with the guard's screen of each file's headers, which only a report shows;
    /// else only a damaged file is screened, as a fault its headers show to come may end the
    /// host.
    InspectingVisitor(Scan& scan, Plugin::Impl::LinkerModel* model, bool screened)
        : scan_(scan), model_(model), screened_(screened) {}

    void visit(const std::string& dir, const std::string& name,
               Plugin::Impl::System::FileType type) override {
        if (!admit(dir, name, type))
            return;
        Scanned& file = scan_.files.back();
        const std::string& path = file.decision.path;
        if (model_) {
            file.hasOpen = true;
            file.open = model_->open(path);
            if (!file.open.failed())
                file.finding.unresolvedWeak = model_->unresolvedWeak();
        }
        // The dynamic linker opens a library it has already mapped, under whatever name, as
        // the object it has: its initialisers do not run again. One it could not map fails
        // again under every name.
        // The prediction knows the identity of each file it read: no second stat.
        Plugin::Impl::System::FileStatus status;
        const bool predicted = model_ && model_->identityOf(path, status.device, status.inode);
        const bool known = predicted || Plugin::Impl::System::statFile(path, status);
        const auto identity = std::make_pair(status.device, status.inode);
        if (known && readBefore(file, identity))
            return;
        Plugin::Impl::ElfInspection inspection = inspect(file);
        if (inspection.screen.verdict == Plugin::Impl::ElfScreen::Verdict::Unmappable)
            file.screen = inspection.screen.reason;
        if (known)
            read_.emplace(identity, scan_.files.size() - 1);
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
        if (file.open.failed()) {
            file.notedUnopened = inspection.hasMetadata && !inspection.registersByName;
            file.unopenedNotes = std::move(inspection.plugins);
            wontOpen(file);
        }
        file.finding.hasMetadata = inspection.hasMetadata;
        file.finding.registersByName = inspection.registersByName;
        file.finding.declared.reserve(inspection.plugins.size());
        for (Plugin::Impl::ElfPluginRecord& record : inspection.plugins)
            file.finding.declared.push_back(registered(std::move(record), path));
    }

    void failed(const std::string&, const Plugin::Exception&) override {
        // The visit recorded the file; the load adds no decision for the failure itself.
    }

    void readFailed(const std::string& name) override { scan_.readFailures.push_back(name); }

private:
    /// Admits the file as the load would, and records its decision; true when the load would
    /// open it. A file the load refuses as it would a failed open throws as that open.
    bool admit(const std::string& dir, const std::string& name,
               Plugin::Impl::System::FileType type) {
        using Plugin::Impl::AdmissionDecision;
        AdmissionDecision admission;
        try {
            admission = Plugin::Impl::admitFile(dir, name, type);
        } catch (const Plugin::Exception& e) {
            scan_.files.emplace_back();
            Plugin::FileDecision& decision = scan_.files.back().decision;
            decision.path = dir + "/" + name;
            decision.outcome = Plugin::FileDecision::Outcome::Failed;
            decision.reason = e.what();
            throw;
        }
        scan_.files.emplace_back();
        Scanned& file = scan_.files.back();
        file.decision = Plugin::Impl::fileDecision(admission);
        const std::string& path = file.decision.path;
        if (!admission.admitted()) {
            if (admission.skip == Plugin::FileDecision::Skip::NotRegularFile)
                throw Plugin::Impl::cannotOpenLibrary(path, path + ": not a regular file");
            return false;
        }
        return true;
    }

    /// Whether the scan read the file before, under another name: then `file` is that one's.
    bool readBefore(Scanned& file, const std::pair<std::uint64_t, std::uint64_t>& identity) {
        const auto seen = read_.find(identity);
        if (seen == read_.end())
            return false;
        const Scanned& first = scan_.files[seen->second];
        file.screen = first.screen;
        if (first.damaged)
            damaged(file, first.damage);
        if (file.open.failed())
            wontOpen(file);
        file.finding.sameAs = first.decision.path;
        file.finding.hasMetadata = true;
        return true;
    }

    /// The file's notes and, as asked, the guard's screen of its headers. The bytes the
    /// prediction read serve the notes as well: one read of each file.
    Plugin::Impl::ElfInspection inspect(const Scanned& file) const {
        const std::string& path = file.decision.path;
        const unsigned char* bytes = nullptr;
        std::size_t size = 0;
        const bool inMemory = model_ && !file.open.failed() && model_->bytesOf(path, bytes, size);
        Plugin::Impl::ElfInspection inspection =
            screened_ ? (inMemory ? Plugin::Impl::inspectElfImage(bytes, size)
                                  : Plugin::Impl::inspectElfFile(path))
                      : (inMemory ? Plugin::Impl::readElfMetadataImage(bytes, size)
                                  : Plugin::Impl::readElfMetadata(path));
        if (!screened_ && !inspection.damage.empty())
            inspection.screen = inMemory ? Plugin::Impl::screenElfImage(bytes, size)
                                         : Plugin::Impl::screenElfFile(path);
        return inspection;
    }

    /// Marks `file` damaged and fails it as the load's open would.
    [[noreturn]] static void damaged(Scanned& file, const std::string& damage) {
        file.damaged = true;
        file.damage = damage;
        file.decision.outcome = Plugin::FileDecision::Outcome::Failed;
        // The dynamic linker's predicted words where they are known; else the damage.
        file.decision.reason = file.open.failed() ? file.open.linkerText : damage;
        throw Plugin::Impl::cannotOpenLibrary(file.decision.path, file.decision.reason);
    }

    /// Fails `file` as the load's open would, with the dynamic linker's predicted words.
    [[noreturn]] static void wontOpen(Scanned& file) {
        file.decision.outcome = Plugin::FileDecision::Outcome::Failed;
        file.decision.reason = file.open.linkerText;
        throw Plugin::Impl::cannotOpenLibrary(file.decision.path, file.open.linkerText);
    }

    /// The registration of `record`, found in the last file of the scan.
    Plugin::RegistrationRecord registered(Plugin::Impl::ElfPluginRecord&& record,
                                          const std::string& path) {
        Plugin::RegistrationRecord registration;
        registration.name = std::move(record.name);
        registration.key = std::move(record.key);
        registration.group = std::move(record.group);
        registration.provides = std::move(record.provides);
        registration.requires_ = std::move(record.requires_);
        registration.file = path;
        // Every key's loader rejects a second plugin of a name it has.
        const auto first = firstFile_.emplace(std::make_pair(registration.key, registration.name),
                                              scan_.files.size() - 1);
        if (!first.second) {
            registration.accepted = false;
            registration.error = "Plugin " + registration.name + " is already being registered.";
            registration.firstFile = scan_.files[first.first->second].decision.path;
        }
        return registration;
    }

    Scan& scan_;
    Plugin::Impl::LinkerModel* model_;
    bool screened_;
    /// The file of the first registration of each key and name, by its index in the scan.
    std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> firstFile_;
    /// The files read so far, by identity: the index of the first name of each.
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, PairHash> read_;
};

/// The accepted registrations under the load's key, in registration order.
std::vector<const Plugin::RegistrationRecord*> acceptedRegistrations(const Scan& scan,
                                                                     const std::string& key) {
    std::vector<const Plugin::RegistrationRecord*> accepted;
    for (const Scanned& file : scan.files)
        for (const Plugin::RegistrationRecord& registration : file.finding.declared)
            if (registration.accepted && registration.key == key)
                accepted.push_back(&registration);
    return accepted;
}

/// Marks the files a lazy load would not open, from the notes of those the load would open and
/// of the sound ones that would not open: such a file is deferred too, unless the group needs
/// it or the full load's verdict depends on it, and then it fails as in a full load.
void deferUnneeded(Scan& scan, const Request& request) {
    using Outcome = Plugin::FileDecision::Outcome;
    std::vector<Plugin::Impl::LazyFile> files;
    std::vector<Scanned*> of;
    for (Scanned& file : scan.files) {
        const bool failedNoted = file.decision.outcome == Outcome::Failed && file.notedUnopened;
        if (file.decision.outcome != Outcome::Opened && !failedNoted)
            continue;
        Plugin::Impl::LazyFile lazy;
        lazy.path = file.decision.path;
        // A link to a file opened before registers nothing, so nothing needs it.
        lazy.hasMetadata = failedNoted || file.finding.hasMetadata || !file.finding.sameAs.empty();
        lazy.registersByName = file.finding.registersByName;
        if (failedNoted)
            lazy.plugins = file.unopenedNotes;
        for (const Plugin::RegistrationRecord& registration : file.finding.declared)
            lazy.plugins.push_back({registration.key, registration.name, registration.group,
                                    registration.provides, registration.requires_});
        files.push_back(std::move(lazy));
        of.push_back(&file);
    }
    std::vector<bool> failing(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        failing[i] = of[i]->decision.outcome == Outcome::Failed;
    const std::vector<bool> deferred = lazilyDeferred(files, failing, request.key, request.group);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!deferred[i])
            continue;
        Plugin::FileDecision& decision = of[i]->decision;
        decision.outcome = Outcome::Deferred;
        decision.reason = Plugin::Impl::deferredReason(request.group);
        // Never opened: no verdict of its open.
        of[i]->hasOpen = false;
    }
}

/// Sorts the declared registrations in `graph`, a fresh one, as the load sorts its key's;
/// returns the sorted plugins, or `error` set when the sort fails.
std::vector<OrderedPlugin>
sortDeclared(const std::vector<const Plugin::RegistrationRecord*>& accepted, PluginGraph& graph,
             std::string& error) {
    // Views of the registrations' names, which outlive the sort.
    std::unordered_map<std::string_view, const Plugin::RegistrationRecord*> byName;
    byName.reserve(accepted.size());
    for (const Plugin::RegistrationRecord* registration : accepted) {
        graph.newPlugin(registration->name, registration->provides, registration->requires_);
        byName.emplace(registration->name, registration);
    }
    std::vector<OrderedPlugin> sorted;
    sorted.reserve(accepted.size());
    try {
        graph.topoSort();
    } catch (const Plugin::Exception& e) {
        error = e.what();
        return sorted;
    }
    for (const PluginGraphNode& node : graph.nodes_)
        sorted.push_back({node.name_, byName.at(node.name_)->group});
    return sorted;
}

/// For each file that would not open for want of a symbol, the sibling that defines it and why
/// it is not in scope, as the load report of a load names it.
void nameSiblingDefiners(const Request& request, Scan& scan) {
    std::vector<Plugin::Impl::SiblingFile> files;
    for (Scanned& scanned : scan.files) {
        Plugin::Impl::SiblingFile sibling;
        sibling.path = scanned.decision.path;
        sibling.outcome = scanned.decision.outcome;
        sibling.reason = scanned.decision.reason;
        if (scanned.hasOpen &&
            scanned.open.kind == Plugin::Impl::OpenFailureKind::UndefinedSymbol) {
            sibling.symbol = scanned.open.symbol;
            sibling.demangled = scanned.open.demangled;
            sibling.version = scanned.open.version;
            sibling.neededBy = scanned.open.neededBy;
            sibling.detail = &scanned.open.detail;
        }
        files.push_back(std::move(sibling));
    }
    Plugin::Impl::addUnreached(files, request.pluginFiles);
    Plugin::Impl::nameSiblingDefiners(files);
}

/// Runs the load's steps as far as the sort, telling `observer` the start, the plugin list not
/// read and the directories tried; what they find in the files is told by `tell`.
Scan scan(const Request& request, PluginGraph& graph, Plugin::LoadObserver& observer,
          bool screened = true) {
    observer.loadStarted(request.key, request.pluginDir, request.pluginFiles, request.searchPath,
                         request.group);
    Scan scan;
    try {
        // Creating the key's loader reads the plugin list exactly as a load would.
        Plugin::Impl::SorterLoader::instance(request.key);
        std::string listFile, listReason;
        if (Plugin::Impl::SorterLoader::jsonPluginFileParser_.listFailure(listFile, listReason))
            observer.listNotRead(listFile, listReason);
        const std::string directory = resolveDirectory(request, observer);
        if (!directory.empty())
            observer.directoryChosen(directory);
        std::unique_ptr<Plugin::Impl::LinkerModel> model;
        if (request.resolve) {
            model.reset(
                new Plugin::Impl::LinkerModel(Plugin::Impl::LinkerModel::forHost(request.host)));
            scan.hostProblem = model->hostProblem();
        }
        InspectingVisitor visitor(scan, model.get(), screened);
        if (!directory.empty())
            Plugin::Impl::scanFiles(directory, request.pluginFiles, visitor);
        if (request.lazy && !request.group.empty())
            deferUnneeded(scan, request);
        scan.sortRan = true;
        scan.sorted = sortDeclared(acceptedRegistrations(scan, request.key), graph, scan.sortError);
        if (request.exiting && model)
            keepUntilExit(std::move(model));
        scan.error = scan.sortError;
    } catch (const Plugin::Exception& e) {
        scan.error = e.what();
    }
    nameSiblingDefiners(request, scan);
    return scan;
}

/// Tells `observer` the rest of what the load would tell it after `scan`: each file with the
/// registrations its opening would bring, the sort of `graph`, the walk's inits and the end.
void tell(const Request& request, const Scan& scan, const PluginGraph& graph,
          Plugin::LoadObserver& observer) {
    for (const Scanned& file : scan.files) {
        // Registrations come while their library is being opened, before its decision.
        if (file.decision.outcome != Plugin::FileDecision::Outcome::Deferred)
            for (const Plugin::RegistrationRecord& registration : file.finding.declared)
                observer.pluginRegistered(registration);
        observer.fileDecided(file.decision);
    }
    if (scan.sortRan)
        observer.sortFinished(graph, scan.sortError);
    for (const OrderedPlugin& plugin : scan.sorted) {
        if (!request.group.empty() && plugin.group != request.group) {
            observer.initSkipped(plugin.name, "other-group");
            continue;
        }
        observer.initStarted(plugin.name);
        observer.initFinished(plugin.name, 0);
    }
    observer.loadFinished(scan.error);
}

/// The files of `scan` as the load report would list them, for the explanation of a failed sort
/// without the recorder, whose registrations in the loaders the bare order avoids.
void sketchFiles(const Request& request, const Scan& scan, Order& order) {
    Plugin::LoadReport& report = order.report;
    report.key = request.key;
    report.pluginFiles = request.pluginFiles;
    for (const Scanned& scanned : scan.files) {
        Plugin::LoadReport::File file;
        file.path = scanned.decision.path;
        file.outcome = scanned.decision.outcome;
        file.skip = scanned.decision.skip;
        file.reason = scanned.decision.reason;
        if (scanned.hasOpen) {
            file.hasOpen = true;
            file.open = Plugin::Impl::openVerdict(scanned.open);
        }
        if (file.outcome != Plugin::FileDecision::Outcome::Deferred)
            for (const Plugin::RegistrationRecord& declared : scanned.finding.declared) {
                file.registrations.push_back({declared.name, declared.key, declared.accepted,
                                              declared.error, declared.firstFile});
                if (!declared.accepted || declared.key == request.key)
                    continue;
                Plugin::LoadReport::PluginEntry plugin;
                plugin.name = declared.name;
                plugin.key = declared.key;
                plugin.file = file.path;
                for (const std::string& feature : Orto::Tokenizer(declared.provides))
                    plugin.provides.push_back(feature);
                report.plugins.push_back(std::move(plugin));
            }
        report.files.push_back(std::move(file));
        order.files.push_back(scanned.finding);
    }
}

} // namespace

void predictLoad(const Request& request, PluginGraph& graph, Plugin::LoadObserver& observer) {
    tell(request, scan(request, graph, observer), graph, observer);
}

Prediction predict(const Request& request, PluginGraph& graph) {
    Prediction prediction;
    prediction.request = request;
    Plugin::LoadRecorder recorder;
    Scan scanned = scan(request, graph, recorder);
    // The recorder reads each plugin's group and features in its key's loader, where the load
    // leaves them: those of deferred files too, as a lazy load registers them from their notes.
    for (const Scanned& file : scanned.files)
        for (const Plugin::RegistrationRecord& registration : file.finding.declared)
            if (registration.accepted)
                try {
                    Plugin::Impl::SorterLoader::instance(registration.key)
                        ->registerPlugin(registration.name, registration.group,
                                         registration.provides, registration.requires_, nullptr);
                } catch (const Plugin::Exception&) {
                    // This process registered it itself: its record stands.
                }
    tell(request, scanned, graph, recorder);
    prediction.report = recorder.report();
    prediction.hostProblem = std::move(scanned.hostProblem);
    prediction.readFailures = std::move(scanned.readFailures);
    // The recorder made one file of the report of each decision, in the same order.
    std::vector<Plugin::LoadReport::File>& files = prediction.report.files;
    for (std::size_t i = 0; i < files.size() && i < scanned.files.size(); ++i) {
        Scanned& file = scanned.files[i];
        if (file.hasOpen) {
            files[i].hasOpen = true;
            files[i].open = Plugin::Impl::openVerdict(file.open);
            if (!file.open.failed())
                files[i].open.library.clear();
        }
        files[i].hasDamage = file.damaged;
        files[i].damage = file.damage;
        files[i].screen = file.screen;
        prediction.files.push_back(std::move(file.finding));
    }
    prediction.files.resize(files.size());
    for (std::size_t i = 0; i < prediction.files.size(); ++i)
        if (files[i].outcome == Plugin::FileDecision::Outcome::Opened &&
            !prediction.files[i].hasMetadata)
            prediction.warnings.push_back(
                {"no-metadata", "the file " + files[i].path +
                                    " has no metadata: it registers at run time only, so the "
                                    "prediction may differ from the load"});
    return prediction;
}

Order predictOrder(const Request& request, PluginGraph& graph) {
    Plugin::LoadObserver nobody;
    // The bare order shows no screen of the guard's; its status needs that of damaged files.
    std::unique_ptr<Scan> scanned(new Scan(scan(request, graph, nobody, false)));
    Order order;
    order.plugins = std::move(scanned->sorted);
    order.error = std::move(scanned->error);
    order.sortRan = scanned->sortRan;
    for (const Scanned& file : scanned->files)
        order.mayEndHost = order.mayEndHost || (file.damaged && !file.screen.empty());
    if (!scanned->sortError.empty())
        sketchFiles(request, *scanned, order);
    if (request.exiting)
        keepUntilExit(std::move(scanned));
    return order;
}

} // namespace PluginInspect
