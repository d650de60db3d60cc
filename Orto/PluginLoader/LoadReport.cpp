// The load recorder: collects one load's decisions into a LoadReport and derives its
// warnings.
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace Plugin {

namespace {

// Turns the callbacks of a load into a report that can be read afterwards. The outermost
// loadStarted clears the report and the working state; a load nested in it is counted by depth and
// starts no report of its own. Registrations made while a file is being opened wait until
// fileDecided attaches them to that file. sortFinished then builds the plugin list and the edges,
// and the init callbacks fill in status and times. The outermost loadFinished completes the plugin
// list and runs computeWarnings over the result. A process-wide record behind a mutex carries what
// earlier loads did.
const char* const CyclicText = "Plugins have cyclic requirements";

using PluginKey = std::pair<std::string, std::string>; // loader key, plugin name

/// What every recorder of the process has seen: the plugins initialised, the file and the
/// order of each registration, and the files opened. Never destroyed: plugins may run
/// loads from their own static objects.
struct ProcessRecord {
    // Guards the containers below. Recorders on several threads share this record, so each access
    // takes the lock first.
    std::mutex mutex;
    std::set<PluginKey> initialised;
    // Keyed by loader key and name together, because two loaders may each have a plugin of the
    // same name.
    std::map<PluginKey, std::pair<std::string, std::size_t>> registered; // file, order
    std::map<std::string, std::size_t> nextOrder;                         // per key
    std::set<std::string> opened;
};

// The static local is initialised once even when several threads arrive together. The reference is
// handed out unlocked; the caller takes the mutex.
ProcessRecord& processRecord() {
    static ProcessRecord* record = new ProcessRecord();
    return *record;
}

std::vector<std::string> words(const Orto::Tokenizer& set) {
    return std::vector<std::string>(set.begin(), set.end());
}

/// The edges of `node`, each with the features the sort attributed to it: a provider
/// supplies what is still unresolved when it is reached, providers being listed in
/// registration order.
void addEdges(const PluginGraphNode& node, std::vector<LoadReport::Edge>& edges) {
    // Features are struck off as providers claim them. If the node requires a and b, the first
    // provider offers a and the second offers a and b, then the first edge carries a and the
    // second only b.
    std::set<std::string> unresolved(node.requires_.begin(), node.requires_.end());
    for (const PluginGraphNode* provider : node.nodesBeforeMe_) {
        LoadReport::Edge edge;
        edge.dependent = node.name_;
        edge.provider = provider->name_;
        for (const std::string& feature : provider->provides_)
            if (unresolved.erase(feature))
                edge.features.push_back(feature);
        // An edge is kept even when its provider had nothing left to supply; its feature list is
        // then empty.
        edges.push_back(std::move(edge));
    }
}

/// What a failed sort left: the unsorted plugins in registration order and, after a
/// cyclic failure, which edges lie on a cycle (an edge lies on one exactly when both its
/// ends are in one strongly connected component of the unsorted plugins).
void readSortFailure(const PluginGraph& graph, const std::string& error, LoadReport& report) {
    // Maps a plugin name to its position in report.unsorted. The size is read before the
    // insertion, so the first name gets 0, the second 1, and a repeated name is neither numbered
    // nor listed again.
    std::map<std::string, std::size_t> vertex;
    for (const PluginGraphNode& node : graph.nodes_)
        if (!node.appended_ && vertex.emplace(node.name_, vertex.size()).second)
            report.unsorted.push_back(node.name_);
    // The comparison is with the whole text, so CyclicText must stay identical to the message the
    // sort throws; otherwise no edge would be marked as lying on a cycle.
    if (error != CyclicText)
        return;
    const std::size_t n = report.unsorted.size();
    // Adjacency lists from dependent to provider, by the numbers in vertex. Providers that were
    // already sorted have no number and are left out, as they cannot be part of a cycle among the
    // unsorted ones.
    std::vector<std::vector<std::size_t>> out(n);
    for (const PluginGraphNode& node : graph.nodes_) {
        auto from = vertex.find(node.name_);
        if (node.appended_ || from == vertex.end())
            continue;
        for (const PluginGraphNode* provider : node.nodesBeforeMe_) {
            auto to = vertex.find(provider->name_);
            if (to != vertex.end())
                out[from->second].push_back(to->second);
        }
    }
    // Tarjan's components, iteratively, so a long chain cannot exhaust the stack.
    const std::size_t unvisited = static_cast<std::size_t>(-1);
    // index is the order of the first visit, low the smallest visit number found reachable within
    // the open component, and stack holds the visited vertices whose component is not settled yet.
    std::vector<std::size_t> index(n, unvisited), low(n, 0), component(n, unvisited), stack;
    std::vector<bool> onStack(n, false);
    // Stands in for the call stack: each entry is a vertex and the position of its next edge to
    // follow.
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    std::size_t counter = 0, components = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != unvisited)
            continue;
        // Numbers a vertex and opens a frame for it. The frame starts at edge 0, and the loop
        // below does the rest.
        auto visit = [&](std::size_t v) {
            index[v] = low[v] = counter++;
            stack.push_back(v);
            onStack[v] = true;
            calls.emplace_back(v, 0);
        };
        visit(root);
        while (!calls.empty()) {
            // Copied, not referenced: visit appends to calls and may move its storage.
            const std::size_t v = calls.back().first;
            if (calls.back().second < out[v].size()) {
                // The edge position advances before visit can push a new frame, so on return to
                // this vertex the loop goes on with the next edge.
                const std::size_t w = out[v][calls.back().second++];
                // An already visited vertex lowers low only while it is on the stack. One that has
                // left it belongs to a finished component and cannot lead back here.
                if (index[w] == unvisited)
                    visit(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            // All edges of v are done. Its frame goes first, so that the new top is the vertex
            // from which v was reached, and that one inherits the low value.
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            // v is the first visited vertex of its component, and everything above it on the stack
            // belongs with it. For A requiring B and B requiring A, A gets index 0 and B index 1;
            // B's edge back sets its low to 0, so B does not close a component, and A then pops
            // both into component 0.
            if (low[v] == index[v]) {
                std::size_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component[w] = components;
                } while (w != v);
                ++components;
            }
        }
    }
    // A third plugin C that requires A gets a component of its own, so its edge to A stays off the
    // cycle. An edge with a sorted end has no vertex there and is not on a cycle either.
    for (LoadReport::Edge& edge : report.edges) {
        auto from = vertex.find(edge.dependent);
        auto to = vertex.find(edge.provider);
        edge.onCycle = from != vertex.end() && to != vertex.end() &&
                       component[from->second] == component[to->second];
    }
}

// Two names give "A and B", three give "A, B and C"; an empty list gives an empty text.
std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

// Working data that the report itself does not show. It is replaced as a whole when an outermost
// load starts, so nothing leaks from one load into the next.
struct LoadRecorder::State {
    // Zero point of the times in the report, on a clock that does not jump when the system time is
    // set.
    std::chrono::steady_clock::time_point start;
    // Holds positions in report_.plugins, not pointers, because that vector moves its entries as
    // it grows. Whoever replaces or reorders the vector must rebuild this map.
    std::unordered_map<std::string, std::size_t> pluginIndex; // this key's plugins
    /// Registrations of this load in order: under the key, and under other keys.
    std::vector<RegistrationRecord> registrations;
    /// Registrations waiting for the decision on the file that made them.
    std::vector<RegistrationRecord> pending;
    std::unordered_map<std::string, double> initStart;
};

// Rejected registrations are left out, so a file whose only plugin was a duplicate yields an empty
// list.
std::vector<std::string> LoadReport::File::plugins() const {
    std::vector<std::string> names;
    for (const Registration& registration : registrations)
        if (registration.accepted)
            names.push_back(registration.name);
    return names;
}

double LoadReport::openSeconds() const {
    double sum = 0;
    for (const File& file : files)
        sum += file.seconds;
    return sum;
}

double LoadReport::initSeconds() const {
    double sum = 0;
    for (const PluginEntry& plugin : plugins)
        sum += plugin.initSeconds;
    return sum;
}

// What remains of the total after opens and inits: 1.0 s in all with 0.3 s of opens and 0.2 s of
// inits leaves 0.5 s. The parts are timed separately, so their sum may exceed the total; the
// result is then 0, not negative.
double LoadReport::loaderSeconds() const {
    return std::max(0.0, totalSeconds - openSeconds() - initSeconds());
}

bool LoadReport::hasWarning(WarningKind kind) const {
    return std::any_of(warnings.begin(), warnings.end(),
                       [kind](const Warning& warning) { return warning.kind == kind; });
}

const char* outcomeName(FileDecision::Outcome outcome) {
    switch (outcome) {
    case FileDecision::Outcome::Opened:
        return "opened";
    case FileDecision::Outcome::Skipped:
        return "skipped";
    case FileDecision::Outcome::Failed:
        return "failed";
    }
    return "failed";
}

// A value that no case matches falls through to the last return and reads as "not-initialised".
const char* statusName(LoadReport::Status status) {
    switch (status) {
    case LoadReport::Status::Initialised:
        return "initialised";
    case LoadReport::Status::OtherGroup:
        return "other-group";
    case LoadReport::Status::NoInit:
        return "no-init";
    case LoadReport::Status::Threw:
        return "threw";
    case LoadReport::Status::NotInitialised:
        return "not-initialised";
    }
    return "not-initialised";
}

const char* warningName(LoadReport::WarningKind kind) {
    switch (kind) {
    case LoadReport::WarningKind::OtherKey:
        return "other-key";
    case LoadReport::WarningKind::Duplicate:
        return "duplicate";
    case LoadReport::WarningKind::SharedFeature:
        return "shared-feature";
    case LoadReport::WarningKind::ProviderNotInitialised:
        return "provider-not-initialised";
    case LoadReport::WarningKind::NothingLoaded:
        return "nothing-loaded";
    case LoadReport::WarningKind::FileFailed:
        return "file-failed";
    case LoadReport::WarningKind::ListNotRead:
        return "list-not-read";
    }
    return "other-key";
}

LoadRecorder::LoadRecorder() : state_(new State()) {}

// The recorder owns its state through a plain pointer. State is complete only in this source, so
// the deletion has to stay here.
LoadRecorder::~LoadRecorder() { delete state_; }

// Installs the recorder for the calling thread and remembers what was there. The guard must end on
// the same thread, and nested guards in reverse order, or the wrong observer is put back.
LoadRecorder::Installed::Installed(LoadRecorder& recorder)
    : previous_(setLoadObserver(&recorder)) {}

LoadRecorder::Installed::~Installed() { setLoadObserver(previous_); }

// Seconds since the outermost load started. Meaningful only after loadStarted has set the start.
double LoadRecorder::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->start)
        .count();
}

