// The load recorder: notes one load's decisions as they come and builds its LoadReport when
// asked.
#include "report/RecordedLoad.h"

#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include "elf/LinkerModel.h"
#include "graph/GraphNodes.h"
#include "report/OpenVerdict.h"
#include "report/RecorderDoor.h"
#include "report/SiblingSymbols.h"
#include "support/ListScope.h"
#include "support/Observe.h"
#include "system/System.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace Plugin {

// Flattens the failure of one open, predicted or read from the linker's text, into the plain
// fields that a report carries. explainFailedOpens calls it as its last step, once the failure has
// settled.
LoadReport::OpenVerdict Impl::openVerdict(const Impl::OpenFailure& failure) {
    LoadReport::OpenVerdict verdict;
    verdict.category = Impl::openFailureName(failure.kind);
    verdict.detail = failure.detail;
    verdict.library = failure.library;
    verdict.neededBy = failure.neededBy;
    verdict.searched = failure.directoriesTried;
    // The failure may hold fewer directories than were tried. With 40 tried and 32 kept,
    // searchedCut becomes 40; when all were kept it stays at its default, so a set value tells a
    // reader that the list is partial.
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
    // Holds what InitEnding::arm returned for the current load. The init hooks do nothing while it
    // is false, and loadFinished clears it so that the destructor does not disarm a second time.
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
    // Built at the first failure that needs it and reused for the later ones, so a report with
    // several failed files pays for one model.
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
            // After a bad_alloc the handler below empties the pointer, so the next failed file
            // starts with a new model instead of one left half used.
            if (!model)
                model.reset(new Impl::LinkerModel(Impl::LinkerModel::forThisProcess()));
            failure = model->open(file.path);
        } catch (const std::bad_alloc&) {
            // The explanation is the report's extra; the load and its own account stand.
            model.reset();
            failure = Impl::classifyLinkerText(file.path, file.reason);
            failure.detail = OutOfMemoryDetail;
        }
        // The model can find nothing wrong with a file whose open did fail. The linker's recorded
        // text then decides the category.
        if (!failure.failed())
            failure = Impl::classifyLinkerText(file.path, file.reason);
        file.hasOpen = true;
        file.open = Impl::openVerdict(failure);
        // The reason cannot be empty here, because the filter at the top of the loop passes over
        // files without one. A file explained here therefore never shows a blank detail unless the
        // texts behind it are blank.
        if (failure.detail.empty())
            file.open.detail = file.reason;
    }
}

} // namespace

using Impl::foldPending;
using Impl::pluginKey;
using Impl::processRecord;
using Impl::ProcessRecord;
using Impl::RecordedLoad;
using Impl::words;

LoadRecorder::LoadRecorder() = default;

// The armed callback captures this recorder, so it must not outlive it. This covers a recorder
// destroyed before its load reached loadFinished.
LoadRecorder::~LoadRecorder() {
    if (ending_ && ending_->armed)
        Impl::InitEnding::disarm(this);
}

// Only stores the request; arming happens in the next outermost loadStarted. A second call reuses
// the same EndingWatch, so the armed flag of a running load survives, and atExit is looked up when
// the ending comes, so a replacement takes effect at once.
void LoadRecorder::watchInitEndings(const std::string& tool,
                                    std::function<void(const LoadReport&)> atExit,
                                    std::vector<std::string> removeOnSignal) {
    if (!ending_)
        ending_ = std::make_shared<Impl::EndingWatch>();
    ending_->tool = tool;
    ending_->atExit = std::move(atExit);
    ending_->removeOnSignal = std::move(removeOnSignal);
}

// Puts the recorder in place as load observer and keeps the one it displaced. Nested scopes must
// end in reverse order, since each puts back what it found, and the recorder has to outlive its
// scope.
LoadRecorder::Installed::Installed(LoadRecorder& recorder)
    : previous_(setLoadObserver(&recorder)) {}

LoadRecorder::Installed::~Installed() {
    setLoadObserver(previous_);
}

