// The plugin graph: registration, the topological sort and the graph dump.
#include "graph/StrongComponents.h"
#include "support/Assert.h"
#include <Orto/PluginLoader/Exception.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

PluginGraph::PluginGraph() : sorted_(false) {}

PluginGraph::~PluginGraph() = default;

void PluginGraph::newPlugin(const std::string& name, const std::string& provides,
                            const std::string& requires_) {
    nodes_.emplace_back(name, provides, requires_);
}

namespace {

using NodeList = std::list<PluginGraphNode>;
using Position = std::uint32_t;
constexpr Position None = std::numeric_limits<Position>::max();

// A well-mixed 32-bit hash; its high bits pick the slot and all of it serves as a tag that
// spares most key comparisons.
std::uint32_t mixed(std::size_t hash) {
    const std::uint32_t folded = static_cast<std::uint32_t>(hash ^ (hash >> 16 >> 16));
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(folded) * 0x9E3779B97F4A7C15ULL) >> 32);
}
std::uint32_t hashOf(const std::string& text) {
    return mixed(std::hash<std::string_view>()(text));
}

// Open addressing with linear probing, at a load of at most two thirds, or four fifths for
// the large slots of the feature index (its lookups mostly succeed).
std::size_t slotCountFor(std::size_t keys) {
    return keys + keys / 2 + 1;
}
std::size_t denseSlotCountFor(std::size_t keys) {
    return keys + keys / 4 + 1;
}
std::size_t firstSlot(std::uint32_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots) >> 32);
}
std::size_t nextSlot(std::size_t slot, std::size_t slots) {
    return slot + 1 == slots ? 0 : slot + 1;
}

// Each provided feature's first provider and its first provider of another name than that
// one: for any asker, the first provider not named like the asker is one of the two. Short
// features are kept in the slot itself, so that most lookups touch one slot and nothing else.
// Hand-written because the sort's targets need it: the same sort on a std::unordered_map took
// 118-127 ms for 100,000 plugins and 2,103-2,187 ms for 1,000,000, 17 times as long (target
// 15; this table: 83-87 ms and 891-923 ms, 10.6 times).
class FeatureIndex {
public:
    FeatureIndex(std::size_t features, const std::vector<Position>& nameOf)
        : slots_(denseSlotCountFor(features)), nameOf_(nameOf) {}

    void add(const std::string& feature, Position provider) {
        Slot& slot = slots_[find(feature)];
        if (slot.first == None) {
            slot.first = provider;
            if (feature.size() <= Inline) {
                std::memcpy(slot.key, feature.data(), feature.size());
                slot.key[Inline] = static_cast<char>(feature.size());
            } else {
                const std::string* text = &feature;
                const std::uint32_t hash = hashOf(feature);
                std::memcpy(slot.key, &text, sizeof text);
                std::memcpy(slot.key + sizeof text, &hash, sizeof hash);
                slot.key[Inline] = Long;
            }
        } else if (slot.firstOfOtherName == None && nameOf(slot.first) != nameOf(provider)) {
            slot.firstOfOtherName = provider;
            shared_ = true;
        }
    }

    /// Whether some feature has providers of two names; if not, no node can clash.
    bool anyShared() const { return shared_; }

    /// The first provider of `feature` whose name is not the one identified by `name`, or None.
    Position firstProviderNotNamed(const std::string& feature, Position name) const {
        const Slot& slot = slots_[find(feature)];
        if (slot.first == None)
            return None;
        return nameOf(slot.first) != name ? slot.first : slot.firstOfOtherName;
    }

    /// Brings the slot where `feature` would be into the cache ahead of its lookup.
    void prefetch(const std::string& feature) const {
        __builtin_prefetch(&slots_[firstSlot(hashOf(feature), slots_.size())]);
    }

private:
    // A feature of up to Inline bytes is kept in key with its length in the last byte;
    // a longer one as a pointer and its hash, with Long in the last byte.
    static constexpr std::size_t Inline = 15;
    static constexpr char Long = static_cast<char>(0xFF);

    struct Slot {
        char key[Inline + 1] = {};
        Position first = None;
        Position firstOfOtherName = None;
    };