bool LoadRecorder::initialisedInProcess(const std::string& key, const std::string& name) {
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.initialised.count(PluginKey(key, name)) != 0;
}

// Null when the report has no such plugin. The pointer goes into report_.plugins, so it must not
// be kept across an insertion there.
LoadReport::PluginEntry* LoadRecorder::plugin(const std::string& name) {
    auto found = state_->pluginIndex.find(name);
    return found == state_->pluginIndex.end() ? nullptr : &report_.plugins[found->second];
}

void LoadRecorder::loadStarted(const std::string& key, const std::string& pluginDir,
                               const std::string& pluginFiles, const std::string& searchPath,
                               const std::string& pluginGroup) {
    // Only the step from depth 0 to 1 begins a report. A nested load just raises the count;
    // resetting here would wipe out the outer load's data.
    if (depth_++ > 0) {
        ++report_.nestedLoads;
        return;
    }
    report_ = LoadReport();
    *state_ = State();
    // Set after the state has been replaced, which would otherwise clear it again.
    state_->start = std::chrono::steady_clock::now();
    finished_ = false;
    report_.key = key;
    report_.pluginDir = pluginDir;
    report_.pluginFiles = pluginFiles;
    report_.searchPath = searchPath;
    report_.group = pluginGroup;
}

void LoadRecorder::directoryTried(const std::string& candidate, bool exists) {
    if (recording())
        report_.directoriesTried.emplace_back(candidate, exists);
}