// Seconds since the outermost load began. It reads log_, which exists only after a first
// loadStarted, so callers check recording() or the depth first.
double LoadRecorder::now() const {
    return std::chrono::duration<double>(Impl::System::steadyNow() - log_->start).count();
}

// Folds the finished loads still waiting in the record before it looks, under the record's lock,
// so a load that has just ended counts. A load still running does not, since loadFinished is what
// queues its log.
bool LoadRecorder::initialisedInProcess(const std::string& key, const std::string& name) {
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    foldPending(record);
    return record.initialised.count(pluginKey(key, name)) != 0;
}

// Returns a reference to the recorder's own report: the next outermost loadStarted empties it, and
// a call during a load rebuilds it. Copy it to keep it, as the ending callback does.
const LoadReport& LoadRecorder::report() const {
    if (!built_)
        build();
    return report_;
}

void LoadRecorder::loadStarted(const std::string& key, const std::string& pluginDir,
                               const std::string& pluginFiles, const std::string& searchPath,
                               const std::string& pluginGroup) {
    // The old depth is tested: the outermost load sees 0 and sets up a log, while a load started
    // inside it sees 1 and is merely counted. Each loadStarted needs its loadFinished, or the
    // depth never returns to 0 and the log is never closed.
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
    // Two readings of the start are kept because times arrive in two forms. now() measures from
    // this time point, while RecorderDoor receives plain seconds and subtracts startSeconds.
    log_->start = Impl::System::steadyNow();
    log_->startSeconds = Impl::System::monotonicSeconds();
    finished_ = false;
    built_ = false;
    report_ = LoadReport();
    LoadReport& head = log_->head;
    // Must stay unchanged for the rest of the load: RecorderDoor::registered stores views of this
    // very string as the key of its registrations.
    head.key = key;
    head.pluginDir = pluginDir;
    head.pluginFiles = pluginFiles;
    head.searchPath = searchPath;
    head.group = pluginGroup;
    // Arming comes after the log and its head are set up, because the callback marks and reports
    // that log. If arm returns false the load is still recorded, just without the watch.
    if (ending_)
        ending_->armed = Impl::InitEnding::arm(
            this, ending_->tool, ending_->removeOnSignal, &Impl::threadState().fileBeingOpened,
            [this](const std::string& plugin, const std::string& file, Impl::InitEnding::How how,
                   int status, const std::string&) {
                // The mark has to come before report(), which copies the head and leaves the file
                // named in the mark out of the explained failures.
                Impl::markCutShort(*log_, plugin, file, how, status, now());
                LoadReport cut = report();
                // loadFinished has not run, so the head has no total yet. The time so far is
                // written into the copy alone.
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
    // The strings of a Decision are views into this arena, which belongs to the log. They stay
    // readable as long as the log does, whatever happens to the caller's strings.
    Impl::TextArena& texts = log_->texts;
    RecordedLoad::Decision d;
    d.path = texts.add(decision.path);
    d.reason = texts.add(decision.reason);
    d.listFile = texts.add(decision.listFile);
    d.guard = texts.add(decision.guard);
    // The first bad limit is kept and later ones are ignored, so the text shown is the one met
    // first.
    if (decision.ctimeLimitNotANumber && !log_->head.ctimeLimitNotANumber) {
        log_->head.ctimeLimitNotANumber = true;
        log_->head.ctimeLimitText = decision.ctimeLimitText;
    }
    d.seconds = decision.seconds;
    // The moment of the decision, which for an open is its end. addFiles subtracts the duration to
    // get the start.
    d.at = now();
    d.fileCtime = decision.fileCtime;
    d.ctimeLimit = decision.ctimeLimit;
    d.outcome = decision.outcome;
    d.skip = decision.skip;
    d.ctimeChecked = decision.ctimeChecked;
    d.guardFromCache = decision.guardFromCache;
    log_->decisions.push_back(d);
    // A decision without prefetch text leaves the earlier value alone; otherwise the last one
    // wins.
    if (!decision.prefetch.empty())
        log_->head.prefetch = decision.prefetch;
}

void LoadRecorder::pluginRegistered(const RegistrationRecord& registration) {
    if (!recording())
        return;
    Impl::TextArena& texts = log_->texts;
    RecordedLoad::Registered registered;
    registered.name = texts.add(registration.name);
    registered.key = texts.add(registration.key);
    registered.error = texts.add(registration.error);
    registered.firstFile = texts.add(registration.firstFile);
    registered.accepted = registration.accepted;
    registered.fromFile = !registration.file.empty();
    registered.order = 0;
    // A file registers its plugins while it opens, before its own decision is noted. With three
    // decisions in the log the index is 3, the very slot that the file's decision takes when it is
    // pushed.
    registered.decision = static_cast<std::uint32_t>(log_->decisions.size());
    log_->registrations.push_back(registered);
}

void LoadRecorder::sortFinished(const PluginGraph& graph, const std::string& error) {
    if (!recording())
        return;
    RecordedLoad& log = *log_;
    log.head.sortRan = true;
    log.head.sortError = error;
    // After a good sort just the graph's address is kept, and build() walks it later, so the graph
    // must still be alive when the report is asked for. A failed sort is copied out at once.
    if (error.empty()) {
        log.graph = &graph;
        // Remembers how many nodes the sort covered, so that addPlugins stops there and treats
        // plugins registered later, from an init, separately.
        log.sortedCount = Impl::nodeCount(graph);
        return;
    }

    // A failed sort: the plugins in registration order (those registered before any
    // recorded load first), the edges built so far and what was left unsorted.
    using R = RecordedLoad::Registered;
    // Points into log.registrations, so nothing may be added to that vector while the map is in
    // use. For a repeated name emplace keeps the first accepted registration.
    std::unordered_map<std::string, const R*> ours;
    for (const R& registered : log.registrations)
        if (registered.accepted && registered[R::Key] == log.head.key)
            ours.emplace(registered[R::Name], &registered);
    ProcessRecord& record = processRecord();
    // Held to the end of the function because take reads record.registered. Folding first brings
    // in the plugins of loads that have finished but were not yet merged.
    std::lock_guard<std::mutex> lock(record.mutex);
    foldPending(record);
    const Impl::SorterLoader& loader = *Impl::SorterLoader::instance(log.head.key);
    std::vector<std::pair<std::size_t, LoadReport::PluginEntry>> entries; // (ours?, entry)
    auto take = [&](const PluginGraphNode& node) {
        LoadReport::PluginEntry entry;
        entry.name = node.name_;
        entry.key = log.head.key;
        // Plugins this load did not register keep rank 0; the others get 1 plus their index.
        // Registrations at indexes 0 and 2 rank 1 and 3, so the order becomes 0, 1, 3, and the
        // stable sort keeps the rank 0 entries in the order the graph was walked.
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
                // Last resort for a plugin no recorded load registered: the loader knows its
                // group, and the entry's file stays empty.
                auto info = loader.pluginInfos_.find(node.name_);
                if (info != loader.pluginInfos_.end())
                    entry.group = info->second.pluginGroup;
            }
        }
        entry.provides = words(node.provides_);
        entry.requires_ = words(node.requires_);
        entries.emplace_back(rank, std::move(entry));
        Impl::addEdges(node, log.failedEdges);
    };
    Impl::forEachNodeLeft(graph, take);
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const std::pair<std::size_t, LoadReport::PluginEntry>& a,
           const std::pair<std::size_t, LoadReport::PluginEntry>& b) { return a.first < b.first; });
    for (auto& entry : entries)
        log.failedPlugins.push_back(std::move(entry.second));
    // readSortFailure works on a LoadReport, so the collected edges are lent to a temporary one
    // and taken back along with its findings.
    LoadReport failure;
    failure.edges = std::move(log.failedEdges);
    Impl::readSortFailure(graph, failure);
    log.failedEdges = std::move(failure.edges);
    log.unsorted = std::move(failure.unsorted);
    log.sortFailure = std::move(failure.sortFailure);
}

