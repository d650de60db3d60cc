// The explanation of a failed sort: clashes, missing features, and cycles found by Johnson's
// algorithm over the strongly connected parts of the remainder.
#include "Explain.h"

#include "graph/StrongComponents.h"

#include <Vorn/Trace.h>

#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Failure = PluginGraphFailure;

/// More cycles than this are not listed.
const std::size_t MaxCycles = 100;

void line(std::ostream& out, const std::string& text) {
    out << "explain: " << Vorn::escapeControl(text) << "\n";
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

/// The edges on cycles as adjacency lists over the positions in `unsorted`, each edge kept by
/// its index in cycleEdges; lists in the account's order (providers ascending).
struct CycleGraph {
    std::vector<std::size_t> start;  // edges of v: edge[start[v]] up to edge[start[v + 1]]
    std::vector<std::size_t> target; // provider position, per edge
    std::vector<std::size_t> edge;   // index in cycleEdges, per edge

    explicit CycleGraph(const Failure& failure) : start(failure.unsorted.size() + 1, 0) {
        for (const Failure::Edge& e : failure.cycleEdges)
            ++start[e.dependentAt + 1];
        for (std::size_t v = 0; v + 1 < start.size(); ++v)
            start[v + 1] += start[v];
        target.resize(failure.cycleEdges.size());
        edge.resize(failure.cycleEdges.size());
        std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < failure.cycleEdges.size(); ++i) {
            const std::size_t at = cursor[failure.cycleEdges[i].dependentAt]++;
            target[at] = failure.cycleEdges[i].providerAt;
            edge[at] = i;
        }
    }
    std::size_t vertices() const { return start.size() - 1; }
};

using TarjanState = Plugin::Impl::StrongComponentsState<std::size_t>;

/// Splits `vertices`, those marked `set` in `member`, into strongly connected parts over the
/// edges between them; returns the parts of two or more, each sorted ascending. Linear in those
/// vertices and their edges.
std::vector<std::vector<std::size_t>> strongParts(const CycleGraph& graph,
                                                  const std::vector<std::size_t>& vertices,
                                                  const std::vector<std::size_t>& member,
                                                  std::size_t set, TarjanState& state) {
    std::vector<std::vector<std::size_t>> parts;
    Plugin::Impl::strongComponents(
        vertices, graph.start, graph.target, [&](std::size_t w) { return member[w] == set; }, state,
        [&](const std::vector<std::size_t>& members) {
            if (members.size() > 1) {
                parts.push_back(members);
                std::sort(parts.back().begin(), parts.back().end());
            }
        });
    return parts;
}

/// A cycle as the indices of its edges in cycleEdges, from its earliest-registered plugin.
using Cycle = std::vector<std::size_t>;

