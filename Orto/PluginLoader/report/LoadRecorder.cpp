// The load recorder: notes one load's decisions as they come and builds its LoadReport when
// asked.
#include "system/InitEnding.h"

#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include "elf/LinkerModel.h"
#include "graph/GraphNodes.h"
#include "report/OpenVerdict.h"
#include "report/SiblingSymbols.h"
#include "support/ListScope.h"
#include "support/Observe.h"
#include "system/System.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace Plugin {

LoadReport::OpenVerdict Impl::openVerdict(const Impl::OpenFailure& failure) {
    LoadReport::OpenVerdict verdict;
    verdict.category = Impl::openFailureName(failure.kind);
    verdict.detail = failure.detail;
    verdict.library = failure.library;
    verdict.neededBy = failure.neededBy;
    verdict.searched = failure.directoriesTried;
    if (failure.directoriesTriedCount > failure.directoriesTried.size())
        verdict.searchedCut = failure.directoriesTriedCount;
    verdict.symbol = failure.symbol;
    verdict.demangled = failure.demangled;
    verdict.version = failure.version;
    verdict.predictable = failure.predictable;
    return verdict;
}

namespace Impl {
struct RecordedLoad;

/// What a recorder that watches for endings inside an init was asked to do.
struct EndingWatch {
    std::string tool;
    std::function<void(const LoadReport&)> atExit;
    std::vector<std::string> removeOnSignal;
    bool armed = false;
};
} // namespace Impl

namespace {

/// The detail of a failed open whose explanation ran out of memory.
constexpr const char* OutOfMemoryDetail =
    "the detail could not be computed: the model of the dynamic linker ran out of memory";

/// Gives each file whose open failed the category and detail of the failure, found after it:
/// the prediction of its open in this process's scope, else the linker's text read into a
/// category. Costs nothing while every file opened.
void explainFailedOpens(LoadReport& report) {
    std::unique_ptr<Impl::LinkerModel> model;
    for (LoadReport::File& file : report.files) {
        // Admission's own failures ("Cannot stat: ...") and the guard's blames are no opens.
        // Nor is the file whose open the process ended in.
        if (file.outcome != FileDecision::Outcome::Failed || file.reason.empty() ||
            file.reason.compare(0, 7, "Cannot ") == 0 || file.guard == "blamed" ||
            file.path == report.cutShort.file)
            continue;
        Impl::OpenFailure failure;
        try {
            if (!model)
                model.reset(new Impl::LinkerModel(Impl::LinkerModel::forThisProcess()));
            failure = model->open(file.path);
        } catch (const std::bad_alloc&) {
            // The explanation is the report's extra; the load and its own account stand.
            model.reset();
            failure = Impl::classifyLinkerText(file.path, file.reason);
            failure.detail = OutOfMemoryDetail;
        }
        if (!failure.failed())
            failure = Impl::classifyLinkerText(file.path, file.reason);
        file.hasOpen = true;
        file.open = Impl::openVerdict(failure);
        if (failure.detail.empty())
            file.open.detail = file.reason;
    }
}

} // namespace