void LoadRecorder::initSkipped(const std::string& name, const std::string& reason) {
    if (!recording())
        return;
    // Any other reason (a nested load meeting a plugin still in its init) leaves the status.
    if (reason == "no-init")
        log_->inits.push_back(
            {log_->texts.add(name), LoadReport::Status::NoInit, 0, 0, std::string_view()});
    else if (reason == "other-group")
        log_->inits.push_back(
            {log_->texts.add(name), LoadReport::Status::OtherGroup, 0, 0, std::string_view()});
}

void LoadRecorder::initStarted(const std::string& name) {
    // initFinished and initThrew carry the duration, from which the start follows.
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::enterInit(this, name);
}

// leaveInit is called under the same condition as enterInit, and before the outcome is noted. The
// start is worked back from the end: finishing at 2.5 s after 0.5 s gives 2.0.
void LoadRecorder::initFinished(const std::string& name, double seconds) {
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::leaveInit(this);
    if (recording())
        log_->inits.push_back({log_->texts.add(name), LoadReport::Status::Initialised,
                               now() - seconds, seconds, std::string_view()});
}

// Like initFinished, but the exception's text goes into the arena too, from where addPlugins
// copies it to the entry's initError.
void LoadRecorder::initThrew(const std::string& name, const std::string& what, double seconds) {
    if (ending_ && ending_->armed && recording())
        Impl::InitEnding::leaveInit(this);
    if (recording()) {
        const std::string_view text = log_->texts.add(name);
        log_->inits.push_back(
            {text, LoadReport::Status::Threw, now() - seconds, seconds, log_->texts.add(what)});
    }
}