void LoadRecorder::directoryChosen(const std::string& directory) {
    if (recording())
        report_.directory = directory;
}

void LoadRecorder::listNotRead(const std::string& listFile, const std::string& reason) {
    if (!recording())
        return;
    report_.listNotRead = true;
    report_.listFile = listFile;
    report_.listReason = reason;
}

void LoadRecorder::fileDecided(const FileDecision& decision) {
    if (!recording())
        return;
    LoadReport::File file;
    file.path = decision.path;
    file.outcome = decision.outcome;
    file.skip = decision.skip;
    file.reason = decision.reason;
    // A duration counts only for a file that was opened, so that openSeconds sums opens alone.
    file.seconds = decision.outcome == FileDecision::Outcome::Opened ? decision.seconds : 0;
    // The decision arrives after the open, so the start is reckoned back: a decision at 1.5 s for
    // an open of 0.2 s gives 1.3 s. Rounding cannot push it below 0.
    file.start = std::max(0.0, now() - file.seconds);
    file.ctimeChecked = decision.ctimeChecked;
    file.fileCtime = decision.fileCtime;
    file.ctimeLimit = decision.ctimeLimit;
    file.listFile = decision.listFile;
    file.guard = decision.guard;
    file.guardFromCache = decision.guardFromCache;
    std::vector<RegistrationRecord>& pending = state_->pending;
    // Moves this file's registrations to the end and keeps the order within both groups. Those of
    // other files stay in front, still waiting for their own decision.
    auto mine = std::stable_partition(pending.begin(), pending.end(),
                                      [&](const RegistrationRecord& registration) {
                                          return registration.file != decision.path;
                                      });
    for (auto it = mine; it != pending.end(); ++it)
        file.registrations.push_back({it->name, it->key, it->accepted, it->error, it->firstFile});
    // Removed once attached, or loadFinished would add them to the file a second time.
    pending.erase(mine, pending.end());
    if (file.outcome == FileDecision::Outcome::Opened) {
        ProcessRecord& record = processRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        // The insertion fails when the path is already in the set, that is, when a recorded load
        // of this process opened it before. computeWarnings needs this to excuse a file that
        // brings no new registrations.
        file.loadedBefore = !record.opened.insert(file.path).second;
    }
    report_.files.push_back(std::move(file));
}