namespace {

/// What every recorder of the process has seen, for the loads that come later: the plugins
/// initialised, the file, group and order of each registration, and the files opened. Keyed
/// by loader key, a NUL and the name. Recorders update it in batches, outside the opens, so
/// that it costs a load little. Never destroyed: plugins may run loads from static objects.
struct ProcessRecord {
    struct Registered {
        std::string file;
        std::string group;
        std::size_t order;
    };
    std::mutex mutex;
    std::unordered_set<std::string> initialised;
    std::unordered_map<std::string, Registered> registered;
    std::unordered_map<std::string, std::size_t> nextOrder; // per key
    std::unordered_set<std::string> opened;
    /// Finished loads not yet folded into the sets above: a load only queues itself, and
    /// the next query folds, so that recording costs the load nothing here.
    std::vector<std::shared_ptr<Impl::RecordedLoad>> pending;
};

ProcessRecord& processRecord() {
    static ProcessRecord* record = new ProcessRecord();
    return *record;
}

std::string pluginKey(const std::string& key, const std::string& name) {
    std::string joined;
    joined.reserve(key.size() + 1 + name.size());
    joined += key;
    joined += '\0';
    joined += name;
    return joined;
}

std::vector<std::string> words(const Orto::Tokenizer& set) {
    return std::vector<std::string>(set.begin(), set.end());
}

/// The edges of `node`, each with the features the sort attributed to it: a provider
/// supplies what is still unresolved when it is reached, providers being listed in
/// registration order.
void addEdges(const PluginGraphNode& node, std::vector<LoadReport::Edge>& edges) {
    std::set<std::string> unresolved(node.requires_.begin(), node.requires_.end());
    for (const PluginGraphNode* provider : node.nodesBeforeMe_) {
        LoadReport::Edge edge;
        edge.dependent = node.name_;
        edge.provider = provider->name_;
        for (const std::string& feature : provider->provides_)
            if (unresolved.erase(feature))
                edge.features.push_back(feature);
        edges.push_back(std::move(edge));
    }
}

/// What a failed sort left, from the graph's own account: its first error, the unsorted
/// plugins in registration order and, after a cyclic failure, which edges lie on a cycle.
void readSortFailure(const PluginGraph& graph, LoadReport& report) {
    const PluginGraphFailure& failure = graph.failure();
    LoadReport::SortFailure& account = report.sortFailure;
    switch (failure.kind) {
    case PluginGraphFailure::Kind::Clash:
        account.kind = "clash";
        break;
    case PluginGraphFailure::Kind::Missing:
        account.kind = "missing";
        break;
    case PluginGraphFailure::Kind::Cycle:
        account.kind = "cycle";
        break;
    case PluginGraphFailure::Kind::None:
        return;
    }
    account.plugin = failure.plugin;
    account.other = failure.other;
    account.features = failure.features;
    report.unsorted = failure.unsorted;
    std::set<std::pair<std::string, std::string>> onCycle;
    for (const PluginGraphFailure::Edge& edge : failure.cycleEdges)
        onCycle.emplace(edge.dependent, edge.provider);
    for (LoadReport::Edge& edge : report.edges)
        edge.onCycle = onCycle.count({edge.dependent, edge.provider}) != 0;
}

} // namespace

namespace Impl {

/// One recorded load as it came. The callbacks only append to it, so that little happens
/// between the opens; the report is built from it when first asked for.
/// Texts kept in one string, so that a record costs one allocation or none.
template <std::size_t N> struct PackedTexts {
    std::string text;
    std::uint32_t end[N];

    void set(std::initializer_list<const std::string*> fields) {
        std::size_t size = 0;
        for (const std::string* field : fields)
            size += field->size();
        if (size == 0) {
            // The usual case, a file opened or a plugin accepted: nothing to copy.
            text.clear();
            std::fill(std::begin(end), std::end(end), 0u);
            return;
        }
        text.reserve(size);
        std::size_t i = 0;
        for (const std::string* field : fields) {
            text += *field;
            end[i++] = static_cast<std::uint32_t>(text.size());
        }
    }
    std::string operator[](std::size_t i) const {
        const std::uint32_t begin = i ? end[i - 1] : 0;
        return text.substr(begin, end[i] - begin);
    }
};

struct RecordedLoad {
    struct Decision {
        std::string path;
        PackedTexts<3> texts; ///< reason, list file, guard
        double seconds;
        double at; ///< seconds from the load's start when it came
        double fileCtime;
        double ctimeLimit;
        FileDecision::Outcome outcome;
        FileDecision::Skip skip;
        bool ctimeChecked;
        bool guardFromCache;
    };
    struct Registered {
        enum Field { Name, Key, Group, Provides, Requires, Error, FirstFile };
        std::string name; // short names stay within the string itself
        std::string key;
        PackedTexts<2> rejection; ///< the loader's text and the first file; empty if accepted
        bool accepted;
        bool fromFile;
        /// The file being opened when it came: its decision is the next one the load sends.
        std::uint32_t decision;
        std::uint32_t order; ///< set when folded into the process record