    static bool holds(const Slot& slot, const std::string& feature, std::uint32_t hash) {
        if (slot.key[Inline] != Long)
            return feature.size() <= Inline &&
                   slot.key[Inline] == static_cast<char>(feature.size()) &&
                   std::memcmp(slot.key, feature.data(), feature.size()) == 0;
        const std::string* text;
        std::uint32_t textHash;
        std::memcpy(&text, slot.key, sizeof text);
        std::memcpy(&textHash, slot.key + sizeof text, sizeof textHash);
        return textHash == hash && *text == feature;
    }

    std::size_t find(const std::string& feature) const {
        const std::uint32_t hash = hashOf(feature);
        std::size_t i = firstSlot(hash, slots_.size());
        while (slots_[i].first != None && !holds(slots_[i], feature, hash))
            i = nextSlot(i, slots_.size());
        return i;
    }

    // Names are identified by their first node's position; with unique names, by the node's.
    Position nameOf(Position p) const { return nameOf_.empty() ? p : nameOf_[p]; }

    std::vector<Slot> slots_;
    const std::vector<Position>& nameOf_;
    bool shared_ = false;
};

// The append step, the same for topoSort and appendToOutput, which differ only in how they
// reach the node's dependents and its namesakes: marks the node appended, moves it to the end
// of `output`, releases its dependents (`releaseDependents()`), and moves every other node of
// its name left in `nodes` to `dropped` (`forEachNamesake(drop)` calls `drop` on each).
template <typename ReleaseDependents, typename ForEachNamesake>
void appendNode(NodeList& nodes, NodeList& output, NodeList& dropped, NodeList::iterator at,
                ReleaseDependents releaseDependents, ForEachNamesake forEachNamesake) {
    at->appended_ = true;
    output.splice(output.end(), nodes, at);
    releaseDependents();
    forEachNamesake([&](NodeList::iterator other) { dropped.splice(dropped.end(), nodes, other); });
}

} // namespace

// One sort over the nodes_ list as it stands, naming nodes by their position in it
// (registration order). It gives the same edges, order, first error and final state as
// examining every ordered pair of nodes and rescanning from the front after each append, at
// O((N + E) log N).
class __attribute__((visibility("hidden"))) PluginGraph::Sort {
public:
    explicit Sort(PluginGraph& graph);

    // Phase 1: edges and checks. Throws the first error, with the edges found before it built.
    void buildEdgesAndCheck();

    // Phase 2: appends ready nodes, earliest-registered first, until none is ready; true when
    // every node has left nodes_.
    bool appendReadyNodes();

    // After phase 2 stopped short: the remainder's names, and what its edges are worked out
    // from later. Linear in the remainder and the sort's edges.
    std::unique_ptr<CycleAccount> describeCycle(PluginGraphFailure& failure) const;

private:
    enum class Where : std::uint8_t { Nodes, Output, Dropped };
    struct Edge {
        Position provider;
        Position dependent;
    };

    PluginGraphNode& nodeAt(Position p) const { return *at_[p]; }
    Position nameOf(Position p) const { return nameOf_.empty() ? p : nameOf_[p]; }
    // Passes over the nodes in registration order prefetch the node twice Ahead and the
    // feature blocks of the node Ahead, whatever order the allocator left them in.
    static constexpr Position Ahead = 8;
    // A graph this small stays in the caches, and a prefetch only costs its hashing.
    static constexpr std::size_t PrefetchFrom = 8192;
    bool prefetching() const { return at_.size() >= PrefetchFrom; }
    void prefetchAhead(Position p) const {
        if (!prefetching())
            return;
        if (p + 2 * Ahead < at_.size())
            __builtin_prefetch(&nodeAt(p + 2 * Ahead));
        if (p + Ahead < at_.size()) {
            const PluginGraphNode& ahead = nodeAt(p + Ahead);
            __builtin_prefetch(ahead.provides_.begin());
            __builtin_prefetch(ahead.requires_.begin());
        }
    }
    void identifyNames();
    std::vector<std::string> unresolvedOf(const FeatureIndex& index, Position p) const;
    void addEdges(std::vector<Edge>& edges);
    void append(Position p);
    void release(Position dependent) {
        if (--pending_[dependent] == 0 && where_[dependent] == Where::Nodes) {
            ready_.push_back(dependent);
            std::push_heap(ready_.begin(), ready_.end(), std::greater<Position>());
        }
    }
    Position positionOf(const PluginGraphNode* node) const;