void LoadRecorder::pluginRegistered(const RegistrationRecord& registration) {
    if (!recording())
        return;
    // Rejected registrations must not enter the process record: they would replace the file and
    // order of the plugin that was kept.
    if (registration.accepted) {
        ProcessRecord& record = processRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        // Orders are counted per key and start at 1, since a new counter is 0 before it is raised.
        record.registered[PluginKey(registration.key, registration.name)] = {
            registration.file, ++record.nextOrder[registration.key]};
    }
    // Kept for every registration, whichever key it names; loadFinished sorts them out. Only those
    // with a file also wait in pending, as no file decision could ever claim the others.
    state_->registrations.push_back(registration);
    if (!registration.file.empty())
        state_->pending.push_back(registration);
    // A plugin registered from an init after the sort is walked by this same load.
    if (report_.sortRan && report_.sortError.empty() && registration.accepted &&
        registration.key == report_.key && !plugin(registration.name)) {
        LoadReport::PluginEntry entry;
        entry.name = registration.name;
        entry.key = registration.key;
        entry.group = registration.group;
        entry.file = registration.file;
        entry.provides = words(Orto::Tokenizer(registration.provides));
        entry.requires_ = words(Orto::Tokenizer(registration.requires_));
        // The size before the insertion is the position the new entry will take.
        state_->pluginIndex.emplace(entry.name, report_.plugins.size());
        report_.plugins.push_back(std::move(entry));
    }
}