        /// Group and features are not copied: an accepted registration's record in its key's
        /// loader holds them, and loaders keep their records for good.
        std::string operator[](Field field) const {
            switch (field) {
            case Name:
                return name;
            case Key:
                return key;
            case Error:
                return rejection[0];
            case FirstFile:
                return rejection[1];
            case Group:
            case Provides:
            case Requires:
                break;
            }
            if (!accepted)
                return std::string();
            const auto& infos = Impl::SorterLoader::instance(key)->pluginInfos_;
            auto info = infos.find(name);
            if (info == infos.end())
                return std::string();
            return field == Group      ? info->second.pluginGroup
                   : field == Provides ? info->second.provides
                                       : info->second.requires_;
        }
    };
    struct Init {
        std::string name;
        LoadReport::Status status;
        double start;
        double seconds;
        std::string error;
    };

    std::chrono::steady_clock::time_point start;
    LoadReport head; ///< the load's own fields; no files, plugins or warnings
    std::vector<Decision> decisions;
    std::vector<Registered> registrations;
    std::vector<Init> inits;
    /// After a successful sort: the key's graph, whose first `sortedCount` nodes are in order
    /// (the loader never destroys it, and a sorted graph only grows at its end).
    const PluginGraph* graph = nullptr;
    std::size_t sortedCount = 0;
    /// After a failed sort, taken at once: a later load may sort the graph again.
    std::vector<LoadReport::PluginEntry> failedPlugins;
    std::vector<LoadReport::Edge> failedEdges;
    std::vector<std::string> unsorted;
    LoadReport::SortFailure sortFailure;

    // Set when folded into the process record, which happens in the order loads finished,
    // so each is what the process had seen by the end of this load.
    bool folded = false;
    std::vector<bool> loadedBefore;                                     ///< per decision
    std::unordered_map<std::string, ProcessRecord::Registered> earlier; ///< sorted, not ours
    std::unordered_set<std::string> providersInitialised;

    const std::string& fileOf(const Registered& registered) const {
        static const std::string none;
        return registered.fromFile && registered.decision < decisions.size()
                   ? decisions[registered.decision].path
                   : none;
    }
};

} // namespace Impl

