// PluginGraphNode: one registered plugin in the dependency graph, and its text dump.
#pragma once

#include <Orto/PluginLoader/Export.h>
#include <tokenizer/Tokenizer.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

/// One plugin of a PluginGraph: its name and feature sets, and the edges the sort derives.
/// A copy is member-wise: it has its own name and sets and refers to the same neighbours.
/// The graph owns every node; a node owns none of its neighbours.
class PLUGINLOADER_EXPORT PluginGraphNode {
public:
    PluginGraphNode();
    PluginGraphNode(const std::string& name, const std::string& provides,
                    const std::string& requires_);
    PluginGraphNode(const PluginGraphNode&);
    PluginGraphNode& operator=(const PluginGraphNode&);
    ~PluginGraphNode();

    /// Nodes are equal exactly when their names are.
    bool operator==(const PluginGraphNode& other) const;

    std::string name_;
    Orto::Tokenizer provides_;
    Orto::Tokenizer requires_;
    /// Providers that must be initialised first, in the order the sort found them.
    std::vector<PluginGraphNode*> nodesBeforeMe_;
    /// Dependents that must be initialised later, in the order the sort found them.
    std::vector<PluginGraphNode*> nodesAfterMe_;
    bool appended_;
    /// Providers not yet appended to the sort's output; the node is ready at 0.
    std::int32_t pendingCount_;
};

/// Writes the node's name and features, and its edges once it has been appended; each line
/// ends with std::endl.
PLUGINLOADER_EXPORT std::ostream& operator<<(std::ostream& out, PluginGraphNode node);
