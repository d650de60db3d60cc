// The load recorder's records: a finished load folded into what the process has seen, and a
// load the process ended made a failed one.
#include "report/RecordedLoad.h"

#include "graph/GraphNodes.h"

#include <set>
#include <utility>

namespace Plugin {
namespace Impl {

// Created on first use and deliberately not destroyed, so it can still be used by code that runs
// while the process exits, after static objects are gone.
ProcessRecord& processRecord() {
    static ProcessRecord* record = new ProcessRecord();
    return *record;
}

// The zero byte keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise both
// give "abc". Keys of the registered and initialised records must be built here, or lookups will
// miss.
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

// Adds one edge for each node that comes before this one. A required feature is credited to the
// first provider that offers it, because erase succeeds once: if a and b are required, a provider
// of a and c gets a, and a later provider of a and b gets just b. A provider may end up with no
// features.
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

// Copies the graph's failure into the report. The report's edges must already be there, since the
// last step marks those on the cycle; when there was no failure, the report stays untouched.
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
    // Edges are matched by the names of both ends, so the direction counts: a depending on b does
    // not match b depending on a.
    std::set<std::pair<std::string, std::string>> onCycle;
    for (const PluginGraphFailure::Edge& edge : failure.cycleEdges)
        onCycle.emplace(edge.dependent, edge.provider);
    for (LoadReport::Edge& edge : report.edges)
        edge.onCycle = onCycle.count({edge.dependent, edge.provider}) != 0;
}

// Merges a load into the process record and notes in the load what earlier loads had done. The
// flag makes a second call harmless; without it the load would find its own files as loaded before
// and its plugins would be numbered again.
void fold(ProcessRecord& record, RecordedLoad& load) {
    if (load.folded)
        return;
    const std::string& key = load.head.key;
    load.loadedBefore.assign(load.decisions.size(), false);
    // An insert that adds nothing means the path was already known. A path opened twice within one
    // load is therefore marked on its second decision as well.
    for (std::size_t i = 0; i < load.decisions.size(); ++i)
        if (load.decisions[i].outcome == FileDecision::Outcome::Opened)
            load.loadedBefore[i] =
                !record.opened.insert(std::string(load.decisions[i].path)).second;
    std::unordered_set<std::string> ours;
    using R = RecordedLoad::Registered;
    for (R& registered : load.registrations) {
        if (!registered.accepted)
            continue;
        const std::string registeredKey = registered[R::Key];
        const std::string name = registered[R::Name];
        // Numbers run per key across all loads, and the increment comes before the use, so they go
        // up by one with each accepted registration.
        registered.order = static_cast<std::uint32_t>(++record.nextOrder[registeredKey]);
        record.registered[pluginKey(registeredKey, name)] = {
            load.fileOf(registered), registered[R::Group], registered.order};
        if (registeredKey == key)
            ours.insert(name);
    }
    std::unordered_set<std::string> initialised;
    for (const RecordedLoad::Init& init : load.inits)
        if (init.status == LoadReport::Status::Initialised) {
            const std::string name(init.name);
            // Must precede the graph walk below, which then also finds providers that this same
            // load initialised.
            record.initialised.insert(pluginKey(key, name));
            initialised.insert(name);
        }
    if (load.graph)
        forEachFirstNode(*load.graph, load.sortedCount, [&](const PluginGraphNode& node) {
            // This load's own plugins are in the record by now, so without this test they would be
            // taken for ones registered earlier.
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

// Turns the record into that of a failed load. An empty file means that the process ended during a
// plugin's init; otherwise it ended while that file was being opened, and the file also gets a
// decision of its own.
void markCutShort(RecordedLoad& log, const std::string& plugin, const std::string& file,
                  InitEnding::How how, int status, double at) {
    LoadReport& head = log.head;
    head.result = LoadReport::Result::Failed;
    head.cutShort.how = how == InitEnding::How::QuickExit ? "quick_exit" : "exit";
    head.cutShort.status = status;
    if (file.empty()) {
        head.error = InitEnding::lineFor("", plugin, how, status);
        head.cutShort.plugin = plugin;
        return;
    }
    head.error = InitEnding::openingLineFor("", file, how, status);
    head.cutShort.file = file;
    // The index that the decision added below will get; with three decisions so far it is 3. It
    // has to be read before the list grows, because registrations made during this open refer to
    // it.
    const auto opening = static_cast<std::uint32_t>(log.decisions.size());
    // Searched from the back, so the plugin named is the last one the file had registered with
    // success.
    for (auto registered = log.registrations.rbegin(); registered != log.registrations.rend();
         ++registered)
        if (registered->fromFile && registered->decision == opening && registered->accepted) {
            head.cutShort.plugin = registered->name;
            break;
        }
    log.decisions.emplace_back();
    RecordedLoad::Decision& decision = log.decisions.back();
    decision.path = log.texts.add(file);
    decision.reason = log.texts.add(head.error);
    decision.listFile = decision.guard = std::string_view();
    decision.seconds = 0;
    decision.at = at;
    decision.fileCtime = 0;
    decision.ctimeLimit = 0;
    // Being Failed, this decision is passed over when fold collects opened paths, so the file does
    // not count as loaded before in a later load.
    decision.outcome = FileDecision::Outcome::Failed;
    decision.skip = FileDecision::Skip::None;
    decision.ctimeChecked = false;
    decision.guardFromCache = false;
}

// Goes through the loads in the order they were queued, since each fold changes what the next one
// finds as already loaded and which order numbers it gives out.
void foldPending(ProcessRecord& record) {
    for (const std::shared_ptr<RecordedLoad>& load : record.pending)
        fold(record, *load);
    record.pending.clear();
}

// Fills in what is known from the registration alone and sets no status or init times. The order
// number comes from fold, so the load has to be folded first for it to mean anything.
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

} // namespace Impl
} // namespace Plugin