void LoadRecorder::sortFinished(const PluginGraph& graph, const std::string& error) {
    if (!recording())
        return;
    report_.sortRan = true;
    report_.sortError = error;

    // Sorted plugins first, in the order of the sort, then those still in nodes_. The pointers
    // refer to the caller's graph and are used only during this call.
    std::vector<const PluginGraphNode*> nodes;
    for (const PluginGraphNode& node : graph.output_)
        nodes.push_back(&node);
    for (const PluginGraphNode& node : graph.nodes_)
        nodes.push_back(&node);

    const Impl::SorterLoader& loader = *Impl::SorterLoader::instance(report_.key);
    std::vector<LoadReport::PluginEntry> entries;
    {
        // One lock for the whole loop, released at the end of this block before the sorting and
        // the cycle search.
        ProcessRecord& record = processRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        for (const PluginGraphNode* node : nodes) {
            LoadReport::PluginEntry entry;
            entry.name = node->name_;
            entry.key = report_.key;
            auto info = loader.pluginInfos_.find(node->name_);
            // A node without an entry in the loader keeps an empty group, and one without a
            // process record keeps its default file and order.
            if (info != loader.pluginInfos_.end())
                entry.group = info->second.pluginGroup;
            auto seen = record.registered.find(PluginKey(report_.key, node->name_));
            if (seen != record.registered.end()) {
                entry.file = seen->second.first;
                entry.order = seen->second.second;
            }
            entry.provides = words(node->provides_);
            entry.requires_ = words(node->requires_);
            entries.push_back(std::move(entry));
            addEdges(*node, report_.edges);
        }
    }
    if (!error.empty()) {
        // Registration order; plugins registered before any recorded load come first.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const LoadReport::PluginEntry& a, const LoadReport::PluginEntry& b) {
                             return a.order < b.order;
                         });
        readSortFailure(graph, error, report_);
    }
    // The list is replaced, so the positions held in pluginIndex are stale and are built anew.
    // Init callbacks look plugins up through that map, so this has to happen before the first of
    // them.
    report_.plugins = std::move(entries);
    state_->pluginIndex.clear();
    for (std::size_t i = 0; i < report_.plugins.size(); ++i)
        state_->pluginIndex.emplace(report_.plugins[i].name, i);
}

void LoadRecorder::initSkipped(const std::string& name, const std::string& reason) {
    if (!recording())
        return;
    LoadReport::PluginEntry* entry = plugin(name);
    if (!entry)
        return;
    // Any other reason (a nested load meeting a plugin still in its init) leaves the status.
    if (reason == "no-init")
        entry->status = LoadReport::Status::NoInit;
    else if (reason == "other-group")
        entry->status = LoadReport::Status::OtherGroup;
}

void LoadRecorder::initStarted(const std::string& name) {
    if (!recording())
        return;
    if (LoadReport::PluginEntry* entry = plugin(name))
        entry->initStart = now();
}

void LoadRecorder::initFinished(const std::string& name, double seconds) {
    if (!recording())
        return;
    if (LoadReport::PluginEntry* entry = plugin(name)) {
        entry->status = LoadReport::Status::Initialised;
        entry->initSeconds = seconds;
    }
    // Recorded even when the report has no entry of this name. Later loads ask this record whether
    // a provider has already been initialised.
    ProcessRecord& record = processRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.initialised.insert(PluginKey(report_.key, name));
}

void LoadRecorder::initThrew(const std::string& name, const std::string& what, double seconds) {
    if (!recording())
        return;
    // A plugin whose init threw is not added to the process record, so it does not count as an
    // initialised provider.
    if (LoadReport::PluginEntry* entry = plugin(name)) {
        entry->status = LoadReport::Status::Threw;
        entry->initSeconds = seconds;
        entry->initError = what;
    }
}

void LoadRecorder::loadFinished(const std::string& error) {
    // A finish without a start, as when the recorder is installed in the middle of a load, is
    // ignored; lowering the depth would break the count.
    if (depth_ == 0)
        return;
    if (--depth_ > 0)
        return;
    // Taken first, so the work of completing the report is not charged to the load.
    report_.totalSeconds = now();
    report_.result = error.empty() ? LoadReport::Result::Loaded : LoadReport::Result::Failed;
    report_.error = error;

    // Without a sort, the plugins are this load's registrations under the key.
    if (!report_.sortRan)
        for (const RegistrationRecord& registration : state_->registrations)
            if (registration.accepted && registration.key == report_.key &&
                !plugin(registration.name)) {
                LoadReport::PluginEntry entry;
                entry.name = registration.name;
                entry.key = registration.key;
                entry.group = registration.group;
                entry.file = registration.file;
                entry.provides = words(Orto::Tokenizer(registration.provides));
                entry.requires_ = words(Orto::Tokenizer(registration.requires_));
                state_->pluginIndex.emplace(entry.name, report_.plugins.size());
                report_.plugins.push_back(std::move(entry));
            }
    // Plugins that went to another key's loader: never initialised by this load.
    for (const RegistrationRecord& registration : state_->registrations)
        if (registration.accepted && registration.key != report_.key) {
            // Not entered in pluginIndex: a plugin of the same name under the load's own key must
            // keep its place there.
            LoadReport::PluginEntry entry;
            entry.name = registration.name;
            entry.key = registration.key;
            entry.group = registration.group;
            entry.file = registration.file;
            entry.provides = words(Orto::Tokenizer(registration.provides));
            entry.requires_ = words(Orto::Tokenizer(registration.requires_));
            report_.plugins.push_back(std::move(entry));
        }
    // Registrations whose file never got a decision (the load ended inside the open).
    for (const RegistrationRecord& registration : state_->pending) {
        // When the file has no entry in the report, the registration is not attached to one; an
        // accepted one still appears among the plugins.
        auto file = std::find_if(report_.files.begin(), report_.files.end(),
                                 [&](const LoadReport::File& f) {
                                     return f.path == registration.file;
                                 });
        if (file != report_.files.end())
            file->registrations.push_back({registration.name, registration.key,
                                           registration.accepted, registration.error,
                                           registration.firstFile});
    }
    state_->pending.clear();
    // Has to come last, since the warnings are derived from the completed files, plugins and
    // edges.
    computeWarnings(report_, &LoadRecorder::initialisedInProcess);
    finished_ = true;
}