/// Johnson's elementary cycles, in order of their earliest-registered plugin and then of the
/// search from it; stops after `limit` cycles and sets `more` when further ones exist. Each
/// search runs in the strongly connected part of its start among the plugins registered no
/// earlier, so every search finds a cycle and its cost is that part's, not the graph's.
std::vector<Cycle> elementaryCycles(const Failure& failure, std::size_t limit, bool& more) {
    const CycleGraph graph(failure);
    const std::size_t n = graph.vertices();
    std::vector<Cycle> cycles;
    more = false;

    // Which set a vertex is in: the part being searched, or a part split from it.
    std::vector<std::size_t> member(n, 0);
    std::size_t sets = 1;
    std::vector<std::size_t> all;
    std::vector<char> onCycle(n, 0);
    for (const Failure::Edge& e : failure.cycleEdges)
        onCycle[e.dependentAt] = 1;
    for (std::size_t v = 0; v < n; ++v)
        if (onCycle[v])
            all.push_back(v);
    using Part = std::vector<std::size_t>;
    auto later = [](const Part& a, const Part& b) { return a.front() > b.front(); };
    std::priority_queue<Part, std::vector<Part>, decltype(later)> parts(later);
    TarjanState tarjan(n);
    for (Part& part : strongParts(graph, all, member, 0, tarjan))
        parts.push(std::move(part));

    std::vector<char> blocked(n, 0);
    std::vector<std::vector<std::size_t>> blockedBy(n);
    struct Frame {
        std::size_t vertex;
        std::size_t nextEdge;
        bool found;
    };
    std::vector<Frame> path;
    std::vector<std::size_t> work;
    while (!parts.empty()) {
        Part part = parts.top();
        parts.pop();
        const std::size_t set = sets++;
        for (std::size_t v : part) {
            member[v] = set;
            blocked[v] = 0;
            blockedBy[v].clear();
        }
        const std::size_t start = part.front();
        auto unblock = [&](std::size_t u) {
            work.assign(1, u);
            while (!work.empty()) {
                const std::size_t v = work.back();
                work.pop_back();
                blocked[v] = 0;
                for (std::size_t w : blockedBy[v])
                    if (blocked[w])
                        work.push_back(w);
                blockedBy[v].clear();
            }
        };
        path.assign(1, Frame{start, graph.start[start], false});
        blocked[start] = 1;
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.nextEdge < graph.start[frame.vertex + 1]) {
                const std::size_t at = frame.nextEdge++;
                const std::size_t w = graph.target[at];
                if (member[w] != set)
                    continue;
                if (w == start) {
                    if (cycles.size() == limit) {
                        more = true;
                        return cycles;
                    }
                    Cycle cycle;
                    for (std::size_t i = 0; i + 1 < path.size(); ++i)
                        cycle.push_back(graph.edge[path[i].nextEdge - 1]);
                    cycle.push_back(graph.edge[at]);
                    cycles.push_back(std::move(cycle));
                    frame.found = true;
                } else if (!blocked[w]) {
                    blocked[w] = 1;
                    path.push_back(Frame{w, graph.start[w], false});
                }
                continue;
            }
            const Frame done = frame;
            path.pop_back();
            if (done.found) {
                unblock(done.vertex);
            } else {
                for (std::size_t e = graph.start[done.vertex]; e < graph.start[done.vertex + 1];
                     ++e) {
                    std::vector<std::size_t>& waiting = blockedBy[graph.target[e]];
                    if (member[graph.target[e]] == set &&
                        std::find(waiting.begin(), waiting.end(), done.vertex) == waiting.end())
                        waiting.push_back(done.vertex);
                }
            }
            if (!path.empty() && done.found)
                path.back().found = true;
        }
        // What is left of the part without its start holds the later starts' cycles.
        member[start] = 0;
        part.erase(part.begin());
        for (Part& rest : strongParts(graph, part, member, set, tarjan))
            parts.push(std::move(rest));
    }
    return cycles;
}

void explainCycles(std::ostream& out, const PluginGraph& graph) {
    const Failure& failure = graph.failure();
    const std::size_t n = failure.unsorted.size();
    if (n == 0) {
        line(out, "the graph holds no unsorted plugin");
        return;
    }
    std::vector<char> onCycle(n, 0);
    for (const Failure::Edge& e : failure.cycleEdges)
        onCycle[e.dependentAt] = onCycle[e.providerAt] = 1;
    std::string onCycleNames;
    for (std::size_t v = 0; v < n; ++v)
        if (onCycle[v])
            onCycleNames += (onCycleNames.empty() ? "" : " ") + failure.unsorted[v];

    line(out, std::to_string(n) + " of " + std::to_string(n + graph.output_.size()) +
                  " plugins were left unsorted; \"a -[f]-> b\" reads: a requires f, which b "
                  "provides");
    // Without a cycle the unsorted plugins can only wait on nodes the graph dropped.
    line(out,
         onCycleNames.empty() ? std::string("no cycle among them") : "on a cycle: " + onCycleNames);
    bool more = false;
    for (const Cycle& cycle : elementaryCycles(failure, MaxCycles, more)) {
        std::string text = "cycle: " + failure.cycleEdges[cycle.front()].dependent;
        for (std::size_t e : cycle)
            text += " -[" + joined(failure.cycleEdges[e].features) + "]-> " +
                    failure.cycleEdges[e].provider;
        line(out, text);
    }
    if (more)
        line(out, "... more cycles; only the first " + std::to_string(MaxCycles) + " are listed");

    std::size_t next = 0; // into blockedEdges, which go by dependent in registration order
    for (std::size_t v = 0; v < n; ++v) {
        if (onCycle[v])
            continue;
        std::string text = "blocked: " + failure.unsorted[v] + " waits for ";
        for (bool first = true;
             next < failure.blockedEdges.size() && failure.blockedEdges[next].dependentAt == v;
             ++next, first = false) {
            const Failure::Edge& e = failure.blockedEdges[next];
            text += (first ? "" : ", ") + e.provider + " [" + joined(e.features) + "]";
        }
        line(out, text);
    }
}

} // namespace