namespace {

using Impl::RecordedLoad;

void fold(ProcessRecord& record, RecordedLoad& load) {
    if (load.folded)
        return;
    const std::string& key = load.head.key;
    load.loadedBefore.assign(load.decisions.size(), false);
    for (std::size_t i = 0; i < load.decisions.size(); ++i)
        if (load.decisions[i].outcome == FileDecision::Outcome::Opened)
            load.loadedBefore[i] = !record.opened.insert(load.decisions[i].path).second;
    std::unordered_set<std::string> ours;
    using R = RecordedLoad::Registered;
    for (R& registered : load.registrations) {
        if (!registered.accepted)
            continue;
        const std::string registeredKey = registered[R::Key];
        const std::string name = registered[R::Name];
        registered.order = static_cast<std::uint32_t>(++record.nextOrder[registeredKey]);
        record.registered[pluginKey(registeredKey, name)] = {
            load.fileOf(registered), registered[R::Group], registered.order};
        if (registeredKey == key)
            ours.insert(name);
    }
    std::unordered_set<std::string> initialised;
    for (const RecordedLoad::Init& init : load.inits)
        if (init.status == LoadReport::Status::Initialised) {
            record.initialised.insert(pluginKey(key, init.name));
            initialised.insert(init.name);
        }
    if (load.graph)
        Impl::forEachFirstNode(*load.graph, load.sortedCount, [&](const PluginGraphNode& node) {
            if (!ours.count(node.name_)) {
                auto seen = record.registered.find(pluginKey(key, node.name_));
                if (seen != record.registered.end())
                    load.earlier.emplace(node.name_, seen->second);
            }
            if (initialised.count(node.name_))
                for (const PluginGraphNode* provider : node.nodesBeforeMe_)
                    if (record.initialised.count(pluginKey(key, provider->name_)))
                        load.providersInitialised.insert(provider->name_);
        });
    load.folded = true;
}

/// Makes the load so far a failed one that the process ended, inside the init of `plugin` or
/// while `file` was being opened, so that its report and warnings are those of a load that
/// never returned. The file being opened gets the decision its open never sent, and the
/// registrations made meanwhile, which point to that decision, are its own.
void markCutShort(RecordedLoad& log, const std::string& plugin, const std::string& file,
                  Impl::InitEnding::How how, int status, double at) {
    LoadReport& head = log.head;
    head.result = LoadReport::Result::Failed;
    head.cutShort.how = how == Impl::InitEnding::How::QuickExit ? "quick_exit" : "exit";
    head.cutShort.status = status;
    if (file.empty()) {
        head.error = Impl::InitEnding::lineFor("", plugin, how, status);
        head.cutShort.plugin = plugin;
        return;
    }
    head.error = Impl::InitEnding::openingLineFor("", file, how, status);
    head.cutShort.file = file;
    const auto opening = static_cast<std::uint32_t>(log.decisions.size());
    for (auto registered = log.registrations.rbegin(); registered != log.registrations.rend();
         ++registered)
        if (registered->fromFile && registered->decision == opening && registered->accepted) {
            head.cutShort.plugin = registered->name;
            break;
        }
    log.decisions.emplace_back();
    RecordedLoad::Decision& decision = log.decisions.back();
    const std::string none;
    decision.path = file;
    decision.texts.set({&head.error, &none, &none});
    decision.seconds = 0;
    decision.at = at;
    decision.fileCtime = 0;
    decision.ctimeLimit = 0;
    decision.outcome = FileDecision::Outcome::Failed;
    decision.skip = FileDecision::Skip::None;
    decision.ctimeChecked = false;
    decision.guardFromCache = false;
}

/// Folds every finished load not yet folded; the caller holds the record's mutex.
void foldPending(ProcessRecord& record) {
    for (const std::shared_ptr<RecordedLoad>& load : record.pending)
        fold(record, *load);
    record.pending.clear();
}

LoadReport::PluginEntry entryOf(const RecordedLoad& load,
                                const RecordedLoad::Registered& registered) {
    using R = RecordedLoad::Registered;
    LoadReport::PluginEntry entry;
    entry.name = registered[R::Name];
    entry.key = registered[R::Key];
    entry.group = registered[R::Group];
    entry.file = load.fileOf(registered);
    entry.provides = words(Orto::Tokenizer(registered[R::Provides]));
    entry.requires_ = words(Orto::Tokenizer(registered[R::Requires]));
    entry.order = registered.order;
    return entry;
}

} // namespace

LoadRecorder::LoadRecorder() = default;

LoadRecorder::~LoadRecorder() {
    if (ending_ && ending_->armed)
        Impl::InitEnding::disarm(this);
}

void LoadRecorder::watchInitEndings(const std::string& tool,
                                    std::function<void(const LoadReport&)> atExit,
                                    std::vector<std::string> removeOnSignal) {
    if (!ending_)
        ending_ = std::make_shared<Impl::EndingWatch>();
    ending_->tool = tool;
    ending_->atExit = std::move(atExit);
    ending_->removeOnSignal = std::move(removeOnSignal);
}

LoadRecorder::Installed::Installed(LoadRecorder& recorder)
    : previous_(setLoadObserver(&recorder)) {}

LoadRecorder::Installed::~Installed() {
    setLoadObserver(previous_);
}

double LoadRecorder::now() const {
    return std::chrono::duration<double>(Impl::System::steadyNow() - log_->start).count();
}

bool LoadRecorder::initialisedInProcess(const std::string& key, const std::string& name) {
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    foldPending(record);
    return record.initialised.count(pluginKey(key, name)) != 0;
}

const LoadReport& LoadRecorder::report() const {
    if (!built_)
        build();
    return report_;
}

