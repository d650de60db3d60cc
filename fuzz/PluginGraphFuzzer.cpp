// Fuzzes the plugin graph: the bytes become a plugin set, one "name|provides|requires" per
// line, and topoSort must leave exactly what the straightforward reference sort leaves: the
// same order or first error, edges, counts, dumps, and the same again on a second attempt; and
// failure() must give what the reference works out, its message being the text thrown.
#include "FuzzSupport.h"
#include "PluginGraphFailureText.h"
#include "support/ReferenceSort.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The sorts are quadratic; more nodes add time, not paths.
const std::size_t MaxPlugins = 64;

struct Registration {
    std::string name;
    std::string provides;
    std::string requires_;
};

std::vector<Registration> pluginSet(const char* data, std::size_t size) {
    std::vector<Registration> plugins;
    std::string line;
    std::istringstream lines(std::string(data, size));
    while (plugins.size() < MaxPlugins && std::getline(lines, line)) {
        Registration plugin;
        const std::string::size_type first = line.find('|');
        plugin.name = line.substr(0, first);
        if (first != std::string::npos) {
            const std::string::size_type second = line.find('|', first + 1);
            if (second == std::string::npos) {
                plugin.provides = line.substr(first + 1);
            } else {
                plugin.provides = line.substr(first + 1, second - first - 1);
                plugin.requires_ = line.substr(second + 1);
            }
        }
        plugins.push_back(plugin);
    }
    return plugins;
}

// One node as text: its fields and its neighbours by name.
std::string describe(const PluginGraphNode& node) {
    std::string text = node.name_ + "|" + node.provides_.string() + "|" + node.requires_.string() +
                       "|" + (node.appended_ ? "appended" : "pending") + "|" +
                       std::to_string(node.pendingCount_) + "|before:";
    for (const PluginGraphNode* before : node.nodesBeforeMe_)
        text += " " + before->name_;
    text += "|after:";
    for (const PluginGraphNode* after : node.nodesAfterMe_)
        text += " " + after->name_;
    return text;
}

std::string describe(const std::list<PluginGraphNode>& nodes) {
    std::string text;
    for (const PluginGraphNode& node : nodes)
        text += describe(node) + "\n";
    return text;
}

PluginGraphFailure referenceFailure;

// The outcome of one sort: the error text, or empty, the account of it, and the graph it
// leaves.
std::string sortAndDescribe(PluginGraph& graph, void (*sort)(PluginGraph&),
                            const PluginGraphFailure& (*failureOf)(const PluginGraph&)) {
    std::string outcome;
    std::string error;
    try {
        sort(graph);
        outcome = "sorted";
    } catch (const Plugin::Exception& e) {
        error = e.what();
        outcome = "error: " + error;
    }
    const PluginGraphFailure& failure = failureOf(graph);
    // what() is read up to a NUL, which a name may hold.
    FUZZ_CHECK(failure.message().c_str() == error);
    FUZZ_CHECK(failure.kind == kindOf(failure.message()));
    outcome += "\n" + failureText(failure);
    std::ostringstream dump;
    dump << graph;
    return outcome + "\nsorted_ " + (graph.sorted_ ? "true" : "false") + "\nnodes_\n" +
           describe(graph.nodes_) + "output_\n" + describe(graph.output_) + "dump\n" + dump.str();
}

void fastSort(PluginGraph& graph) {
    graph.topoSort();
}

void referenceSort(PluginGraph& graph) {
    referenceTopoSort(graph, referenceFailure);
}

const PluginGraphFailure& fastFailure(const PluginGraph& graph) {
    return graph.failure();
}

const PluginGraphFailure& referenceFailureOf(const PluginGraph&) {
    return referenceFailure;
}

// In a sorted graph every node comes after its providers.
void checkOrder(PluginGraph& graph) {
    std::vector<const PluginGraphNode*> seen;
    for (PluginGraph::iterator it = graph.begin(); it != graph.end(); ++it) {
        for (const PluginGraphNode* before : it->nodesBeforeMe_) {
            bool found = false;
            for (const PluginGraphNode* earlier : seen)
                found = found || earlier == before;
            FUZZ_CHECK(found);
        }
        seen.push_back(&*it);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Registration> plugins = pluginSet(reinterpret_cast<const char*>(data), size);
    PluginGraph fast;
    PluginGraph reference;
    for (const Registration& plugin : plugins) {
        fast.newPlugin(plugin.name, plugin.provides, plugin.requires_);
        reference.newPlugin(plugin.name, plugin.provides, plugin.requires_);
    }

    // A failed sort may be tried again and runs over what it left; a sorted graph stays as is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string fastOutcome = sortAndDescribe(fast, fastSort, fastFailure);
        const std::string referenceOutcome =
            sortAndDescribe(reference, referenceSort, referenceFailureOf);
        if (fastOutcome != referenceOutcome) {
            std::fprintf(stderr, "attempt %d\ntopoSort:\n%s\nreference:\n%s\n", attempt + 1,
                         fastOutcome.c_str(), referenceOutcome.c_str());
            FUZZ_CHECK(fastOutcome == referenceOutcome);
        }
        if (fast.sorted_)
            checkOrder(fast);
    }
    return 0;
}