    PluginGraph& graph_;
    NodeList& nodes_;
    NodeList& output_;
    NodeList& dropped_;
    std::vector<NodeList::iterator> at_;
    // The position of the first node of each node's name, and same-named nodes chained in
    // registration order; both empty when every name is unique.
    std::vector<Position> nameOf_;
    std::vector<Position> nextOfName_;
    // Whether an earlier sort left edges or counts in these nodes.
    bool earlierEdges_ = false;
    // Length of each nodesAfterMe_ before this sort; empty when all were empty. Entries of
    // earlier sorts are followed by address, this sort's through dependents_.
    std::vector<std::uint32_t> earlierDependents_;
    // This sort's dependents of node p, as positions, in the order of its nodesAfterMe_:
    // dependents_[dependentsStart_[p]] up to dependents_[dependentsStart_[p + 1]].
    std::vector<Position> dependentsStart_;
    std::vector<Position> dependents_;
    // Every node's pendingCount_, kept here from the edges on, so that phase 2 touches a node
    // only to append it; the nodes get the counts back as they are appended or at the end.
    std::vector<std::int32_t> pending_;
    std::vector<Where> where_;
    std::vector<Position> ready_; // min-heap
    // Positions by node address; only when earlier sorts left entries.
    std::unordered_map<const PluginGraphNode*, Position> byAddress_;
};

PluginGraph::Sort::Sort(PluginGraph& graph)
    : graph_(graph), nodes_(graph.nodes_), output_(graph.output_), dropped_(graph.dropped_) {
    NodeList& nodes = nodes_;
    if (nodes.size() >= None)
        throw std::length_error("PluginGraph: too many nodes");
    at_.reserve(nodes.size());
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        earlierEdges_ = earlierEdges_ || !it->nodesBeforeMe_.empty() ||
                        !it->nodesAfterMe_.empty() || it->pendingCount_ != 0;
        if (!it->nodesAfterMe_.empty() && earlierDependents_.empty())
            earlierDependents_.resize(nodes.size());
        if (!earlierDependents_.empty())
            earlierDependents_[at_.size()] = static_cast<std::uint32_t>(it->nodesAfterMe_.size());
        at_.push_back(it);
    }
}

// Hand-written because plugin-sort's memory target needs it: with a std::unordered_map of the
// names, its peak was 2.11 times tsort's at 100,000 and 1,000,000 plugins (target 2; this
// table: 1.94 and 1.96), the freed map's nodes staying in the heap under the feature index.
void PluginGraph::Sort::identifyNames() {
    struct Slot {
        std::uint32_t hash;
        Position first;
    };
    std::vector<Slot> slots(slotCountFor(at_.size()), Slot{0, None});
    std::vector<Position> lastOfName;
    const bool prefetch = prefetching();
    for (Position p = 0; p < at_.size(); ++p) {
        if (prefetch && p + 2 * Ahead < at_.size())
            __builtin_prefetch(&nodeAt(p + 2 * Ahead));
        if (prefetch && p + Ahead < at_.size())
            __builtin_prefetch(&slots[firstSlot(hashOf(nodeAt(p + Ahead).name_), slots.size())]);
        const std::string& name = nodeAt(p).name_;
        const std::uint32_t hash = hashOf(name);
        std::size_t i = firstSlot(hash, slots.size());
        while (slots[i].first != None &&
               (slots[i].hash != hash || nodeAt(slots[i].first).name_ != name))
            i = nextSlot(i, slots.size());
        if (slots[i].first == None) {
            slots[i] = Slot{hash, p};
            continue;
        }
        if (nameOf_.empty()) {
            nameOf_.resize(at_.size());
            lastOfName.resize(at_.size());
            for (Position q = 0; q < at_.size(); ++q)
                nameOf_[q] = lastOfName[q] = q;
            nextOfName_.assign(at_.size(), None);
        }
        const Position first = slots[i].first;
        nameOf_[p] = first;
        nextOfName_[lastOfName[first]] = p;
        lastOfName[first] = p;
    }
}