void LoadRecorder::loadStarted(const std::string& key, const std::string& pluginDir,
                               const std::string& pluginFiles, const std::string& searchPath,
                               const std::string& pluginGroup) {
    if (depth_++ > 0) {
        ++log_->head.nestedLoads;
        return;
    }
    // A fresh log: the process record may still hold the last one.
    log_ = std::make_shared<RecordedLoad>();
    // Room that is only touched as it fills, so that growing never copies in a load of
    // up to this many files.
    log_->decisions.reserve(4096);
    log_->registrations.reserve(4096);
    log_->inits.reserve(4096);
    log_->start = Impl::System::steadyNow();
    finished_ = false;
    built_ = false;
    report_ = LoadReport();
    LoadReport& head = log_->head;
    head.key = key;
    head.pluginDir = pluginDir;
    head.pluginFiles = pluginFiles;
    head.searchPath = searchPath;
    head.group = pluginGroup;
    if (ending_)
        ending_->armed = Impl::InitEnding::arm(
            this, ending_->tool, ending_->removeOnSignal, &Impl::fileBeingOpened_,
            [this](const std::string& plugin, const std::string& file, Impl::InitEnding::How how,
                   int status, const std::string&) {
                markCutShort(*log_, plugin, file, how, status, now());
                LoadReport cut = report();
                cut.totalSeconds = now();
                if (ending_->atExit)
                    ending_->atExit(cut);
            });
}

void LoadRecorder::directoryTried(const std::string& candidate, bool exists) {
    if (recording())
        log_->head.directoriesTried.emplace_back(candidate, exists);
}

void LoadRecorder::directoryChosen(const std::string& directory) {
    if (!recording())
        return;
    log_->head.directory = directory;
    log_->head.listScope = Impl::listScopeOf(directory);
}

void LoadRecorder::listNotRead(const std::string& listFile, const std::string& reason) {
    if (!recording())
        return;
    log_->head.listNotRead = true;
    log_->head.listFile = listFile;
    log_->head.listReason = reason;
}

void LoadRecorder::fileDecided(const FileDecision& decision) {
    if (!recording())
        return;
    log_->decisions.emplace_back();
    RecordedLoad::Decision& d = log_->decisions.back();
    d.path = decision.path;
    d.texts.set({&decision.reason, &decision.listFile, &decision.guard});
    if (decision.ctimeLimitNotANumber && !log_->head.ctimeLimitNotANumber) {
        log_->head.ctimeLimitNotANumber = true;
        log_->head.ctimeLimitText = decision.ctimeLimitText;
    }
    d.seconds = decision.seconds;
    d.at = now();
    d.fileCtime = decision.fileCtime;
    d.ctimeLimit = decision.ctimeLimit;
    d.outcome = decision.outcome;
    d.skip = decision.skip;
    d.ctimeChecked = decision.ctimeChecked;
    d.guardFromCache = decision.guardFromCache;
    if (!decision.prefetch.empty())
        log_->head.prefetch = decision.prefetch;
}

void LoadRecorder::pluginRegistered(const RegistrationRecord& registration) {
    if (!recording())
        return;
    log_->registrations.emplace_back();
    RecordedLoad::Registered& registered = log_->registrations.back();
    registered.name = registration.name;
    registered.key = registration.key;
    registered.rejection.set({&registration.error, &registration.firstFile});
    registered.accepted = registration.accepted;
    registered.fromFile = !registration.file.empty();
    registered.order = 0;
    registered.decision = static_cast<std::uint32_t>(log_->decisions.size());
}