void computeWarnings(LoadReport& report,
                     bool (*initialisedBefore)(const std::string& key, const std::string& name)) {
    using Kind = LoadReport::WarningKind;
    std::vector<LoadReport::Warning> warnings;
    auto warn = [&](Kind kind, const std::string& text) { warnings.push_back({kind, text}); };

    if (report.listNotRead)
        warn(Kind::ListNotRead, "the plugin list " + report.listFile + " was not read (" +
                                    report.listReason + "), so every file was admitted");

    // Split like the loader's own file list, so a text of blanks also means the whole directory.
    // There the scan goes on after a bad file and only a warning tells of it; with named files the
    // exception leaves the scan.
    const bool directoryMode = Orto::Tokenizer(report.pluginFiles, " \t").empty();
    // fromKey counts accepted registrations under the load's key that came from a file; together
    // with loadedBefore it decides below whether the directory yielded nothing.
    std::size_t opened = 0, skipped = 0, failed = 0, fromKey = 0, loadedBefore = 0;
    for (const LoadReport::File& file : report.files) {
        switch (file.outcome) {
        case FileDecision::Outcome::Opened:
            ++opened;
            loadedBefore += file.loadedBefore;
            break;
        case FileDecision::Outcome::Skipped:
            ++skipped;
            // The loader refuses to open these, and counts that as the file's failure.
            if (directoryMode && file.skip == FileDecision::Skip::NotRegularFile)
                warn(Kind::FileFailed, "the file " + file.path + " failed: " + file.reason);
            break;
        case FileDecision::Outcome::Failed:
            ++failed;
            if (directoryMode)
                warn(Kind::FileFailed, "the file " + file.path + " failed to open: " +
                                           file.reason);
            break;
        }
        for (const LoadReport::Registration& registration : file.registrations) {
            if (registration.key != report.key)
                warn(Kind::OtherKey, "the plugin " + registration.name + " of " + file.path +
                                         " registered under the key " + quoted(registration.key) +
                                         ", not under the load's key " + quoted(report.key));
            else if (registration.accepted)
                ++fromKey;
            // A first registration that came from no file leaves firstFile empty, so the loader's
            // text is compared as well. The text must match the loader's message exactly.
            const bool duplicate =
                !registration.accepted &&
                (!registration.firstFile.empty() ||
                 registration.error == "Plugin " + registration.name + " is already being registered.");
            if (duplicate)
                warn(Kind::Duplicate,
                     "the plugin name " + registration.name + " was registered twice: by " +
                         file.path + " (rejected) after " +
                         (registration.firstFile.empty() ? std::string("a registration from no file")
                                                         : registration.firstFile) +
                         " (kept)");
        }
    }

    // Only plugins of the load's own key, so one that went to another key cannot pass for a
    // provider here. For a repeated name the first entry stays.
    std::map<std::string, const LoadReport::PluginEntry*> byName;
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.key == report.key)
            byName.emplace(plugin.name, &plugin);

    if (report.sortRan && report.sortError.empty()) {
        // Providers of each feature, earliest-registered first: that one is what dependents
        // get. Plugins of unknown order were registered before every known one.
        std::vector<const LoadReport::PluginEntry*> order;
        for (const auto& named : byName)
            order.push_back(named.second);
        // byName runs alphabetically and the sort is stable, so plugins of equal order stay in
        // order of name and the warnings come out the same each time.
        std::stable_sort(order.begin(), order.end(),
                         [&](const LoadReport::PluginEntry* a, const LoadReport::PluginEntry* b) {
                             return a->order < b->order;
                         });
        std::map<std::string, std::vector<std::string>> providers;
        for (const LoadReport::PluginEntry* plugin : order)
            for (const std::string& feature : plugin->provides)
                providers[feature].push_back(plugin->name);
        for (const auto& feature : providers) {
            if (feature.second.size() < 2)
                continue;
            // The earliest provider is the answer only while no edge carries the feature. If A and
            // B both provide it and an edge shows a dependent getting it from B, the text names B.
            std::string given = feature.second.front();
            bool required = false;
            for (const LoadReport::Edge& edge : report.edges)
                if (std::find(edge.features.begin(), edge.features.end(), feature.first) !=
                    edge.features.end()) {
                    given = edge.provider;
                    required = true;
                    break;
                }
            warn(Kind::SharedFeature,
                 "the feature " + feature.first + " is provided by both " +
                     joinedNames(feature.second) + ", neither requiring anything; " +
                     (required ? "dependents get it from " + given
                               : "no plugin requires it; a dependent would get it from " + given));
        }
    }

    for (const LoadReport::Edge& edge : report.edges) {
        // Only an initialised dependent matters: one that never ran cannot have missed its
        // provider.
        auto dependent = byName.find(edge.dependent);
        if (dependent == byName.end() ||
            dependent->second->status != LoadReport::Status::Initialised)
            continue;
        auto provider = byName.find(edge.provider);
        // The provider may have been initialised by an earlier load, which this report does not
        // show; the callback answers for that. It may be null, and then only this report counts.
        const bool providerDone =
            (provider != byName.end() &&
             provider->second->status == LoadReport::Status::Initialised) ||
            (initialisedBefore && initialisedBefore(report.key, edge.provider));
        if (providerDone)
            continue;
        std::string features;
        for (const std::string& feature : edge.features)
            features += (features.empty() ? "" : " ") + feature;
        warn(Kind::ProviderNotInitialised,
             "the plugin " + edge.dependent + " (group " + quoted(dependent->second->group) +
                 ") was initialised, but its provider " + edge.provider +
                 (provider != byName.end() ? " (group " + quoted(provider->second->group) + ")"
                                           : std::string()) +
                 ", which provides " + features + ", was not initialised in this process");
    }

    // A library that is already loaded does not run its static constructors again, so it registers
    // nothing new. One such file is enough to hold this warning back.
    if (!report.directory.empty() && report.sortRan && fromKey == 0 && loadedBefore == 0)
        warn(Kind::NothingLoaded,
             "the directory " + report.directory + " yielded no plugin for the key " +
                 quoted(report.key) + ": " + std::to_string(opened) + " files opened, " +
                 std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed");
    if (report.result == LoadReport::Result::Loaded) {
        // An init that threw counts as run, because the load did reach a plugin. The warning is
        // for loads that succeeded without starting any init.
        std::size_t run = 0;
        for (const auto& named : byName)
            run += named.second->status == LoadReport::Status::Initialised ||
                   named.second->status == LoadReport::Status::Threw;
        if (run == 0) {
            std::string why;
            // The causes are tried from the outside in: no directory, no plugin under the key,
            // none in the group, no init. A later text is true only because the earlier cases were
            // ruled out.
            if (report.directory.empty())
                why = report.directoriesTried.empty()
                          ? "no directory was scanned"
                          : "the directory " + report.directoriesTried.back().first +
                                " does not exist";
            else if (byName.empty())
                why = "the key " + quoted(report.key) + " has no plugin";
            else if (!report.group.empty())
                why = "none of its " + std::to_string(byName.size()) +
                      " plugins is in the group " + quoted(report.group);
            else
                why = "no plugin has an init";
            warn(Kind::NothingLoaded, "the load initialised nothing: " + why);
        }
    }
    // Replaces whatever warnings the report held, so computing them again does not double them.
    report.warnings = std::move(warnings);
}

} // namespace Plugin