void explainSortFailure(std::ostream& out, const PluginGraph& graph) {
    const Failure& failure = graph.failure();
    switch (failure.kind) {
    case Failure::Kind::None:
        return;
    case Failure::Kind::Clash:
        line(out, failure.plugin + " and " + failure.other + " both provide " +
                      joined(failure.features));
        line(out, "a feature may have two providers only while neither of them requires "
                  "anything; " +
                      failure.plugin + " requires " + joined(failure.required));
        return;
    case Failure::Kind::Missing:
        line(out, failure.plugin + " requires " + joined(failure.features) +
                      ", which no other plugin provides");
        if (!failure.ownProvided.empty())
            line(out, failure.plugin + " provides " + joined(failure.ownProvided) +
                          " itself; a plugin's own features do not meet its requirements");
        for (const Failure::Unresolved& later : failure.alsoMissing)
            line(out, "also unprovided (the sort stops at the first): " + later.plugin +
                          " requires " + joined(later.features));
        return;
    case Failure::Kind::Cycle:
        explainCycles(out, graph);
        return;
    }
}

FileNotes readFileNotes(const std::string& path) {
    FileNotes notes;
    Plugin::Impl::ElfInspection inspection = Plugin::Impl::readElfMetadata(path);
    notes.hasMetadata = inspection.hasMetadata;
    notes.plugins = std::move(inspection.plugins);
    return notes;
}

namespace {

/// More files than this are not named for one feature.
const std::size_t MaxCauses = 10;

std::string quotedKey(const std::string& key) {
    return "\"" + key + "\"";
}

/// Why the plugin `record` of `file`, which its notes declare, gave the load nothing; empty when
/// it registered under the key.
std::string whyNothing(const Plugin::LoadReport& report, const Plugin::LoadReport::File& file,
                       const Plugin::Impl::ElfPluginRecord& record) {
    using Outcome = Plugin::FileDecision::Outcome;
    switch (file.outcome) {
    case Outcome::Failed:
        if (file.hasOpen && file.open.category != "ok")
            return "failed to open: " + file.open.category + ": " + file.open.detail;
        return "failed: " + file.reason;
    case Outcome::Skipped:
        return "admission skipped it: " + file.reason;
    case Outcome::Deferred:
        return "the lazy load deferred it: " + file.reason;
    case Outcome::Opened:
        break;
    }
    for (const Plugin::LoadReport::Registration& registration : file.registrations) {
        if (registration.name != record.name)
            continue;
        if (registration.key != report.key)
            return "registers it under the key " + quotedKey(registration.key) +
                   ", not the load's " + quotedKey(report.key);
        if (!registration.accepted)
            return "its registration was rejected: " + registration.error +
                   (registration.firstFile.empty()
                        ? std::string()
                        : " (" + registration.firstFile + " registered it first)");
        // Registered under the key: the sort saw it (its own requirement, say).
        return std::string();
    }
    if (record.key != report.key)
        return "declares it under the key " + quotedKey(record.key) + ", not the load's " +
               quotedKey(report.key);
    if (file.loadedBefore)
        return "an earlier load of this process opened it, so it did not register again";
    return "opening it did not register it";
}

bool isDotEntry(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return name == "." || name == "..";
}

/// Whether a file that failed could be a library at all: a text file or a directory is none.
bool couldBeLibrary(const Plugin::LoadReport::File& file) {
    return !file.hasOpen ||
           (file.open.category != "not-elf" && file.open.category != "not-regular-file");
}

} // namespace