void PluginGraph::Sort::buildEdgesAndCheck() {
    identifyNames();
    std::size_t features = 0;
    std::size_t requirements = 0;
    for (NodeList::iterator node : at_) {
        features += node->provides_.size();
        requirements += node->requires_.size();
    }
    std::vector<Edge> edges;
    edges.reserve(requirements);
    using Kind = PluginGraphFailure::Kind;
    PluginGraphFailure failure;
    // Without a requirement there is no edge and nothing to check: only a node that requires
    // something is ever compared with the others. A host's plugins often require nothing.
    if (requirements != 0) {
        FeatureIndex index(features, nameOf_);
        const bool prefetch = prefetching();
        for (Position p = 0; p < at_.size(); ++p) {
            prefetchAhead(p);
            if (prefetch && p + Ahead < at_.size())
                for (const std::string& feature : nodeAt(p + Ahead).provides_)
                    index.prefetch(feature);
            for (const std::string& feature : nodeAt(p).provides_)
                index.add(feature, p);
        }

        const bool mayClash = index.anyShared();
        std::vector<Position> providers;
        for (Position a = 0; a < at_.size() && failure.kind == Kind::None; ++a) {
            prefetchAhead(a);
            if (prefetch && a + Ahead < at_.size()) {
                const PluginGraphNode& ahead = nodeAt(a + Ahead);
                for (const std::string& feature : ahead.requires_)
                    index.prefetch(feature);
                if (!ahead.requires_.empty() && mayClash)
                    for (const std::string& feature : ahead.provides_)
                        index.prefetch(feature);
            }
            const PluginGraphNode& node = nodeAt(a);
            if (node.requires_.empty())
                continue;
            // The pair scan would stop at the first other-named node sharing a provision.
            Position clash = None;
            if (mayClash)
                for (const std::string& feature : node.provides_)
                    clash = std::min(clash, index.firstProviderNotNamed(feature, nameOf(a)));
            providers.clear();
            bool unresolved = false;
            for (const std::string& feature : node.requires_) {
                const Position provider = index.firstProviderNotNamed(feature, nameOf(a));
                if (provider == None)
                    unresolved = true;
                else
                    providers.push_back(provider);
            }
            std::sort(providers.begin(), providers.end());
            providers.erase(std::unique(providers.begin(), providers.end()), providers.end());
            for (Position provider : providers) {
                if (provider >= clash)
                    break;
                edges.push_back({provider, a});
            }
            if (clash != None) {
                failure.kind = Kind::Clash;
                failure.plugin = node.name_;
                failure.other = nodeAt(clash).name_;
                const Orto::Tokenizer& theirs = nodeAt(clash).provides_;
                std::set_intersection(node.provides_.begin(), node.provides_.end(), theirs.begin(),
                                      theirs.end(), std::back_inserter(failure.features));
                failure.required.assign(node.requires_.begin(), node.requires_.end());
            } else if (unresolved) {
                failure.kind = Kind::Missing;
                failure.plugin = node.name_;
                failure.features = unresolvedOf(index, a);
                std::set_intersection(failure.features.begin(), failure.features.end(),
                                      node.provides_.begin(), node.provides_.end(),
                                      std::back_inserter(failure.ownProvided));
                // Only for the explanation; the sort itself stops here.
                for (Position later = a + 1; later < at_.size(); ++later) {
                    prefetchAhead(later);
                    std::vector<std::string> features = unresolvedOf(index, later);
                    if (!features.empty())
                        failure.alsoMissing.push_back({nodeAt(later).name_, std::move(features)});
                }
            }
        }
    }
    addEdges(edges);
    if (failure.kind == Kind::None)
        return;
    failure.unsorted.reserve(at_.size());
    for (NodeList::iterator node : at_)
        failure.unsorted.push_back(node->name_);
    graph_.failure_ = std::move(failure);
    throw Plugin::Exception(graph_.failure_.message());
}

std::vector<std::string> PluginGraph::Sort::unresolvedOf(const FeatureIndex& index,
                                                         Position p) const {
    std::vector<std::string> features;
    for (const std::string& feature : nodeAt(p).requires_)
        if (index.firstProviderNotNamed(feature, nameOf(p)) == None)
            features.push_back(feature);
    return features;
}