// The counterpart of fileDecided for a caller that has timed the open itself. Both times must come
// from the clock behind monotonicSeconds, as startSeconds does. Running out of memory here costs
// the note and not the load: the exception is swallowed.
void Impl::RecorderDoor::opened(LoadRecorder& recorder, const std::string& path, double started,
                                double ended, bool opened, const std::string& reason,
                                const std::string& prefetch, const char* guard,
                                bool guardFromCache) {
    if (!recorder.recording())
        return;
    try {
        RecordedLoad& log = *recorder.log_;
        RecordedLoad::Decision d;
        d.path = log.texts.add(path);
        // Whatever reason is passed with a successful open is dropped, so text here means the open
        // failed.
        d.reason = opened ? std::string_view() : log.texts.add(reason);
        d.listFile = std::string_view();
        d.guard = log.texts.add(guard);
        d.seconds = ended - started;
        d.at = ended - log.startSeconds;
        d.fileCtime = 0;
        d.ctimeLimit = 0;
        d.outcome = opened ? FileDecision::Outcome::Opened : FileDecision::Outcome::Failed;
        d.skip = FileDecision::Skip::None;
        d.ctimeChecked = false;
        d.guardFromCache = guardFromCache;
        log.decisions.push_back(d);
        if (!prefetch.empty())
            log.head.prefetch = prefetch;
    } catch (...) {
    }
}

void Impl::RecorderDoor::registered(LoadRecorder& recorder, const std::string& key,
                                    const std::string& name, bool fromFile) {
    if (!recorder.recording())
        return;
    try {
        RecordedLoad& log = *recorder.log_;
        RecordedLoad::Registered registered;
        registered.name = log.texts.add(name);
        // Nearly every registration is of the load's own key: its text is the head's.
        registered.key = key == log.head.key ? std::string_view(log.head.key) : log.texts.add(key);
        registered.error = registered.firstFile = std::string_view();
        registered.accepted = true;
        registered.fromFile = fromFile;
        registered.order = 0;
        // The same forward index as in pluginRegistered: it names the decision that opened() will
        // push once the file is done.
        registered.decision = static_cast<std::uint32_t>(log.decisions.size());
        log.registrations.push_back(registered);
    } catch (...) {
    }
}

