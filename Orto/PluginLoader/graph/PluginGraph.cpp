// The plugin graph: registration, the topological sort and the graph dump.
#include "graph/SortTables.h"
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
#include <new>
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
using Plugin::Impl::FeatureIndex;
using Plugin::Impl::None;
using Plugin::Impl::Position;

// The append step, the same for topoSort and appendToOutput, which differ only in where they
// keep the output and how they reach the node's dependents and its namesakes: marks the node
// appended, moves it behind the output so far (`place(at)`), releases its dependents
// (`releaseDependents()`), and moves every other node of its name to `dropped`
// (`forEachNamesake(drop)` calls `drop` on each; `drop(other)` calls `unlink(other)` first).
template <typename Place, typename ReleaseDependents, typename ForEachNamesake, typename Unlink>
void appendNode(NodeList& nodes, NodeList& dropped, NodeList::iterator at, Place place,
                ReleaseDependents releaseDependents, ForEachNamesake forEachNamesake,
                Unlink unlink) {
    at->appended_ = true;
    place(at);
    releaseDependents();
    forEachNamesake([&](NodeList::iterator other) {
        unlink(other);
        dropped.splice(dropped.end(), nodes, other);
    });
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
    // every node has been appended or dropped. The output is kept at the front of nodes_, in
    // order; when the sort stops short it moves to the end of output_, and on success the
    // output of earlier sorts goes in front of it.
    bool appendReadyNodes();
    void finish();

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
    void readNodes();
    void findProviders(const FeatureIndex& index, std::vector<Edge>& edges,
                       PluginGraphFailure& failure) const;
    void describeClash(Position a, Position b, PluginGraphFailure& failure) const;
    void describeMissing(const FeatureIndex& index, Position a, PluginGraphFailure& failure) const;
    std::vector<std::string> unresolvedOf(const FeatureIndex& index, Position p) const;
    void addEdges(std::vector<Edge>& edges);
    template <typename RefAt>
    static void appendRefs(PluginGraphNode::Neighbours& list, std::size_t count, RefAt refAt);
    template <typename Release> void releaseEarlier(Position p, Release& release);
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
    // How many features the nodes provide and require, with repeats.
    std::size_t features_ = 0;
    std::size_t requirements_ = 0;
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
    // Positions by node address; only when earlier sorts left entries.
    std::unordered_map<const PluginGraphNode*, Position> byAddress_;
};

PluginGraph::Sort::Sort(PluginGraph& graph)
    : graph_(graph), nodes_(graph.nodes_), output_(graph.output_), dropped_(graph.dropped_) {
    if (nodes_.size() >= None)
        throw std::length_error("PluginGraph: too many nodes");
    at_.reserve(nodes_.size());
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        at_.push_back(it);
}

// One pass over the nodes: their names (which nodes share one), how many features they name,
// and what earlier sorts left in them.
// The names' table is hand-written to keep a large graph's peak memory down: a
// std::unordered_map of the names took the peak of a sort of 100,000 and 1,000,000 plugins
// about 8% higher, the freed map's nodes staying in the heap under the feature index.
void PluginGraph::Sort::readNodes() {
    using namespace Plugin::Impl;
    // `after` is the first node's position plus one, 0 for an empty slot.
    struct Slot {
        std::uint32_t hash;
        Position after;
    };
    const Position count = static_cast<Position>(at_.size());
    std::vector<Slot> slots(slotCountFor(count, false));
    std::vector<Position> lastOfName;
    const bool prefetch = prefetching();
    for (Position p = 0; p < count; ++p) {
        if (prefetch && p + 2 * Ahead < count)
            __builtin_prefetch(&nodeAt(p + 2 * Ahead));
        if (prefetch && p + Ahead < count)
            __builtin_prefetch(&slots[firstSlot(hashOf(nodeAt(p + Ahead).name_), slots.size())]);
        const PluginGraphNode& node = nodeAt(p);
        features_ += node.provides_.size();
        requirements_ += node.requires_.size();
        // Any list that is not null, even an emptied block, counts as left by an earlier sort.
        if (node.nodesBeforeMe_.ref_ || node.nodesAfterMe_.ref_ || node.pendingCount_ != 0) {
            earlierEdges_ = true;
            if (!node.nodesAfterMe_.empty() && earlierDependents_.empty())
                earlierDependents_.resize(count);
            if (!node.nodesAfterMe_.empty())
                earlierDependents_[p] = static_cast<std::uint32_t>(node.nodesAfterMe_.size());
        }
        const std::uint32_t hash = hashOf(node.name_);
        std::size_t i = firstSlot(hash, slots.size());
        while (slots[i].after != 0 &&
               (slots[i].hash != hash || nodeAt(slots[i].after - 1).name_ != node.name_))
            i = nextSlot(i, slots.size());
        if (slots[i].after == 0) {
            slots[i] = Slot{hash, p + 1};
            continue;
        }
        if (nameOf_.empty()) {
            nameOf_.resize(count);
            lastOfName.resize(count);
            for (Position q = 0; q < count; ++q)
                nameOf_[q] = lastOfName[q] = q;
            nextOfName_.assign(count, None);
        }
        const Position first = slots[i].after - 1;
        nameOf_[p] = first;
        nextOfName_[lastOfName[first]] = p;
        lastOfName[first] = p;
    }
}