// The edges come grouped by dependent in registration order, providers ascending within a
// group: the order in which the pair scan appends them to both lists. Each list that gains
// entries grows once, to its final size. Consumes `edges`.
void PluginGraph::Sort::addEdges(std::vector<Edge>& edges) {
    const std::size_t count = at_.size();
    // Taken only now, so that it does not add to the index's peak.
    if (earlierEdges_) {
        pending_.resize(count);
        for (Position p = 0; p < count; ++p)
            pending_[p] = nodeAt(p).pendingCount_;
    } else {
        pending_.assign(count, 0);
    }
    dependentsStart_.assign(count + 1, 0);
    for (const Edge& edge : edges)
        ++dependentsStart_[edge.provider + 1];

    for (std::size_t p = 0; p < count; ++p)
        dependentsStart_[p + 1] += dependentsStart_[p];
    // Filled through a cursor per provider that ends at the next provider's start.
    dependents_.resize(edges.size());
    for (const Edge& edge : edges)
        dependents_[dependentsStart_[edge.provider]++] = edge.dependent;
    for (std::size_t p = count; p > 0; --p)
        dependentsStart_[p] = dependentsStart_[p - 1];
    dependentsStart_[0] = 0;

    // Both lists are filled node by node, in order. The edges go before the dependents'
    // lists are filled, so that they never coexist with the whole of the new storage.
    for (std::size_t i = 0; i < edges.size();) {
        if (i + Ahead < edges.size())
            __builtin_prefetch(&nodeAt(edges[i + Ahead].dependent));
        const Position p = edges[i].dependent;
        PluginGraphNode& node = nodeAt(p);
        std::size_t end = i;
        while (end < edges.size() && edges[end].dependent == p)
            ++end;
        node.nodesBeforeMe_.reserve(node.nodesBeforeMe_.size() + (end - i));
        node.pendingCount_ += static_cast<std::int32_t>(end - i);
        pending_[p] += static_cast<std::int32_t>(end - i);
        for (; i < end; ++i)
            node.nodesBeforeMe_.push_back(&nodeAt(edges[i].provider));
    }
    std::vector<Edge>().swap(edges);
    for (Position p = 0; p < count; ++p) {
        if (p + Ahead < count)
            __builtin_prefetch(&nodeAt(p + Ahead));
        const Position first = dependentsStart_[p];
        const Position last = dependentsStart_[p + 1];
        if (first == last)
            continue;
        PluginGraphNode::Neighbours& after = nodeAt(p).nodesAfterMe_;
        after.reserve(after.size() + (last - first));
        for (Position i = first; i < last; ++i)
            after.push_back(&nodeAt(dependents_[i]));
    }
}

// What a cyclic failure's edges are worked out from, on the first call of failure(): the
// remainder's nodes in registration order, and each one's providers of the failed sort,
// ascending, wherever they are now (a requirement's provider is the first of them that
// provides it), with their position in the remainder or None.
struct PluginGraph::CycleAccount {
    std::vector<const PluginGraphNode*> nodes;
    std::vector<Position> providersStart;
    std::vector<const PluginGraphNode*> providers;
    std::vector<Position> providerAt;

    void complete(PluginGraphFailure& failure) const;
};

std::unique_ptr<PluginGraph::CycleAccount>
PluginGraph::Sort::describeCycle(PluginGraphFailure& failure) const {
    const Position count = static_cast<Position>(at_.size());
    auto account = std::make_unique<CycleAccount>();
    std::vector<Position> vertexOf(count, None);
    for (Position p = 0; p < count; ++p)
        if (where_[p] == Where::Nodes) {
            vertexOf[p] = static_cast<Position>(account->nodes.size());
            account->nodes.push_back(&nodeAt(p));
        }
    const Position n = static_cast<Position>(account->nodes.size());
    failure.kind = PluginGraphFailure::Kind::Cycle;
    failure.unsorted.reserve(n);
    for (const PluginGraphNode* node : account->nodes)
        failure.unsorted.push_back(node->name_);

    std::vector<Position>& start = account->providersStart;
    start.assign(n + 1, 0);
    for (Position p = 0; p < count; ++p)
        for (Position i = dependentsStart_[p]; i < dependentsStart_[p + 1]; ++i)
            if (vertexOf[dependents_[i]] != None)
                ++start[vertexOf[dependents_[i]] + 1];
    for (Position v = 0; v < n; ++v)
        start[v + 1] += start[v];
    account->providers.resize(start[n]);
    account->providerAt.resize(start[n]);
    std::vector<Position> cursor(start.begin(), start.end() - 1);
    for (Position p = 0; p < count; ++p)
        for (Position i = dependentsStart_[p]; i < dependentsStart_[p + 1]; ++i)
            if (const Position v = vertexOf[dependents_[i]]; v != None) {
                account->providers[cursor[v]] = &nodeAt(p);
                account->providerAt[cursor[v]++] = vertexOf[p];
            }
    return account;
}