void LoadRecorder::sortFinished(const PluginGraph& graph, const std::string& error) {
    if (!recording())
        return;
    RecordedLoad& log = *log_;
    log.head.sortRan = true;
    log.head.sortError = error;
    if (error.empty()) {
        log.graph = &graph;
        log.sortedCount = Impl::nodeCount(graph);
        return;
    }

    // A failed sort: the plugins in registration order (those registered before any
    // recorded load first), the edges built so far and what was left unsorted.
    using R = RecordedLoad::Registered;
    std::unordered_map<std::string, const R*> ours;
    for (const R& registered : log.registrations)
        if (registered.accepted && registered[R::Key] == log.head.key)
            ours.emplace(registered[R::Name], &registered);
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    foldPending(record);
    const Impl::SorterLoader& loader = *Impl::SorterLoader::instance(log.head.key);
    std::vector<std::pair<std::size_t, LoadReport::PluginEntry>> entries; // (ours?, entry)
    auto take = [&](const PluginGraphNode& node) {
        LoadReport::PluginEntry entry;
        entry.name = node.name_;
        entry.key = log.head.key;
        std::size_t rank = 0;
        auto mine = ours.find(node.name_);
        if (mine != ours.end()) {
            entry.group = (*mine->second)[R::Group];
            entry.file = log.fileOf(*mine->second);
            rank = 1 + static_cast<std::size_t>(mine->second - log.registrations.data());
        } else {
            auto seen = record.registered.find(pluginKey(log.head.key, node.name_));
            if (seen != record.registered.end()) {
                entry.group = seen->second.group;
                entry.file = seen->second.file;
            } else {
                auto info = loader.pluginInfos_.find(node.name_);
                if (info != loader.pluginInfos_.end())
                    entry.group = info->second.pluginGroup;
            }
        }
        entry.provides = words(node.provides_);
        entry.requires_ = words(node.requires_);
        entries.emplace_back(rank, std::move(entry));
        addEdges(node, log.failedEdges);
    };
    Impl::forEachNodeLeft(graph, take);
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const std::pair<std::size_t, LoadReport::PluginEntry>& a,
           const std::pair<std::size_t, LoadReport::PluginEntry>& b) { return a.first < b.first; });
    for (auto& entry : entries)
        log.failedPlugins.push_back(std::move(entry.second));
    LoadReport failure;
    failure.edges = std::move(log.failedEdges);
    readSortFailure(graph, failure);
    log.failedEdges = std::move(failure.edges);
    log.unsorted = std::move(failure.unsorted);
    log.sortFailure = std::move(failure.sortFailure);
}

void LoadRecorder::initSkipped(const std::string& name, const std::string& reason) {
    if (!recording())
        return;
    // Any other reason (a nested load meeting a plugin still in its init) leaves the status.
    if (reason == "no-init")
        log_->inits.push_back({name, LoadReport::Status::NoInit, 0, 0, std::string()});
    else if (reason == "other-group")
        log_->inits.push_back({name, LoadReport::Status::OtherGroup, 0, 0, std::string()});
}

void LoadRecorder::initStarted(const std::string& name) {
    // initFinished and initThrew carry the duration, from which the start follows.
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::enterInit(this, name);
}

void LoadRecorder::initFinished(const std::string& name, double seconds) {
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::leaveInit(this);
    if (recording())
        log_->inits.push_back(
            {name, LoadReport::Status::Initialised, now() - seconds, seconds, std::string()});
}

void LoadRecorder::initThrew(const std::string& name, const std::string& what, double seconds) {
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::leaveInit(this);
    if (recording())
        log_->inits.push_back({name, LoadReport::Status::Threw, now() - seconds, seconds, what});
}

void LoadRecorder::loadFinished(const std::string& error) {
    if (depth_ == 0)
        return;
    if (--depth_ > 0)
        return;
    if (ending_ && ending_->armed) {
        Impl::InitEnding::disarm(this);
        ending_->armed = false;
    }
    LoadReport& head = log_->head;
    head.totalSeconds = now();
    head.result = error.empty() ? LoadReport::Result::Loaded : LoadReport::Result::Failed;
    head.error = error;
    finished_ = true;
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.pending.push_back(log_);
}