void explainUnprovided(std::ostream& out, const PluginGraph& graph,
                       const Plugin::LoadReport& report,
                       const std::function<FileNotes(std::size_t)>& notesOf) {
    const Failure& failure = graph.failure();
    if (failure.kind != Failure::Kind::Missing)
        return;
    std::vector<std::string> features;
    auto add = [&](const std::vector<std::string>& more) {
        for (const std::string& feature : more)
            if (std::find(features.begin(), features.end(), feature) == features.end())
                features.push_back(feature);
    };
    add(failure.features);
    for (const Failure::Unresolved& later : failure.alsoMissing)
        add(later.features);

    // Each file's notes, read once: a file that registered under the key as declared needs none.
    std::vector<FileNotes> notes(report.files.size());
    std::vector<std::string> withoutNotes;
    for (std::size_t i = 0; i < report.files.size(); ++i) {
        const Plugin::LoadReport::File& file = report.files[i];
        if (isDotEntry(file.path) || (file.outcome == Plugin::FileDecision::Outcome::Skipped &&
                                      file.skip == Plugin::FileDecision::Skip::NotRegularFile))
            continue;
        notes[i] = notesOf(i);
        if (!notes[i].hasMetadata && file.outcome == Plugin::FileDecision::Outcome::Failed &&
            couldBeLibrary(file))
            withoutNotes.push_back(file.path);
    }

    // What each declared plugin provides, and the plugins registered under other keys by file.
    std::vector<std::vector<Orto::Tokenizer>> provides(report.files.size());
    for (std::size_t i = 0; i < report.files.size(); ++i)
        for (const Plugin::Impl::ElfPluginRecord& record : notes[i].plugins)
            provides[i].emplace_back(record.provides);
    std::unordered_map<std::string, std::vector<const Plugin::LoadReport::PluginEntry*>> otherKey;
    for (const Plugin::LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.key != report.key && !plugin.file.empty())
            otherKey[plugin.file].push_back(&plugin);

    for (const std::string& feature : features) {
        std::size_t causes = 0;
        for (std::size_t i = 0; i < report.files.size(); ++i) {
            const Plugin::LoadReport::File& file = report.files[i];
            bool named = false;
            for (std::size_t r = 0; r < notes[i].plugins.size(); ++r) {
                const Plugin::Impl::ElfPluginRecord& record = notes[i].plugins[r];
                if (named || !provides[i][r].count(feature))
                    continue;
                const std::string why = whyNothing(report, file, record);
                if (why.empty())
                    continue;
                named = true;
                if (++causes <= MaxCauses)
                    line(out, file.path + " declares " + record.name + ", which provides " +
                                  feature + ", but " + why);
            }
            // A plugin registered under another key without a note for it.
            const auto others = otherKey.find(file.path);
            if (named || file.outcome != Plugin::FileDecision::Outcome::Opened ||
                others == otherKey.end())
                continue;
            for (const Plugin::LoadReport::PluginEntry* plugin : others->second)
                if (!named && std::find(plugin->provides.begin(), plugin->provides.end(),
                                        feature) != plugin->provides.end()) {
                    named = true;
                    if (++causes <= MaxCauses)
                        line(out, file.path + " registers " + plugin->name + ", which provides " +
                                      feature + ", under the key " + quotedKey(plugin->key) +
                                      ", not the load's " + quotedKey(report.key));
                }
        }
        if (causes > MaxCauses)
            line(out, "... and " + std::to_string(causes - MaxCauses) +
                          " more files that could have provided " + feature);
    }
    if (withoutNotes.empty())
        return;
    std::string names;
    for (std::size_t i = 0; i < withoutNotes.size() && i < MaxCauses; ++i)
        names += (names.empty() ? "" : ", ") + withoutNotes[i];
    if (withoutNotes.size() > MaxCauses)
        names += " and " + std::to_string(withoutNotes.size() - MaxCauses) + " more";
    const std::size_t count = withoutNotes.size();
    line(out, std::to_string(count) + (count == 1 ? " file" : " files") +
                  " without metadata notes failed to open; " +
                  (count == 1   ? "it"
                   : count == 2 ? "either"
                                : "any of them") +
                  " could have provided " + joined(features) + ": " + names);
}
