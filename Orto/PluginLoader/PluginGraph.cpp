// The plugin graph: registration, the topological sort and the graph dump.
#include <Orto/PluginLoader/Assert.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>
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
std::uint32_t hashOf(const PluginGraphNode* node) {
    return mixed(std::hash<const PluginGraphNode*>()(node));
}

// Open addressing with linear probing at a load of at most two thirds.
std::size_t slotCountFor(std::size_t keys) {
    return keys + keys / 2 + 1;
}
std::size_t firstSlot(std::uint32_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots) >> 32);
}
std::size_t nextSlot(std::size_t slot, std::size_t slots) {
    return slot + 1 == slots ? 0 : slot + 1;
}

// One sort over the nodes_ list as it stands, naming nodes by their position in it
// (registration order). It gives the same edges, order, first error and final state as
// examining every ordered pair of nodes and rescanning from the front after each append, at
// O((N + E) log N).
class Sort {
public:
    Sort(NodeList& nodes, NodeList& output, NodeList& dropped);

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

    NodeList& nodes_;
    NodeList& output_;
    NodeList& dropped_;
    std::vector<NodeList::iterator> at_;
    // The position of the first node of each node's name: equal names, equal entries.
    std::vector<Position> nameOf_;
    // Same-named nodes chained in registration order; empty when every name is unique.
    std::vector<Position> nextOfName_;
    // Length of each nodesAfterMe_ before this sort; empty when all were empty. Entries of
    // earlier sorts are followed by address, this sort's through dependents_.
    std::vector<std::uint32_t> earlierDependents_;
    // This sort's dependents of node p, as positions, in the order of its nodesAfterMe_:
    // dependents_[dependentsStart_[p]] up to dependents_[dependentsStart_[p + 1]].
    std::vector<Position> dependentsStart_;
    std::vector<Position> dependents_;
    // Phase 2 counts pending providers here and writes the counts back to the nodes at the end.
    std::vector<std::int32_t> pending_;
    std::vector<Where> where_;
    std::vector<Position> ready_; // min-heap
    // Positions by node address, in open addressing; only when earlier sorts left entries.
    std::vector<Position> byAddress_;
};

// Each provided feature's first provider and its first provider of another name than that
// one: for any asker, the first provider not named like the asker is one of the two.
class FeatureIndex {
public:
    FeatureIndex(std::size_t features, const std::vector<NodeList::iterator>& at,
                 const std::vector<Position>& nameOf)
        : slots_(slotCountFor(features), Slot{0, None, None, 0}), at_(at), nameOf_(nameOf) {}

    void add(Position provider, std::uint32_t word) {
        const std::string& feature = at_[provider]->provides_.begin()[word];
        Slot& slot = find(feature);
        if (slot.first == None)
            slot = Slot{hashOf(feature), provider, None, word};
        else if (slot.firstOfOtherName == None && nameOf_[slot.first] != nameOf_[provider])
            slot.firstOfOtherName = provider;
    }

    /// The first provider of `feature` whose name is not the one identified by `name`, or None.
    Position firstProviderNotNamed(const std::string& feature, Position name) const {
        const Slot& slot = const_cast<FeatureIndex*>(this)->find(feature);
        if (slot.first == None)
            return None;
        return nameOf_[slot.first] != name ? slot.first : slot.firstOfOtherName;
    }

private:
    // The key is the first provider's word number `word`, read back only when tags match.
    struct Slot {
        std::uint32_t hash;
        Position first;
        Position firstOfOtherName;
        std::uint32_t word;
    };

    Slot& find(const std::string& feature) {
        const std::uint32_t hash = hashOf(feature);
        std::size_t i = firstSlot(hash, slots_.size());
        for (;; i = nextSlot(i, slots_.size())) {
            Slot& slot = slots_[i];
            if (slot.first == None ||
                (slot.hash == hash && at_[slot.first]->provides_.begin()[slot.word] == feature))
                return slot;
        }
    }

    std::vector<Slot> slots_;
    const std::vector<NodeList::iterator>& at_;
    const std::vector<Position>& nameOf_;
};

Sort::Sort(NodeList& nodes, NodeList& output, NodeList& dropped)
    : nodes_(nodes), output_(output), dropped_(dropped) {
    if (nodes.size() >= None)
        throw std::length_error("PluginGraph: too many nodes");
    at_.reserve(nodes.size());
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (!it->nodesAfterMe_.empty() && earlierDependents_.empty())
            earlierDependents_.resize(nodes.size());
        if (!earlierDependents_.empty())
            earlierDependents_[at_.size()] = static_cast<std::uint32_t>(it->nodesAfterMe_.size());
        at_.push_back(it);
    }
}