void Impl::RecorderDoor::initStarted(LoadRecorder& recorder, const std::string& name) {
    if (recorder.ending_ && recorder.ending_->armed && recorder.recording())
        Impl::InitEnding::enterInit(&recorder, name);
}

void Impl::RecorderDoor::initFinished(LoadRecorder& recorder, const std::string& name,
                                      double started, double ended) {
    if (!recorder.recording())
        return;
    if (recorder.ending_ && recorder.ending_->armed)
        Impl::InitEnding::leaveInit(&recorder);
    try {
        RecordedLoad& log = *recorder.log_;
        log.inits.push_back({log.texts.add(name), LoadReport::Status::Initialised,
                             started - log.startSeconds, ended - started, std::string_view()});
    } catch (...) {
    }
}

// Closes the log when the outermost load ends. A call with no load open is ignored, and the end of
// an inner one just lowers the depth, for example from 2 to 1.
void LoadRecorder::loadFinished(const std::string& error) {
    if (depth_ == 0)
        return;
    if (--depth_ > 0)
        return;
    // Disarmed before the log is closed, so the callback cannot mark a load as cut short after its
    // result has been set.
    if (ending_ && ending_->armed) {
        Impl::InitEnding::disarm(this);
        ending_->armed = false;
    }
    LoadReport& head = log_->head;
    head.totalSeconds = now();
    head.result = error.empty() ? LoadReport::Result::Loaded : LoadReport::Result::Failed;
    head.error = error;
    finished_ = true;
    // The log is queued last because other threads may fold it as soon as the lock is released;
    // its head must be complete by then. The recorder keeps its shared pointer, so report() still
    // works afterwards.
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.pending.push_back(log_);
}

namespace {

using Registrations = std::unordered_map<std::string, const RecordedLoad::Registered*>;

/// The report's files, in the order decided, each with its explained failure and the
/// registrations made while it opened. Returns this key's accepted registrations by name.
Registrations addFiles(const RecordedLoad& log, LoadReport& report) {
    using R = RecordedLoad::Registered;
    // One file is made per decision at the same index, without gaps. The registrations below find
    // their file by that index.
    report.files.reserve(log.decisions.size());
    for (std::size_t i = 0; i < log.decisions.size(); ++i) {
        const RecordedLoad::Decision& decided = log.decisions[i];
        LoadReport::File file;
        file.path = decided.path;
        file.outcome = decided.outcome;
        file.skip = decided.skip;
        file.reason = decided.reason;
        // Time is shown for successful opens alone, so a failed file starts at the moment it was
        // decided. An open of 0.05 s noted at 0.30 starts at 0.25, and a result below zero is
        // raised to 0.
        file.seconds = decided.outcome == FileDecision::Outcome::Opened ? decided.seconds : 0;
        file.start = std::max(0.0, decided.at - file.seconds);
        file.ctimeChecked = decided.ctimeChecked;
        file.fileCtime = decided.fileCtime;
        file.ctimeLimit = decided.ctimeLimit;
        file.listFile = decided.listFile;
        file.guard = decided.guard;
        file.guardFromCache = decided.guardFromCache;
        // loadedBefore may be shorter than the decisions; a file past its end counts as not loaded
        // before.
        file.loadedBefore = i < log.loadedBefore.size() && log.loadedBefore[i];
        report.files.push_back(std::move(file));
    }
    explainFailedOpens(report);
    try {
        Impl::nameSiblingDefiners(report);
    } catch (const std::bad_alloc&) {
        // The sibling is the report's extra; the failure's own account stands.
    }
    Registrations ours;
    for (const R& registered : log.registrations) {
        const std::string name = registered[R::Name];
        const std::string registeredKey = registered[R::Key];
        // The bound matters when a report is built while a file is still opening: its
        // registrations already point at a decision that does not exist yet, and they are left out
        // of the file list.
        if (registered.fromFile && registered.decision < report.files.size())
            report.files[registered.decision].registrations.push_back(
                {name, registeredKey, registered.accepted, registered[R::Error],
                 registered[R::FirstFile]});
        if (registered.accepted && registeredKey == report.key)
            ours.emplace(name, &registered);
    }
    return ours;
}

/// The report's entry of a node of the load's sorted graph: this load's registration, an
/// earlier load's or, for one registered before any recorded load, the loader's record.
LoadReport::PluginEntry sortedEntry(const RecordedLoad& log, const Registrations& ours,
                                    const PluginGraphNode& node,
                                    const Impl::SorterLoader*& loader) {
    using R = RecordedLoad::Registered;
    // Sources are tried from nearest to farthest: this load's registration, then the earlier loads
    // kept in the log, then the loader. The loader supplies a group and no file or order.
    const std::string& key = log.head.key;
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
        // The pointer belongs to addPlugins and is passed by reference, so the loader is looked up
        // at the first plugin that needs it and reused for the rest.
        if (!loader)
            loader = Impl::SorterLoader::instance(key);
        auto info = loader->pluginInfos_.find(node.name_);
        if (info != loader->pluginInfos_.end())
            entry.group = info->second.pluginGroup;
    }
    entry.provides = words(node.provides_);
    entry.requires_ = words(node.requires_);
    return entry;
}