void LoadRecorder::build() const {
    // A report asked for while its load still runs is built again once the load is over.
    built_ = finished_;
    if (!log_)
        return;
    RecordedLoad& log = *log_;
    {
        ProcessRecord& record = processRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        foldPending(record);
    }

    LoadReport& report = report_;
    report = log.head;
    const std::string& key = report.key;

    using R = RecordedLoad::Registered;
    report.files.reserve(log.decisions.size());
    for (std::size_t i = 0; i < log.decisions.size(); ++i) {
        const RecordedLoad::Decision& decided = log.decisions[i];
        LoadReport::File file;
        file.path = decided.path;
        file.outcome = decided.outcome;
        file.skip = decided.skip;
        file.reason = decided.texts[0];
        file.seconds = decided.outcome == FileDecision::Outcome::Opened ? decided.seconds : 0;
        file.start = std::max(0.0, decided.at - file.seconds);
        file.ctimeChecked = decided.ctimeChecked;
        file.fileCtime = decided.fileCtime;
        file.ctimeLimit = decided.ctimeLimit;
        file.listFile = decided.texts[1];
        file.guard = decided.texts[2];
        file.guardFromCache = decided.guardFromCache;
        file.loadedBefore = i < log.loadedBefore.size() && log.loadedBefore[i];
        report.files.push_back(std::move(file));
    }
    explainFailedOpens(report);
    try {
        Impl::nameSiblingDefiners(report);
    } catch (const std::bad_alloc&) {
        // The sibling is the report's extra; the failure's own account stands.
    }
    std::unordered_map<std::string, const R*> ours;
    for (const R& registered : log.registrations) {
        const std::string name = registered[R::Name];
        const std::string registeredKey = registered[R::Key];
        if (registered.fromFile && registered.decision < report.files.size())
            report.files[registered.decision].registrations.push_back(
                {name, registeredKey, registered.accepted, registered[R::Error],
                 registered[R::FirstFile]});
        if (registered.accepted && registeredKey == key)
            ours.emplace(name, &registered);
    }

    std::unordered_map<std::string, std::size_t> index;
    auto add = [&](LoadReport::PluginEntry entry) {
        index.emplace(entry.name, report.plugins.size());
        report.plugins.push_back(std::move(entry));
    };
    if (log.graph) {
        const Impl::SorterLoader* loader = nullptr;
        report.plugins.reserve(log.sortedCount);
        Impl::forEachFirstNode(*log.graph, log.sortedCount, [&](const PluginGraphNode& node) {
            LoadReport::PluginEntry entry;
            entry.name = node.name_;
            entry.key = key;
            auto mine = ours.find(node.name_);
            auto seen = log.earlier.find(node.name_);
            if (mine != ours.end()) {
                entry.group = (*mine->second)[R::Group];
                entry.file = log.fileOf(*mine->second);
                entry.order = mine->second->order;
            } else if (seen != log.earlier.end()) {
                entry.group = seen->second.group;
                entry.file = seen->second.file;
                entry.order = seen->second.order;
            } else {
                if (!loader)
                    loader = Impl::SorterLoader::instance(key);
                auto info = loader->pluginInfos_.find(node.name_);
                if (info != loader->pluginInfos_.end())
                    entry.group = info->second.pluginGroup;
            }
            entry.provides = words(node.provides_);
            entry.requires_ = words(node.requires_);
            addEdges(node, report.edges);
            add(std::move(entry));
        });
    } else if (report.sortRan) {
        for (const LoadReport::PluginEntry& entry : log.failedPlugins)
            add(entry);
        report.edges = log.failedEdges;
        report.unsorted = log.unsorted;
        report.sortFailure = log.sortFailure;
    }
    // Plugins of the key this load registered and the sort did not see: all of them
    // without a sort, those registered from an init after it otherwise.
    if (log.graph || !report.sortRan)
        for (const R& registered : log.registrations)
            if (registered.accepted && registered[R::Key] == key &&
                !index.count(registered[R::Name]))
                add(entryOf(log, registered));
    for (const RecordedLoad::Init& init : log.inits) {
        auto found = index.find(init.name);
        if (found == index.end())
            continue;
        LoadReport::PluginEntry& entry = report.plugins[found->second];
        entry.status = init.status;
        entry.initStart = init.start;
        entry.initSeconds = init.seconds;
        entry.initError = init.error;
    }
    // Plugins that went to another key's loader: never initialised by this load.
    for (const R& registered : log.registrations)
        if (registered.accepted && registered[R::Key] != key)
            report.plugins.push_back(entryOf(log, registered));

    const std::unordered_set<std::string>& providers = log.providersInitialised;
    computeWarnings(report, [&](const std::string& providerKey, const std::string& name) {
        return providerKey == key && providers.count(name) != 0;
    });
}

} // namespace Plugin
