// The plugin graph: registration, the topological sort and the graph dump.
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/Assert.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <iterator>

PluginGraph::PluginGraph() : sorted_(false) {}

PluginGraph::~PluginGraph() = default;

void PluginGraph::newPlugin(const std::string& name, const std::string& provides,
                            const std::string& requires_) {
    nodes_.emplace_back(name, provides, requires_);
}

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

// Phase 1: give each node with requirements an edge from the first other-named provider of
// each feature, checking for shared provisions and unresolved requirements on the way.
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

void PluginGraph::topoSort() {
    if (sorted_)
        return;
    if (nodes_.empty()) {
        nodes_.swap(output_);
        sorted_ = true;
        return;
    }

    buildEdgesAndCheck(nodes_);

    // Phase 2: always take the earliest-registered ready node, rescanning from the front.
    for (;;) {
        auto ready = std::find_if(nodes_.begin(), nodes_.end(), [](const PluginGraphNode& node) {
            return node.pendingCount_ == 0;
        });
        if (ready == nodes_.end())
            throw Plugin::Exception("Plugins have cyclic requirements");
        appendToOutput(&*ready);
        if (nodes_.empty()) {
            nodes_.swap(output_);
            sorted_ = true;
            return;
        }
    }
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

PluginGraph::iterator PluginGraph::begin() { return nodes_.begin(); }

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