/// The report's plugins and edges: the sorted ones, or what a failed sort left, then those of
/// the key the sort did not see and those that went to another key's loader, each with the
/// outcome of its init.
void addPlugins(const RecordedLoad& log, const Registrations& ours, LoadReport& report) {
    using R = RecordedLoad::Registered;
    const std::string& key = report.key;
    std::unordered_map<std::string, std::size_t> index;
    // The size before the push is the new entry's position. The name is indexed first because the
    // entry is moved from on the next line; for a repeated name the first position stays.
    auto add = [&](LoadReport::PluginEntry entry) {
        index.emplace(entry.name, report.plugins.size());
        report.plugins.push_back(std::move(entry));
    };
    // Three cases: a graph from a good sort, a failed sort whose entries were copied in
    // sortFinished, or no sort at all, where the registrations further down supply the plugins.
    if (log.graph) {
        const Impl::SorterLoader* loader = nullptr;
        report.plugins.reserve(log.sortedCount);
        Impl::forEachFirstNode(*log.graph, log.sortedCount, [&](const PluginGraphNode& node) {
            LoadReport::PluginEntry entry = sortedEntry(log, ours, node, loader);
            Impl::addEdges(node, report.edges);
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
                add(Impl::entryOf(log, registered));
    // Outcomes are applied in the order noted, so a later one for the same name replaces the
    // earlier, and names without an entry are passed over. Plugins of other keys are added after
    // this loop and never indexed, so one sharing a name cannot receive this load's status.
    for (const RecordedLoad::Init& init : log.inits) {
        auto found = index.find(std::string(init.name));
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
            report.plugins.push_back(Impl::entryOf(log, registered));
}

} // namespace

void LoadRecorder::build() const {
    // A report asked for while its load still runs is built again once the load is over.
    built_ = finished_;
    // Without any load so far, the report stays the empty default.
    if (!log_)
        return;
    RecordedLoad& log = *log_;
    {
        // The lock covers the folding alone and is gone before the slower work below. That work
        // reads the log's own earlier and providersInitialised and not the shared record, so it
        // needs no lock.
        ProcessRecord& record = processRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        foldPending(record);
    }

    LoadReport& report = report_;
    // Assigning the head replaces everything a previous build left, so building twice during one
    // load does not double the files or plugins.
    report = log.head;
    const Registrations ours = addFiles(log, report);
    addPlugins(log, ours, report);

    const std::string& key = report.key;
    const std::unordered_set<std::string>& providers = log.providersInitialised;
    // Tells computeWarnings whether a provider was initialised. The set holds names of this load's
    // key alone, so a provider under another key is answered with false even if its name matches.
    computeWarnings(report, [&](const std::string& providerKey, const std::string& name) {
        return providerKey == key && providers.count(name) != 0;
    });
}

} // namespace Plugin
