// Helpers for the graph tests: registering plugin sets and rendering node lists and edges.
#pragma once

#include <Orto/PluginLoader/PluginGraph.h>

#include <list>
#include <string>
#include <vector>

/// One registration: name, provided-features text, required-features text.
struct Registration {
    std::string name;
    std::string provides;
    std::string requires_;
};

/// Registers each plugin with newPlugin, in order.
inline void registerAll(PluginGraph& graph, const std::vector<Registration>& plugins) {
    for (const Registration& plugin : plugins)
        graph.newPlugin(plugin.name, plugin.provides, plugin.requires_);
}

/// The names of `nodes`, in list order, joined by single spaces.
inline std::string names(const std::list<PluginGraphNode>& nodes) {
    std::string text;
    bool first = true;
    for (const PluginGraphNode& node : nodes) {
        text += (first ? "" : " ") + node.name_;
        first = false;
    }
    return text;
}

/// Each node as "name(before names|after names)", then "#pendingCount" when it is not 0 and
/// "+" when the node is appended; joined by single spaces.
inline std::string edges(const std::list<PluginGraphNode>& nodes) {
    std::string text;
    bool first = true;
    for (const PluginGraphNode& node : nodes) {
        if (!first)
            text += ' ';
        first = false;
        text += node.name_ + '(';
        for (std::size_t i = 0; i < node.nodesBeforeMe_.size(); ++i)
            text += (i ? " " : "") + node.nodesBeforeMe_[i]->name_;
        text += '|';
        for (std::size_t i = 0; i < node.nodesAfterMe_.size(); ++i)
            text += (i ? " " : "") + node.nodesAfterMe_[i]->name_;
        text += ')';
        if (node.pendingCount_ != 0)
            text += '#' + std::to_string(node.pendingCount_);
        if (node.appended_)
            text += '+';
    }
    return text;
}