void Sort::identifyNames() {
    struct Slot {
        std::uint32_t hash;
        Position first;
    };
    std::vector<Slot> slots(slotCountFor(at_.size()), Slot{0, None});
    std::vector<Position> lastOfName;
    nameOf_.resize(at_.size());
    for (Position p = 0; p < at_.size(); ++p) {
        const std::string& name = nodeAt(p).name_;
        const std::uint32_t hash = hashOf(name);
        std::size_t i = firstSlot(hash, slots.size());
        while (slots[i].first != None &&
               (slots[i].hash != hash || nodeAt(slots[i].first).name_ != name))
            i = nextSlot(i, slots.size());
        if (slots[i].first == None) {
            slots[i] = Slot{hash, p};
            nameOf_[p] = p;
            continue;
        }
        if (nextOfName_.empty()) {
            nextOfName_.assign(at_.size(), None);
            lastOfName.resize(at_.size());
            for (Position q = 0; q < at_.size(); ++q)
                lastOfName[q] = q;
        }
        const Position first = slots[i].first;
        nameOf_[p] = first;
        nextOfName_[lastOfName[first]] = p;
        lastOfName[first] = p;
    }
}

void Sort::buildEdgesAndCheck() {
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
        FeatureIndex index(features, at_, nameOf_);
        for (Position p = 0; p < at_.size(); ++p) {
            const std::uint32_t words = static_cast<std::uint32_t>(nodeAt(p).provides_.size());
            for (std::uint32_t word = 0; word < words; ++word)
                index.add(p, word);
        }

        std::vector<Position> providers;
        for (Position a = 0; a < at_.size() && error.empty(); ++a) {
            const PluginGraphNode& node = nodeAt(a);
            if (node.requires_.empty())
                continue;
            // The pair scan would stop at the first other-named node sharing a provision.
            Position clash = None;
            for (const std::string& feature : node.provides_)
                clash = std::min(clash, index.firstProviderNotNamed(feature, nameOf_[a]));
            providers.clear();
            std::string unresolved;
            for (const std::string& feature : node.requires_) {
                const Position provider = index.firstProviderNotNamed(feature, nameOf_[a]);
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
    if (nextOfName_.empty())
        std::vector<Position>().swap(nameOf_); // names matter no more
    addEdges(edges);
    if (!error.empty())
        throw Plugin::Exception(error);
}

// The edges come grouped by dependent in registration order, providers ascending within a
// group: the order in which the pair scan appends them to both lists. Consumes `edges`.
void Sort::addEdges(std::vector<Edge>& edges) {
    const std::size_t count = at_.size();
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

    // Both lists are filled node by node, so that each node is visited once and in order.
    for (std::size_t i = 0; i < edges.size();) {
        PluginGraphNode& dependent = nodeAt(edges[i].dependent);
        std::size_t end = i;
        while (end < edges.size() && edges[end].dependent == edges[i].dependent)
            ++end;
        dependent.nodesBeforeMe_.reserve(dependent.nodesBeforeMe_.size() + (end - i));
        dependent.pendingCount_ += static_cast<std::int32_t>(end - i);
        for (; i < end; ++i)
            dependent.nodesBeforeMe_.push_back(&nodeAt(edges[i].provider));
    }
    std::vector<Edge>().swap(edges);
    for (Position p = 0; p < count; ++p) {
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

Position Sort::positionOf(const PluginGraphNode* node) const {
    std::size_t i = firstSlot(hashOf(node), byAddress_.size());
    for (; byAddress_[i] != None; i = nextSlot(i, byAddress_.size()))
        if (&nodeAt(byAddress_[i]) == node)
            return byAddress_[i];
    return None;
}

bool Sort::appendReadyNodes() {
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
    pending_.resize(count);
    // Reserved in full so that the loop below cannot fail half-way.
    ready_.reserve(count);
    for (Position p = 0; p < count; ++p) {
        pending_[p] = nodeAt(p).pendingCount_;
        if (pending_[p] == 0)
            ready_.push_back(p); // ascending, hence already a heap
    }

    bool done = false;
    while (!ready_.empty() && !done) {
        std::pop_heap(ready_.begin(), ready_.end(), std::greater<Position>());
        const Position p = ready_.back();
        ready_.pop_back();
        if (where_[p] != Where::Nodes)
            continue;
        append(p);
        done = nodes_.empty();
    }
    for (Position p = 0; p < count; ++p)
        nodeAt(p).pendingCount_ = pending_[p];
    return done;
}

void Sort::append(Position p) {
    PluginGraphNode& node = nodeAt(p);
    node.appended_ = true;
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

} // namespace

void PluginGraph::topoSort() {
    if (sorted_)
        return;
    if (nodes_.empty()) {
        nodes_.swap(output_);
        sorted_ = true;
        return;
    }

    Sort sort(nodes_, output_, dropped_);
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
