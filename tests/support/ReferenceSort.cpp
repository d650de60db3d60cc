// The straightforward topological sort, written step by step from the graph's description.
#include "support/ReferenceSort.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <vector>

namespace {

using Kind = PluginGraphFailure::Kind;

// Sorts a plugin graph in two phases and explains a failure in detail. buildEdgesAndCheck() links
// each node with requirements to its providers and throws on a clash or a missing feature; then
// referenceTopoSort() keeps moving the first node with no pending provider to the output. If nodes
// remain but none is ready, describeCycle() uses the edges recorded in the first phase to tell
// cycle edges from those merely blocked behind one. The failure record is filled before each
// throw, so it can be read after catching.
bool shareAFeature(const Orto::Tokenizer& a, const Orto::Tokenizer& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    // A merge walk, which needs both sets in ascending order: for {a, c} and {b, c} it steps past
    // a, then past b, and meets at c.
    while (ia != a.end() && ib != b.end()) {
        if (*ia < *ib)
            ++ia;
        else if (*ib < *ia)
            ++ib;
        else
            return true;
    }
    return false;
}

std::vector<std::string> common(const Orto::Tokenizer& a, const Orto::Tokenizer& b) {
    std::vector<std::string> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

/// An edge the edge phase built, with the features it took for it.
struct BuiltEdge {
    // Points into the graph's nodes. describeCycle() compares these by address and reads through
    // them only once the node is found among those left.
    const PluginGraphNode* dependent;
    const PluginGraphNode* provider;
    std::vector<std::string> features;
};

/// What `a` still lacks once every other-named node's provisions are taken off.
Orto::Tokenizer unresolvedOf(const PluginGraphNode& a, const std::list<PluginGraphNode>& nodes) {
    Orto::Tokenizer unresolved = a.requires_;
    // Works from the provisions afresh, since edges are not yet built for nodes after the failing
    // one.
    for (const PluginGraphNode& b : nodes)
        if (b.name_ != a.name_)
            for (const std::string& feature : b.provides_)
                unresolved.erase(feature);
    return unresolved;
}

// Gives each node with requirements an edge from the first other-named provider of each
// feature, checking for shared provisions and unresolved requirements on the way.
void buildEdgesAndCheck(std::list<PluginGraphNode>& nodes, PluginGraphFailure& failure,
                        std::vector<BuiltEdge>& built) {
    for (auto at = nodes.begin(); at != nodes.end(); ++at) {
        PluginGraphNode& a = *at;
        // A node without requirements is not examined as `a`, so its provisions are compared only
        // when a node with requirements meets it as `b`.
        if (a.requires_.empty())
            continue;
        Orto::Tokenizer unresolved = a.requires_;
        for (PluginGraphNode& b : nodes) {
            if (b.name_ == a.name_)
                continue;
            // Tested before any feature is taken from `b`, so a clash wins over a missing feature
            // of the same node.
            if (shareAFeature(a.provides_, b.provides_)) {
                failure.kind = Kind::Clash;
                failure.plugin = a.name_;
                failure.other = b.name_;
                failure.features = common(a.provides_, b.provides_);
                failure.required.assign(a.requires_.begin(), a.requires_.end());
                throw Plugin::Exception(a.name_ + " and " + b.name_ + " provide same features?");
            }
            std::vector<std::string> taken;
            for (const std::string& feature : b.provides_)
                if (unresolved.erase(feature) > 0)
                    taken.push_back(feature);
            if (!taken.empty()) {
                a.nodesBeforeMe_.push_back(&b);
                b.nodesAfterMe_.push_back(&a);
                // Counts providers, not features: two features from one provider add 1.
                ++a.pendingCount_;
                std::sort(taken.begin(), taken.end());
                built.push_back({&a, &b, taken});
            }
        }
        if (!unresolved.empty()) {
            failure.kind = Kind::Missing;
            failure.plugin = a.name_;
            failure.features.assign(unresolved.begin(), unresolved.end());
            // The node itself was skipped as a provider, so a feature it both requires and
            // provides can still be unresolved; this singles those out.
            failure.ownProvided = common(unresolved, a.provides_);
            // Starting after the failing node is enough, as earlier ones have passed this same
            // check.
            for (auto later = std::next(at); later != nodes.end(); ++later) {
                if (later->requires_.empty())
                    continue;
                const Orto::Tokenizer lacking = unresolvedOf(*later, nodes);
                if (!lacking.empty())
                    failure.alsoMissing.push_back(
                        {later->name_, std::vector<std::string>(lacking.begin(), lacking.end())});
            }
            throw Plugin::Exception(a.name_ + " requires \"" + unresolved.string() +
                                    "\" - not provided by any known plugin");
        }
    }
}

// The remainder's edges split by whether both ends reach each other.
void describeCycle(const std::list<PluginGraphNode>& nodes, const std::vector<BuiltEdge>& built,
                   PluginGraphFailure& failure) {
    std::vector<const PluginGraphNode*> left;
    for (const PluginGraphNode& node : nodes)
        left.push_back(&node);
    // Gives n, one past the last index, for a node that has already left the list.
    auto vertexOf = [&left](const PluginGraphNode* node) {
        return static_cast<std::size_t>(std::find(left.begin(), left.end(), node) - left.begin());
    };
    const std::size_t n = left.size();
    std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
    for (const BuiltEdge& edge : built)
        if (vertexOf(edge.dependent) < n && vertexOf(edge.provider) < n)
            reaches[vertexOf(edge.dependent)][vertexOf(edge.provider)] = true;
    // Transitive closure after Warshall; the intermediate node `k` must be the outermost loop, or
    // longer paths could be missed.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i)
            if (reaches[i][k])
                for (std::size_t j = 0; j < n; ++j)
                    if (reaches[k][j])
                        reaches[i][j] = true;
    for (const BuiltEdge& edge : built) {
        const std::size_t v = vertexOf(edge.dependent);
        const std::size_t w = vertexOf(edge.provider);
        if (v == n || w == n)
            continue;
        const PluginGraphFailure::Edge out{edge.dependent->name_, edge.provider->name_,
                                           edge.features, v, w};
        // A node that reaches itself lies on a cycle, and its edge belongs there if the provider
        // leads back. With A and B requiring each other and C requiring A, the edges A-B and B-A
        // are cycle edges and C-A is blocked. An edge from one cycle to a node that does not lead
        // back goes in neither list.
        if (reaches[v][v]) {
            if (reaches[w][v])
                failure.cycleEdges.push_back(out);
        } else {
            failure.blockedEdges.push_back(out);
        }
    }
}

} // namespace

void referenceTopoSort(PluginGraph& graph) {
    PluginGraphFailure failure;
    referenceTopoSort(graph, failure);
}

void referenceTopoSort(PluginGraph& graph, PluginGraphFailure& failure) {
    // Cleared even when the graph is already sorted, so no earlier failure shows through.
    failure = PluginGraphFailure();
    if (graph.sorted_)
        return;
    // Must come before the loop, where an empty list has no ready node and would be taken for a
    // cycle.
    if (graph.nodes_.empty()) {
        graph.nodes_.swap(graph.output_);
        graph.sorted_ = true;
        return;
    }

    std::vector<BuiltEdge> built;
    try {
        buildEdgesAndCheck(graph.nodes_, failure, built);
    } catch (const Plugin::Exception&) {
        // No node has moved to the output yet, so this lists the whole graph.
        for (const PluginGraphNode& node : graph.nodes_)
            failure.unsorted.push_back(node.name_);
        throw;
    }

    // Always the earliest-registered ready node, rescanning from the front.
    for (;;) {
        // Searching from the front again matters: a node passed over earlier may have become
        // ready. With A requiring C's feature and B free, the list A, B, C comes out as B, C, A.
        auto ready =
            std::find_if(graph.nodes_.begin(), graph.nodes_.end(),
                         [](const PluginGraphNode& node) { return node.pendingCount_ == 0; });
        if (ready == graph.nodes_.end()) {
            failure.kind = Kind::Cycle;
            for (const PluginGraphNode& node : graph.nodes_)
                failure.unsorted.push_back(node.name_);
            describeCycle(graph.nodes_, built, failure);
            throw Plugin::Exception("Plugins have cyclic requirements");
        }
        graph.appendToOutput(&*ready);
        if (graph.nodes_.empty()) {
            // The finished order is swapped back, so callers find the sorted nodes in `nodes_`.
            graph.nodes_.swap(graph.output_);
            graph.sorted_ = true;
            return;
        }
    }
}
