// The plugin graph: registration, the topological sort and the graph dump.
#include <Orto/PluginLoader/Assert.h>
#include <Orto/PluginLoader/Exception.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

PluginGraph::PluginGraph() : sorted_(false) {}

PluginGraph::~PluginGraph() {
    // The nodes go first: their edge lists may sit in edgeStorage_.
    nodes_.clear();
    output_.clear();
    dropped_.clear();
}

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
std::uint32_t hashOf(const PluginGraphNode* node) {
    return mixed(std::hash<const PluginGraphNode*>()(node));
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
    void prefetchAhead(Position p) const {
        if (p + 2 * Ahead < at_.size())
            __builtin_prefetch(&nodeAt(p + 2 * Ahead));
        if (p + Ahead < at_.size()) {
            const PluginGraphNode& ahead = nodeAt(p + Ahead);
            __builtin_prefetch(ahead.provides_.begin());
            __builtin_prefetch(ahead.requires_.begin());
        }
    }
    void identifyNames();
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
    // Positions by node address, in open addressing; only when earlier sorts left entries.
    std::vector<Position> byAddress_;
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

void PluginGraph::Sort::identifyNames() {
    struct Slot {
        std::uint32_t hash;
        Position first;
    };
    std::vector<Slot> slots(slotCountFor(at_.size()), Slot{0, None});
    std::vector<Position> lastOfName;
    for (Position p = 0; p < at_.size(); ++p) {
        if (p + 2 * Ahead < at_.size())
            __builtin_prefetch(&nodeAt(p + 2 * Ahead));
        if (p + Ahead < at_.size())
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
    std::string error;
    {
        FeatureIndex index(features, nameOf_);
        for (Position p = 0; p < at_.size(); ++p) {
            prefetchAhead(p);
            if (p + Ahead < at_.size())
                for (const std::string& feature : nodeAt(p + Ahead).provides_)
                    index.prefetch(feature);
            for (const std::string& feature : nodeAt(p).provides_)
                index.add(feature, p);
        }

        const bool mayClash = index.anyShared();
        std::vector<Position> providers;
        for (Position a = 0; a < at_.size() && error.empty(); ++a) {
            prefetchAhead(a);
            if (a + Ahead < at_.size()) {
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
            std::string unresolved;
            for (const std::string& feature : node.requires_) {
                const Position provider = index.firstProviderNotNamed(feature, nameOf(a));
                if (provider == None)
                    unresolved += feature + ' ';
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
            if (clash != None)
                error = node.name_ + " and " + nodeAt(clash).name_ + " provide same features?";
            else if (!unresolved.empty())
                error = node.name_ + " requires \"" + unresolved +
                        "\" - not provided by any known plugin";
        }
    }
    addEdges(edges);
    if (!error.empty())
        throw Plugin::Exception(error);
}

// The edges come grouped by dependent in registration order, providers ascending within a
// group: the order in which the pair scan appends them to both lists. Every list that gains
// entries moves, earlier entries first, into one block that the graph keeps. Consumes `edges`.
void PluginGraph::Sort::addEdges(std::vector<Edge>& edges) {
    using Neighbours = PluginGraphNode::Neighbours;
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

    std::size_t bytes = 0;
    for (std::size_t i = 0, end = 0; i < edges.size(); i = end) {
        while (end < edges.size() && edges[end].dependent == edges[i].dependent)
            ++end;
        const std::size_t earlier =
            earlierEdges_ ? nodeAt(edges[i].dependent).nodesBeforeMe_.size() : 0;
        bytes += Neighbours::bytesFor(earlier + (end - i));
    }
    for (Position p = 0; p < count; ++p)
        if (const Position added = dependentsStart_[p + 1])
            bytes += Neighbours::bytesFor(
                earlierDependents_.empty() ? added : earlierDependents_[p] + added);
    if (bytes == 0)
        return;
    graph_.edgeStorage_.emplace_back(new std::uint64_t[(bytes + 7) / 8]);
    char* storage = reinterpret_cast<char*>(graph_.edgeStorage_.back().get());
    auto lend = [&storage](Neighbours& list, std::size_t added) {
        const std::size_t room = list.size() + added;
        list.lend(storage, static_cast<std::uint32_t>(room));
        storage += Neighbours::bytesFor(room);
    };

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
        lend(node.nodesBeforeMe_, end - i);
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
        lend(after, last - first);
        for (Position i = first; i < last; ++i)
            after.push_back(&nodeAt(dependents_[i]));
    }
}

Position PluginGraph::Sort::positionOf(const PluginGraphNode* node) const {
    std::size_t i = firstSlot(hashOf(node), byAddress_.size());
    for (; byAddress_[i] != None; i = nextSlot(i, byAddress_.size()))
        if (&nodeAt(byAddress_[i]) == node)
            return byAddress_[i];
    return None;
}

bool PluginGraph::Sort::appendReadyNodes() {
    const Position count = static_cast<Position>(at_.size());
    if (!earlierDependents_.empty()) {
        byAddress_.assign(slotCountFor(count), None);
        for (Position p = 0; p < count; ++p) {
            std::size_t i = firstSlot(hashOf(&nodeAt(p)), byAddress_.size());
            while (byAddress_[i] != None)
                i = nextSlot(i, byAddress_.size());
            byAddress_[i] = p;
        }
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
    node.appended_ = true;
    node.pendingCount_ = pending_[p];
    output_.splice(output_.end(), nodes_, at_[p]);
    where_[p] = Where::Output;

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

    if (!nextOfName_.empty()) {
        for (Position other = nameOf_[p]; other != None; other = nextOfName_[other]) {
            if (where_[other] == Where::Nodes) {
                dropped_.splice(dropped_.end(), nodes_, at_[other]);
                where_[other] = Where::Dropped;
            }
        }
    }
}

void PluginGraph::topoSort() {
    if (sorted_)
        return;
    if (nodes_.empty()) {
        nodes_.swap(output_);
        sorted_ = true;
        return;
    }

    Sort sort(*this);
    sort.buildEdgesAndCheck();
    if (!sort.appendReadyNodes())
        throw Plugin::Exception("Plugins have cyclic requirements");
    nodes_.swap(output_);
    sorted_ = true;
}

void PluginGraph::appendToOutput(PluginGraphNode* node) {
    auto at = std::find_if(nodes_.begin(), nodes_.end(),
                           [node](const PluginGraphNode& candidate) { return &candidate == node; });
    PLUGIN_ASSERT(at != nodes_.end(), "void PluginGraph::appendToOutput(PluginGraphNode*)");

    node->appended_ = true;
    output_.splice(output_.end(), nodes_, at);
    for (PluginGraphNode* dependent : node->nodesAfterMe_)
        --dependent->pendingCount_;

    for (auto it = nodes_.begin(); it != nodes_.end();) {
        auto next = std::next(it);
        if (it->name_ == node->name_)
            dropped_.splice(dropped_.end(), nodes_, it);
        it = next;
    }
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