void PluginGraph::Sort::buildEdgesAndCheck() {
    readNodes();
    std::vector<Edge> edges;
    PluginGraphFailure failure;
    // Without a requirement there is no edge and nothing to check: only a node that requires
    // something is ever compared with the others. A host's plugins often require nothing.
    if (requirements_ != 0) {
        edges.reserve(requirements_);
        FeatureIndex index(features_, nameOf_);
        const bool prefetch = prefetching();
        for (Position p = 0; p < at_.size(); ++p) {
            prefetchAhead(p);
            if (prefetch && p + Ahead < at_.size())
                for (const std::string& feature : nodeAt(p + Ahead).provides_)
                    index.prefetch(feature);
            for (const std::string& feature : nodeAt(p).provides_)
                index.add(feature, p);
        }
        findProviders(index, edges, failure);
    }
    addEdges(edges);
    if (failure.kind == PluginGraphFailure::Kind::None)
        return;
    failure.unsorted.reserve(at_.size());
    for (NodeList::iterator node : at_)
        failure.unsorted.push_back(node->name_);
    graph_.failure_ = std::move(failure);
    throw Plugin::Exception(graph_.failure_.message());
}

// Each node's providers, in registration order, up to the first error.
void PluginGraph::Sort::findProviders(const FeatureIndex& index, std::vector<Edge>& edges,
                                      PluginGraphFailure& failure) const {
    const bool prefetch = prefetching();
    const bool mayClash = index.anyShared();
    std::vector<Position> providers;
    for (Position a = 0; a < at_.size(); ++a) {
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
        const Orto::Tokenizer& required = node.requires_;
        if (required.empty())
            continue;
        // The pair scan would stop at the first other-named node sharing a provision.
        Position clash = None;
        if (mayClash)
            for (const std::string& feature : node.provides_)
                clash = std::min(clash, index.firstProviderNotNamed(feature, nameOf(a)));
        bool unresolved = false;
        if (required.size() == 1) {
            const Position provider = index.firstProviderNotNamed(*required.begin(), nameOf(a));
            unresolved = provider == None;
            if (provider < clash)
                edges.push_back({provider, a});
        } else {
            providers.clear();
            for (const std::string& feature : required) {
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
        }
        if (clash != None) {
            describeClash(a, clash, failure);
            return;
        }
        if (unresolved) {
            describeMissing(index, a, failure);
            return;
        }
    }
}

void PluginGraph::Sort::describeClash(Position a, Position b, PluginGraphFailure& failure) const {
    const PluginGraphNode& node = nodeAt(a);
    failure.kind = PluginGraphFailure::Kind::Clash;
    failure.plugin = node.name_;
    failure.other = nodeAt(b).name_;
    const Orto::Tokenizer& theirs = nodeAt(b).provides_;
    std::set_intersection(node.provides_.begin(), node.provides_.end(), theirs.begin(),
                          theirs.end(), std::back_inserter(failure.features));
    failure.required.assign(node.requires_.begin(), node.requires_.end());
}

void PluginGraph::Sort::describeMissing(const FeatureIndex& index, Position a,
                                        PluginGraphFailure& failure) const {
    const PluginGraphNode& node = nodeAt(a);
    failure.kind = PluginGraphFailure::Kind::Missing;
    failure.plugin = node.name_;
    failure.features = unresolvedOf(index, a);
    std::set_intersection(failure.features.begin(), failure.features.end(), node.provides_.begin(),
                          node.provides_.end(), std::back_inserter(failure.ownProvided));
    // Only for the explanation; the sort itself stops here.
    for (Position later = a + 1; later < at_.size(); ++later) {
        prefetchAhead(later);
        std::vector<std::string> features = unresolvedOf(index, later);
        if (!features.empty())
            failure.alsoMissing.push_back({nodeAt(later).name_, std::move(features)});
    }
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
    // Without edges old or new, every node is ready from the start; phase 2 needs nothing.
    if (edges.empty() && !earlierEdges_)
        return;
    const std::size_t count = at_.size();
    // Taken only now, so that it does not add to the index's peak.
    if (earlierEdges_) {
        pending_.resize(count);
        for (Position p = 0; p < count; ++p)
            pending_[p] = nodeAt(p).pendingCount_;
    } else {
        pending_.assign(count, 0);
    }
    // Counted one place further on, so that filling through a cursor per provider (which ends
    // at the next provider's start) leaves each provider's start in place.
    dependentsStart_.assign(count + 2, 0);
    for (const Edge& edge : edges)
        ++dependentsStart_[edge.provider + 2];
    for (std::size_t p = 2; p < count + 2; ++p)
        dependentsStart_[p] += dependentsStart_[p - 1];
    dependents_.resize(edges.size());

    // Both lists are filled node by node, in order, each growing once, to its final size. The
    // edges go before the dependents' lists are filled, so that they never coexist with the
    // whole of the new storage.
    for (std::size_t i = 0; i < edges.size();) {
        if (i + Ahead < edges.size())
            __builtin_prefetch(&nodeAt(edges[i + Ahead].dependent));
        const Position p = edges[i].dependent;
        std::size_t end = i + 1;
        while (end < edges.size() && edges[end].dependent == p)
            ++end;
        PluginGraphNode& node = nodeAt(p);
        appendRefs(node.nodesBeforeMe_, end - i,
                   [&](std::size_t k) { return &nodeAt(edges[i + k].provider); });
        node.pendingCount_ += static_cast<std::int32_t>(end - i);
        pending_[p] += static_cast<std::int32_t>(end - i);
        // Filled through a cursor per provider that ends at the next provider's start.
        for (; i < end; ++i)
            dependents_[dependentsStart_[edges[i].provider + 1]++] = p;
    }
    std::vector<Edge>().swap(edges);
    for (Position p = 0; p < count; ++p) {
        if (p + Ahead < count)
            __builtin_prefetch(&nodeAt(p + Ahead));
        const Position first = dependentsStart_[p];
        const Position last = dependentsStart_[p + 1];
        if (first != last)
            appendRefs(nodeAt(p).nodesAfterMe_, last - first,
                       [&](std::size_t k) { return &nodeAt(dependents_[first + k]); });
    }
}

// Appends refAt(0) up to refAt(count - 1) to `list`, growing it at most once; a single
// reference in an empty list is kept in place, as push_back keeps it.
template <typename RefAt>
void PluginGraph::Sort::appendRefs(PluginGraphNode::Neighbours& list, std::size_t count,
                                   RefAt refAt) {
    using Neighbours = PluginGraphNode::Neighbours;
    Neighbours::Block* block;
    if (list.ref_ == nullptr && count == 1) {
        list.ref_ = refAt(0);
        return;
    }
    if (list.ref_ == nullptr) {
        // As reserve would make it, without the call.
        if (count >= Neighbours::MaxRoom)
            throw std::bad_alloc();
        const auto room = static_cast<std::uint32_t>(count);
        block = new (::operator new(Neighbours::bytesFor(count))) Neighbours::Block{0, room};
        list.ref_ = reinterpret_cast<PluginGraphNode*>(reinterpret_cast<std::uintptr_t>(block) |
                                                       Neighbours::BlockTag);
    } else {
        list.reserve(list.size() + count);
        block = list.block();
    }
    PluginGraphNode** refs = reinterpret_cast<PluginGraphNode**>(block + 1) + block->size;
    for (std::size_t k = 0; k < count; ++k)
        refs[k] = refAt(k);
    block->size += static_cast<std::uint32_t>(count);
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
    if (pending_.empty()) {
        // No edges: every node is ready at once, so the output is registration order, where
        // each name's first node drops the others.
        for (Position p = 0; p < count; ++p) {
            if (nameOf(p) == p)
                nodeAt(p).appended_ = true;
            else
                dropped_.splice(dropped_.end(), nodes_, at_[p]);
        }
        return true;
    }
    if (!earlierDependents_.empty()) {
        byAddress_.reserve(count);
        for (Position p = 0; p < count; ++p)
            byAddress_.emplace(&nodeAt(p), p);
    }
    where_.assign(count, Where::Nodes);
    // Kept in locals, so that they stay in registers across the list's out-of-line splices.
    std::int32_t* const pending = pending_.data();
    Where* const where = where_.data();
    const Position* const start = dependentsStart_.data();
    const Position* const dependents = dependents_.data();
    NodeList::iterator boundary = nodes_.begin();
    bool droppedAny = false;
    // Appended nodes take their count (0) as they go; the others get theirs back however the
    // loop ends, memory exhaustion included, and the output leaves nodes_ unless complete.
    struct WriteBack {
        Sort& sort;
        const NodeList::iterator& boundary;
        const bool& droppedAny;
        bool complete = false;
        ~WriteBack() {
            if (complete && !droppedAny)
                return;
            for (Position p = 0; p < sort.pending_.size(); ++p)
                if (sort.where_[p] != Where::Output)
                    sort.nodeAt(p).pendingCount_ = sort.pending_[p];
            if (!complete)
                sort.output_.splice(sort.output_.end(), sort.nodes_, sort.nodes_.begin(), boundary);
        }
    } writeBack{*this, boundary, droppedAny};

    Plugin::Impl::PositionSet ready(count);
    for (Position p = 0; p < count; ++p)
        if (pending[p] == 0)
            ready.add(p);
    auto release = [&](Position dependent) {
        if (--pending[dependent] == 0 && where[dependent] == Where::Nodes)
            ready.add(dependent);
    };
    const bool prefetch = prefetching();
    for (Position p; (p = ready.takeSmallest()) != count;) {
        if (where[p] != Where::Nodes)
            continue;
        // Registration order is often close to the output's.
        if (prefetch && p + Ahead < count)
            __builtin_prefetch(&nodeAt(p + Ahead));
        PluginGraphNode& node = nodeAt(p);
        node.pendingCount_ = pending[p];
        where[p] = Where::Output;
        appendNode(
            nodes_, dropped_, at_[p],
            [&](NodeList::iterator at) {
                if (at == boundary)
                    ++boundary;
                else
                    nodes_.splice(boundary, nodes_, at);
            },
            [&] {
                if (!earlierDependents_.empty())
                    releaseEarlier(p, release);
                for (Position i = start[p]; i < start[p + 1]; ++i)
                    release(dependents[i]);
            },
            [&](auto drop) {
                if (nextOfName_.empty())
                    return;
                for (Position other = nameOf_[p]; other != None; other = nextOfName_[other]) {
                    if (where[other] == Where::Nodes) {
                        where[other] = Where::Dropped;
                        droppedAny = true;
                        drop(at_[other]);
                    }
                }
            },
            [&](NodeList::iterator other) {
                if (other == boundary)
                    ++boundary;
            });
        if (boundary == nodes_.end()) {
            writeBack.complete = true;
            return true;
        }
    }
    return false;
}

// The dependents that earlier sorts gave node p, followed by address.
template <typename Release> void PluginGraph::Sort::releaseEarlier(Position p, Release& release) {
    const PluginGraphNode& node = nodeAt(p);
    for (std::uint32_t k = 0; k < earlierDependents_[p]; ++k) {
        PluginGraphNode* dependent = node.nodesAfterMe_[k];
        const Position at = positionOf(dependent);
        if (at != None)
            release(at);
        else
            --dependent->pendingCount_; // dropped by an earlier sort
    }
}

void PluginGraph::Sort::finish() {
    nodes_.splice(nodes_.begin(), output_);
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
    sort.finish();
    sorted_ = true;
}

void PluginGraph::appendToOutput(PluginGraphNode* node) {
    auto at = std::find_if(nodes_.begin(), nodes_.end(),
                           [node](const PluginGraphNode& candidate) { return &candidate == node; });
    PLUGIN_ASSERT(at != nodes_.end(), "void PluginGraph::appendToOutput(PluginGraphNode*)");
    appendNode(
        nodes_, dropped_, at,
        [this](NodeList::iterator at) { output_.splice(output_.end(), nodes_, at); },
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
        },
        [](NodeList::iterator) {});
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
