// The plugin graph node: construction, equality and its dump.
#include <Orto/PluginLoader/PluginGraphNode.h>

// Sets up, copies, compares and prints graph nodes; a new node has no edges and a zero count until
// a sort fills them in.
PluginGraphNode::PluginGraphNode() : appended_(false), pendingCount_(0) {}

PluginGraphNode::PluginGraphNode(const std::string& name, const std::string& provides,
                                 const std::string& requires_)
    : name_(name), provides_(provides), requires_(requires_), appended_(false),
      pendingCount_(0) {}

PluginGraphNode::PluginGraphNode(const PluginGraphNode&) = default;
PluginGraphNode& PluginGraphNode::operator=(const PluginGraphNode&) = default;
PluginGraphNode::~PluginGraphNode() = default;

// Features and edges play no part, so two plugins registered under one name with different
// features compare equal.
bool PluginGraphNode::operator==(const PluginGraphNode& other) const {
    return name_ == other.name_;
}

// The by-value copy still points at the original neighbours, whose names are read below, so they
// must be alive.
std::ostream& operator<<(std::ostream& out, PluginGraphNode node) {
    out << "Name: " << node.name_ << std::endl;
    out << "    provides: " << node.provides_ << std::endl;
    out << "    requires: " << node.requires_ << std::endl;
    // After a failed sort a node may already have edges yet stop here, as one left in a cycle
    // does.
    if (!node.appended_)
        return out;
    out << "    Nodes before me: ";
    for (const PluginGraphNode* before : node.nodesBeforeMe_)
        out << before->name_ << " ";
    out << std::endl;
    out << "    Nodes after me: ";
    for (const PluginGraphNode* after : node.nodesAfterMe_)
        out << after->name_ << " ";
    out << std::endl;
    return out;
}
