// The straightforward topological sort, written step by step from the graph's description.
#include "support/ReferenceSort.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <list>

namespace {

bool shareAFeature(const Orto::Tokenizer& a, const Orto::Tokenizer& b) {
    auto ia = a.begin();
    auto ib = b.begin();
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

// Gives each node with requirements an edge from the first other-named provider of each
// feature, checking for shared provisions and unresolved requirements on the way.
void buildEdgesAndCheck(std::list<PluginGraphNode>& nodes) {
    for (PluginGraphNode& a : nodes) {
        if (a.requires_.empty())
            continue;
        Orto::Tokenizer unresolved = a.requires_;
        for (PluginGraphNode& b : nodes) {
            if (b.name_ == a.name_)
                continue;
            if (shareAFeature(a.provides_, b.provides_))
                throw Plugin::Exception(a.name_ + " and " + b.name_ + " provide same features?");
            bool providesSome = false;
            for (const std::string& feature : b.provides_)
                providesSome = unresolved.erase(feature) > 0 || providesSome;
            if (providesSome) {
                a.nodesBeforeMe_.push_back(&b);
                b.nodesAfterMe_.push_back(&a);
                ++a.pendingCount_;
            }
        }
        if (!unresolved.empty())
            throw Plugin::Exception(a.name_ + " requires \"" + unresolved.string() +
                                    "\" - not provided by any known plugin");
    }
}

} // namespace

void referenceTopoSort(PluginGraph& graph) {
    if (graph.sorted_)
        return;
    if (graph.nodes_.empty()) {
        graph.nodes_.swap(graph.output_);
        graph.sorted_ = true;
        return;
    }

    buildEdgesAndCheck(graph.nodes_);

    // Always the earliest-registered ready node, rescanning from the front.
    for (;;) {
        auto ready =
            std::find_if(graph.nodes_.begin(), graph.nodes_.end(),
                         [](const PluginGraphNode& node) { return node.pendingCount_ == 0; });
        if (ready == graph.nodes_.end())
            throw Plugin::Exception("Plugins have cyclic requirements");
        graph.appendToOutput(&*ready);
        if (graph.nodes_.empty()) {
            graph.nodes_.swap(graph.output_);
            graph.sorted_ = true;
            return;
        }
    }
}