void PluginGraph::CycleAccount::complete(PluginGraphFailure& failure) const {
    using Edge = PluginGraphFailure::Edge;
    const Position n = static_cast<Position>(nodes.size());
    // Strongly connected parts of the remainder, over the edges from a vertex to the remaining
    // providers it waits for.
    std::vector<Position> vertices(n);
    for (Position v = 0; v < n; ++v)
        vertices[v] = v;
    std::vector<Position> component(n, None);
    std::vector<Position> componentSize;
    Plugin::Impl::StrongComponentsState<Position> state(n);
    Plugin::Impl::strongComponents(
        vertices, providersStart, providerAt, [](Position w) { return w != None; }, state,
        [&](const std::vector<Position>& members) {
            for (Position w : members)
                component[w] = static_cast<Position>(componentSize.size());
            componentSize.push_back(static_cast<Position>(members.size()));
        });

    std::vector<char> taken;
    for (Position v = 0; v < n; ++v) {
        const Orto::Tokenizer& required = nodes[v]->requires_;
        taken.assign(required.size(), 0);
        std::size_t untaken = required.size();
        const bool onCycle = componentSize[component[v]] > 1;
        for (Position i = providersStart[v]; i < providersStart[v + 1] && untaken > 0; ++i) {
            const Position w = providerAt[i];
            const Orto::Tokenizer& provided = providers[i]->provides_;
            Edge edge;
            auto take = [&](std::size_t k) {
                taken[k] = 1;
                --untaken;
                edge.features.push_back(required.begin()[k]);
            };
            // Whichever side is shorter is looked up in the other.
            if (provided.size() <= untaken) {
                for (const std::string& feature : provided) {
                    const auto found = required.find(feature);
                    if (found != required.end() && !taken[found - required.begin()])
                        take(static_cast<std::size_t>(found - required.begin()));
                }
            } else {
                for (std::size_t k = 0; k < required.size(); ++k)
                    if (!taken[k] && provided.count(required.begin()[k]))
                        take(k);
            }
            if (w == None || (onCycle && component[w] != component[v]))
                continue;
            edge.dependent = failure.unsorted[v];
            edge.provider = failure.unsorted[w];
            edge.dependentAt = v;
            edge.providerAt = w;
            (onCycle ? failure.cycleEdges : failure.blockedEdges).push_back(std::move(edge));
        }
    }
}

Position PluginGraph::Sort::positionOf(const PluginGraphNode* node) const {
    const auto found = byAddress_.find(node);
    return found == byAddress_.end() ? None : found->second;
}

bool PluginGraph::Sort::appendReadyNodes() {
    const Position count = static_cast<Position>(at_.size());
    if (!earlierDependents_.empty()) {
        byAddress_.reserve(count);
        for (Position p = 0; p < count; ++p)
            byAddress_.emplace(&nodeAt(p), p);
    }
    where_.assign(count, Where::Nodes);
    for (Position p = 0; p < count; ++p)
        if (pending_[p] == 0)
            ready_.push_back(p); // ascending, hence already a heap

    // Appended nodes take their count (0) as they go; the others get theirs back however the
    // loop ends, memory exhaustion included.
    struct WriteBack {
        Sort& sort;
        ~WriteBack() {
            for (Position p = 0; p < sort.pending_.size(); ++p)
                if (sort.where_[p] != Where::Output)
                    sort.nodeAt(p).pendingCount_ = sort.pending_[p];
        }
    } writeBack{*this};
    while (!ready_.empty()) {
        std::pop_heap(ready_.begin(), ready_.end(), std::greater<Position>());
        const Position p = ready_.back();
        ready_.pop_back();
        if (where_[p] != Where::Nodes)
            continue;
        append(p);
        if (nodes_.empty())
            return true;
        if (!ready_.empty())
            __builtin_prefetch(&nodeAt(ready_.front()));
    }
    return false;
}

