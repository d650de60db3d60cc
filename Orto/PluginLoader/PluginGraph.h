// PluginGraph: the plugins of one loader, put in dependency order.
#pragma once

#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/PluginGraphNode.h>

#include <cstddef>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

/// Why the last topoSort of a graph failed: the data its exception text is built from, and what
/// a tool needs to explain it without sorting again. Plugins are named as registered; feature
/// lists are ascending.
struct PLUGINLOADER_EXPORT PluginGraphFailure {
    enum class Kind { None, Clash, Missing, Cycle };
    /// None: not sorted yet, or sorted successfully.
    Kind kind = Kind::None;
    /// Clash and Missing: the plugin examined first (A).
    std::string plugin;
    /// Clash: the other provider (B).
    std::string other;
    /// Clash: the features both provide; Missing: the unresolved ones.
    std::vector<std::string> features;
    /// Every plugin left unsorted, in registration order: after Clash or Missing every node of
    /// `nodes_`, after Cycle those never appended.
    std::vector<std::string> unsorted;

    /// An edge among the unsorted plugins: `dependent` waits for `provider`, which gives it
    /// `features` (those of its requirements the sort attributed to that provider).
    struct Edge {
        std::string dependent, provider;
        std::vector<std::string> features;
        /// Positions of both in `unsorted`, which tell same-named plugins apart.
        std::size_t dependentAt = 0, providerAt = 0;
    };
    /// Cycle: every edge that lies on a cycle (within a strongly connected part of the
    /// remainder), by dependent, then provider, in registration order.
    std::vector<Edge> cycleEdges;
    /// Cycle: every other edge among the unsorted plugins whose dependent lies on no cycle, in
    /// the same order; a plugin on no cycle without such an edge waits only for a dropped node.
    std::vector<Edge> blockedEdges;

    /// Clash: every feature the plugin requires; that it requires anything makes the shared
    /// provision an error.
    std::vector<std::string> required;
    /// Missing: those of `features` that the plugin provides itself, which never count.
    std::vector<std::string> ownProvided;
    /// A plugin and the features no plugin of another name provides it.
    struct Unresolved {
        std::string plugin;
        std::vector<std::string> features;
    };
    /// Missing: the later plugins whose requirements are unresolved too, in registration
    /// order (the sort stops at the first).
    std::vector<Unresolved> alsoMissing;

    /// Exactly the text topoSort throws; empty for None.
    std::string message() const;
};

/// The plugins registered under one loader key. `topoSort` orders them so that every plugin
/// follows the providers of what it requires, or throws Plugin::Exception for two providers
/// of one feature, a requirement nobody provides, or cyclic requirements.
///
/// Nodes live in linked lists and move between them by splicing, so a reference to a node
/// stays valid for the graph's whole life: through the sort, after same-named nodes are
/// dropped, and while nodes are appended during iteration. Not thread-safe.
class PLUGINLOADER_EXPORT PluginGraph {
public:
    using iterator = std::list<PluginGraphNode>::iterator;

    PluginGraph();
    ~PluginGraph();
    PluginGraph(const PluginGraph&) = delete;
    PluginGraph& operator=(const PluginGraph&) = delete;

    /// Appends a node; the feature texts are split at blanks and tabs. Checks nothing.
    void newPlugin(const std::string& name, const std::string& provides,
                   const std::string& requires_);

    /// Orders the graph in O((N + E) log N) for N nodes and E edges, exactly as examining
    /// every ordered pair of nodes and rescanning from the front after each append would;
    /// returns at once once it has succeeded. Throws Plugin::Exception with the first error
    /// found, leaving the graph unsorted and open to another attempt.
    void topoSort();

    /// Why the last topoSort failed; Kind::None before the first sort and after a successful
    /// one. The account names the plugins and holds copies of what it says, so it stays valid
    /// whatever is done to the nodes afterwards, except that after a cyclic failure the edges
    /// are worked out on the first call, from the nodes as the sort left them: make that call
    /// before erasing any of them. Throws std::bad_alloc only then.
    const PluginGraphFailure& failure() const;

    /// Moves a ready node of `nodes_` to the output, releases its dependents and drops the
    /// other nodes of its name: the step of the pair-scan sort, the same code topoSort appends
    /// with. Here finding the node and its namesakes costs a scan of `nodes_`; a node not in
    /// `nodes_` stops on an assertion.
    void appendToOutput(PluginGraphNode* node);

    /// The first node of `nodes_`.
    iterator begin();
    /// Requires a sorted graph (asserted).
    iterator end();

    /// Before a sort: every node in registration order. After a successful sort: every node
    /// in sorted order. After a failed sort: the nodes never appended.
    std::list<PluginGraphNode> nodes_;
    /// The nodes appended so far: empty before a sort and after a successful one; after a
    /// cyclic failure, those appended before it.
    std::list<PluginGraphNode> output_;
    /// Set by a successful topoSort, never reset.
    bool sorted_;

private:
    class Sort;
    struct CycleAccount;

    /// Same-named nodes dropped by a sort. Kept alive because edges may still refer to them.
    std::list<PluginGraphNode> dropped_;
    mutable PluginGraphFailure failure_;
    /// Set by a cyclic failure until failure() has completed the account.
    mutable std::unique_ptr<CycleAccount> cycleAccount_;
};

/// Writes every node of `nodes_` after a "Node " header and a dash line.
PLUGINLOADER_EXPORT std::ostream& operator<<(std::ostream& out, PluginGraph& graph);
