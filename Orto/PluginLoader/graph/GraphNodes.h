// What the loader and the recorder ask of a graph beyond its public operations: how many nodes
// it holds, its first nodes in order, what a failed sort left, and starting it again. The
// graph's own folder alone reads its lists; the rooms above ask through these.
#pragma once

#include <Orto/PluginLoader/PluginGraph.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// The nodes the graph holds: every registered one before a sort, the order after a successful
/// one, the nodes never appended after a failed one.
inline std::size_t nodeCount(const PluginGraph& graph) {
    return graph.nodes_.size();
}

/// Calls `visit` with each of the first `count` nodes the graph holds, in its order: after a
/// successful sort, the first `count` of the sorted order.
template <typename Visit>
void forEachFirstNode(const PluginGraph& graph, std::size_t count, Visit&& visit) {
    std::size_t i = 0;
    for (auto node = graph.nodes_.begin(); node != graph.nodes_.end() && i < count; ++node, ++i)
        visit(*node);
}

/// The names of the nodes past the first `from`, in order: before a sort, the plugins
/// registered since the graph held `from` nodes.
inline std::vector<std::string> namesAfter(const PluginGraph& graph, std::size_t from) {
    std::vector<std::string> names;
    const std::size_t count = graph.nodes_.size();
    if (count <= from)
        return names;
    names.reserve(count - from);
    auto node = graph.nodes_.end();
    for (std::size_t n = count - from; n > 0; --n)
        --node;
    for (; node != graph.nodes_.end(); ++node)
        names.push_back(node->name_);
    return names;
}

/// After a failed sort, calls `visit` with every node it left: those it appended before the
/// failure first, then those it never appended, each in the graph's order.
template <typename Visit> void forEachNodeLeft(const PluginGraph& graph, Visit&& visit) {
    for (const PluginGraphNode& node : graph.output_)
        visit(node);
    for (const PluginGraphNode& node : graph.nodes_)
        visit(node);
}

/// Empties the graph and marks it unsorted, so that its plugins can be registered again. The
/// account of an earlier failure stays until the next sort; after a cyclic one, call failure()
/// before this, as its edges are worked out from the nodes.
inline void clearGraph(PluginGraph& graph) {
    graph.nodes_.clear();
    graph.output_.clear();
    graph.sorted_ = false;
}

} // namespace Impl
} // namespace Plugin