void PluginGraph::Sort::append(Position p) {
    PluginGraphNode& node = nodeAt(p);
    node.pendingCount_ = pending_[p];
    where_[p] = Where::Output;
    appendNode(
        nodes_, output_, dropped_, at_[p],
        [&] {
            if (!earlierDependents_.empty()) {
                for (std::uint32_t k = 0; k < earlierDependents_[p]; ++k) {
                    PluginGraphNode* dependent = node.nodesAfterMe_[k];
                    const Position at = positionOf(dependent);
                    if (at != None)
                        release(at);
                    else
                        --dependent->pendingCount_; // dropped by an earlier sort
                }
            }
            for (Position i = dependentsStart_[p]; i < dependentsStart_[p + 1]; ++i)
                release(dependents_[i]);
        },
        [&](auto drop) {
            if (nextOfName_.empty())
                return;
            for (Position other = nameOf_[p]; other != None; other = nextOfName_[other]) {
                if (where_[other] == Where::Nodes) {
                    where_[other] = Where::Dropped;
                    drop(at_[other]);
                }
            }
        });
}

void PluginGraph::topoSort() {
    if (sorted_)
        return;
    failure_ = PluginGraphFailure();
    cycleAccount_.reset();
    if (nodes_.empty()) {
        nodes_.swap(output_);
        sorted_ = true;
        return;
    }

    Sort sort(*this);
    sort.buildEdgesAndCheck();
    if (!sort.appendReadyNodes()) {
        PluginGraphFailure failure;
        cycleAccount_ = sort.describeCycle(failure);
        failure_ = std::move(failure);
        throw Plugin::Exception(failure_.message());
    }
    nodes_.swap(output_);
    sorted_ = true;
}

void PluginGraph::appendToOutput(PluginGraphNode* node) {
    auto at = std::find_if(nodes_.begin(), nodes_.end(),
                           [node](const PluginGraphNode& candidate) { return &candidate == node; });
    PLUGIN_ASSERT(at != nodes_.end(), "void PluginGraph::appendToOutput(PluginGraphNode*)");
    appendNode(
        nodes_, output_, dropped_, at,
        [node] {
            for (PluginGraphNode* dependent : node->nodesAfterMe_)
                --dependent->pendingCount_;
        },
        [this, node](auto drop) {
            for (auto it = nodes_.begin(); it != nodes_.end();)
                if (it->name_ == node->name_)
                    drop(it++);
                else
                    ++it;
        });
}

const PluginGraphFailure& PluginGraph::failure() const {
    if (cycleAccount_) {
        cycleAccount_->complete(failure_);
        cycleAccount_.reset();
    }
    return failure_;
}

std::string PluginGraphFailure::message() const {
    switch (kind) {
    case Kind::Clash:
        return plugin + " and " + other + " provide same features?";
    case Kind::Missing: {
        std::string text = plugin + " requires \"";
        for (const std::string& feature : features)
            text += feature + ' ';
        return text + "\" - not provided by any known plugin";
    }
    case Kind::Cycle:
        return "Plugins have cyclic requirements";
    case Kind::None:
        break;
    }
    return std::string();
}

PluginGraph::iterator PluginGraph::begin() {
    return nodes_.begin();
}

PluginGraph::iterator PluginGraph::end() {
    PLUGIN_ASSERT(sorted_, "PluginGraph::iterator PluginGraph::end()");
    return nodes_.end();
}

std::ostream& operator<<(std::ostream& out, PluginGraph& graph) {
    for (const PluginGraphNode& node : graph.nodes_) {
        out << "Node " << std::endl;
        out << "------------------------------" << std::endl;
        out << node;
    }
    return out;
}
