// PluginGraph: registration, sort orders and tie-breaks, the errors and their precedence, the
// state a failed sort leaves, retries, same-named nodes and the graph dump.
#include "PluginGraphFailureText.h"
#include "PluginGraphFlushBuffer.h"
#include "PluginGraphState.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Expected dumps in these tests are written for this stream: they carry a '|' after each newline,
// which has to stay when a text is edited. operator<< works on a sorted and on an unsorted graph,
// so this may be called before topoSort, unlike walk.
std::string dump(PluginGraph& graph) {
    FlushMarkingStream out;
    out << graph;
    return out.text();
}

/// The message topoSort throws, or "" when it returns.
std::string sortError(PluginGraph& graph) {
    // Another exception type is not caught here and fails the calling test through GoogleTest.
    try {
        graph.topoSort();
    } catch (const Plugin::Exception& e) {
        // The text is copied into the returned string, so it outlives the exception.
        return e.what();
    }
    return "";
}

/// The names met walking the graph from begin() to end().
std::string walk(PluginGraph& graph) {
    // The graph must be sorted, because end() asserts sorted_. The separator depends on the text
    // being empty, so a leading node with an empty name would leave no space behind it, whereas
    // names() in the helpers keeps that space.
    std::string text;
    for (PluginGraph::iterator it = graph.begin(); it != graph.end(); ++it)
        text += (text.empty() ? "" : " ") + it->name_;
    return text;
}

// A std::string and not a literal, so that the expected dumps can be joined with + from literals
// on either side of it.
const std::string Dashes = "------------------------------";

} // namespace

// Registration accepts an empty name, blank feature text and a repeated name, and leaves the edges
// to topoSort.
TEST(PluginGraph, NewPluginAppendsUncheckedNodes) {
    PluginGraph graph;
    EXPECT_FALSE(graph.sorted_);
    registerAll(graph, {{"", " \t ", ""}, {"dup", "x", "y"}, {"dup", "x\ty x", " y"}});
    // The text starts with a space because the first name is empty: "" + " dup" + " dup".
    EXPECT_EQ(names(graph.nodes_), " dup dup");
    EXPECT_EQ(edges(graph.nodes_), "(|) dup(|) dup(|)");
    // The text "x\ty x" is split at tabs and spaces, the second x is dropped, and string() puts a
    // space after each feature, the last one included. Error messages carry the same trailing
    // space.
    EXPECT_EQ(graph.nodes_.back().provides_.string(), "x y ");
    EXPECT_EQ(graph.nodes_.back().requires_.string(), "y ");
    EXPECT_TRUE(graph.output_.empty());
    EXPECT_FALSE(graph.sorted_);
}

// Q needs x, which P provides, so the sort turns the order Q, P into P, Q. The two "Nodes" lines
// of a node belong to the dump of an appended node, which is why they are absent from the first
// text.
TEST(PluginGraph, DumpsBeforeAndAfterSortExactly) {
    PluginGraph graph;
    registerAll(graph, {{"Q", "", "x"}, {"P", "x", ""}});
    EXPECT_EQ(dump(graph), "Node \n|" + Dashes +
                               "\n|Name: Q\n|    provides: \n|    requires: x \n|" + "Node \n|" +
                               Dashes + "\n|Name: P\n|    provides: x \n|" + "    requires: \n|");
    graph.topoSort();
    EXPECT_EQ(dump(graph),
              "Node \n|" + Dashes + "\n|Name: P\n|    provides: x \n|" +
                  "    requires: \n|    Nodes before me: \n|    Nodes after me: Q \n|" +
                  "Node \n|" + Dashes + "\n|Name: Q\n|    provides: \n|" +
                  "    requires: x \n|    Nodes before me: P \n|" + "    Nodes after me: \n|");
}

TEST(PluginGraph, EmptyGraphSortsToNothing) {
    PluginGraph graph;
    EXPECT_EQ(dump(graph), "");
    // Sorting comes before the iterator check because end() asserts sorted_, even for a graph
    // without nodes.
    graph.topoSort();
    EXPECT_TRUE(graph.sorted_);
    EXPECT_TRUE(graph.begin() == graph.end());
    EXPECT_TRUE(graph.output_.empty());
    EXPECT_EQ(dump(graph), "");
}

// The expected text is in sorted order, and its '+' and missing '#' show that each node was
// appended with nothing left to wait for.
TEST(PluginGraph, OrdersByRegistrationAmongReadyNodes) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string edges; // of the sorted graph, in sorted order
    };
    // In the first case alpha waits for x, so beta is appended first. The scan then restarts at
    // the front and takes alpha before gamma; carrying on from beta instead would give beta,
    // gamma, delta, alpha. In the edge list case user requires "b a", and its providers are listed
    // as pb, pa: the order of registration, not of the feature names.
    const Case cases[] = {
        {"providers come only as needed",
         {{"alpha", "", "x"}, {"beta", "x", ""}, {"gamma", "y", ""}, {"delta", "", "y"}},
         "beta(|alpha)+ alpha(beta|)+ gamma(|delta)+ delta(gamma|)+"},
        {"one edge however many features", {{"P", "x y", ""}, {"Q", "", "y x"}}, "P(|Q)+ Q(P|)+"},
        {"a feature's first provider gets the edge",
         {{"r", "", "x"}, {"p1", "x", ""}, {"p2", "x", ""}},
         "p1(|r)+ r(p1|)+ p2(|)+"},
        {"ties by registration, not by name",
         {{"z", "", ""}, {"y", "", ""}, {"x", "", ""}},
         "z(|)+ y(|)+ x(|)+"},
        {"rescan from the front after each append",
         {{"d", "", "y"}, {"c", "y", "x"}, {"free", "", ""}, {"p", "x", ""}},
         "free(|)+ p(|c)+ c(p|d)+ d(c|)+"},
        {"edge lists in registration order",
         {{"user", "", "b a"}, {"pb", "b", ""}, {"pa", "a", ""}, {"user2", "", "a"}},
         "pb(|user)+ pa(|user user2)+ user(pb pa|)+ user2(pa|)+"},
        {"blank and tab separated features",
         {{"b", "", "y\t x"}, {"a", " \t x\ty ", ""}},
         "a(|b)+ b(a|)+"},
    };
    // A new graph is needed for each case, since a sorted graph ignores further sorts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraph graph;
        registerAll(graph, c.plugins);
        // Comparing the text, instead of expecting no throw, prints the sort's message when a case
        // fails.
        EXPECT_EQ(sortError(graph), "");
        EXPECT_TRUE(graph.sorted_);
        EXPECT_EQ(edges(graph.nodes_), c.edges);
        // A successful sort hands the ordered nodes back to nodes_. They stay in output_ only
        // after a cyclic error.
        EXPECT_TRUE(graph.output_.empty());
    }
}

// Nodes are examined in registration order, and the first one with a problem decides the message.
// For one node, a clash with another provider is reported before an unresolved requirement. Cycles
// are reported after these checks have passed for the whole graph.
TEST(PluginGraph, ReportsTheFirstErrorWithItsExactText) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string message;
    };
    // Starts with the quote that closes the feature list, so a case writes the opening quote and
    // the features, each followed by a space: "W requires \"cache " + missing.
    const std::string missing = "\" - not provided by any known plugin";
    // A shared provision is an error when the node being examined has requirements of its own.
    // That is why p and q may both provide x in the case "other nodes are examined from the
    // front": neither requires anything, and the clash is found at r, whose first rival from the
    // front is p. In "a clash with a later node", r has its y resolved by the second node, yet the
    // comparison goes on and reaches late.
    const Case cases[] = {
        {"a shared provision though nobody requires it",
         {{"R", "z", "x"}, {"S", "z", ""}},
         "R and S provide same features?"},
        {"an unresolved requirement",
         {{"W", "", "db cache"}, {"D", "db", ""}},
         "W requires \"cache " + missing},
        {"unresolved features sorted, resolved ones left out",
         {{"W", "", "zeta alpha mid"}, {"M", "mid", ""}},
         "W requires \"alpha zeta " + missing},
        {"a node's own provision does not count",
         {{"solo", "x", "x"}},
         "solo requires \"x " + missing},
        {"a provider of the same name does not count",
         {{"dup", "x", ""}, {"dup", "", "x"}},
         "dup requires \"x " + missing},
        {"the earlier node's error wins",
         {{"a", "", "missing"}, {"b", "z", "x"}, {"c", "z x", ""}},
         "a requires \"missing " + missing},
        {"other nodes are examined from the front",
         {{"p", "x", ""}, {"q", "x", ""}, {"r", "x", "y"}, {"y", "y", ""}},
         "r and p provide same features?"},
        {"a clash with a later node",
         {{"r", "x", "y"}, {"y", "y", ""}, {"late", "x", ""}},
         "r and late provide same features?"},
        {"the node examined first is named first",
         {{"one", "x", "q"}, {"two", "x", "q"}, {"qp", "q", ""}},
         "one and two provide same features?"},
        {"a clash of a later node after resolved ones",
         {{"u", "", "x"}, {"p", "x", ""}, {"v", "w", "x"}, {"w", "w", ""}},
         "v and w provide same features?"},
        {"two nodes requiring each other",
         {{"a", "x", "y"}, {"b", "y", "x"}},
         "Plugins have cyclic requirements"},
        {"a cycle of three behind a free node",
         {{"free", "", ""}, {"a", "x", "z"}, {"b", "y", "x"}, {"c", "z", "y"}},
         "Plugins have cyclic requirements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraph graph;
        registerAll(graph, c.plugins);
        EXPECT_EQ(sortError(graph), c.message);
        // A failed sort leaves the graph open for new plugins and another try.
        EXPECT_FALSE(graph.sorted_);
    }
}

// Edges are added while the nodes are being examined and are not taken back when an error is
// thrown, so these texts pin how far the examination got.
TEST(PluginGraph, Phase1ErrorsKeepTheEdgesBuiltBeforeThem) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string message;
        std::string edges;
    };
    // In the first case, second is compared with first, p and then clash. It has its edge to p by
    // then and throws before reaching q, so it has one provider, "#1", and q has no dependent. In
    // the second case W runs through to the end before its missing feature is reported, while E,
    // which comes after W, is never examined, so D does not list E as a dependent.
    const Case cases[] = {
        {"a clash stops the failing node's edges at the clashing node",
         {{"first", "", "x"},
          {"p", "x", ""},
          {"second", "z", "x y"},
          {"clash", "z", ""},
          {"q", "y", ""}},
         "second and clash provide same features?",
         "first(p|)#1 p(|first second) second(p|)#1 clash(|) q(|)"},
        {"an unresolved node keeps all its edges",
         {{"W", "", "db cache"}, {"D", "db", ""}, {"E", "", "db"}},
         "W requires \"cache \" - not provided by any known plugin",
         "W(D|)#1 D(|W) E(|)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraph graph;
        registerAll(graph, c.plugins);
        // Taken before the sort, to show that the edges left by the error do not appear in the
        // dump.
        const std::string dumpBefore = dump(graph);
        EXPECT_EQ(sortError(graph), c.message);
        EXPECT_EQ(edges(graph.nodes_), c.edges);
        // These errors come before the first node is appended.
        EXPECT_TRUE(graph.output_.empty());
        EXPECT_FALSE(graph.sorted_);
        EXPECT_EQ(dump(graph), dumpBefore) << "unappended nodes show no edges";
    }
}

// Free nodes are appended and stay in output_, while the nodes of the cycle and those behind it
// stay in nodes_.
TEST(PluginGraph, CyclicErrorLeavesTheUnappendedNodesInRegistrationOrder) {
    PluginGraph graph;
    registerAll(
        graph,
        {{"free0", "", ""}, {"a", "x", "y"}, {"free1", "", ""}, {"b", "y", "x"}, {"c", "", "x"}});
    EXPECT_EQ(sortError(graph), "Plugins have cyclic requirements");
    // a and b wait for each other, and c waits for a without being on the cycle. Each has one
    // provider not yet appended, hence "#1" on all three.
    EXPECT_EQ(edges(graph.nodes_), "a(b|b c)#1 b(a|a)#1 c(a|)#1");
    EXPECT_EQ(edges(graph.output_), "free0(|)+ free1(|)+");
    EXPECT_FALSE(graph.sorted_);
    EXPECT_EQ(dump(graph), "Node \n|" + Dashes + "\n|Name: a\n|    provides: x \n|" +
                               "    requires: y \n|Node \n|" + Dashes + "\n|Name: b\n|" +
                               "    provides: y \n|    requires: x \n|Node \n|" + Dashes +
                               "\n|Name: c\n|    provides: \n|    requires: x \n|");
}

// A retry examines the nodes left in nodes_ again and adds their edges to the ones already there,
// so lists and pending counts grow together.
TEST(PluginGraph, RetryAfterCyclicErrorRebuildsEdgesOverWhatIsLeft) {
    PluginGraph graph;
    registerAll(
        graph,
        {{"free0", "", ""}, {"a", "x", "y"}, {"free1", "", ""}, {"b", "y", "x"}, {"c", "", "x"}});
    EXPECT_EQ(sortError(graph), "Plugins have cyclic requirements");
    // A plugin without requirements can still be appended on the next try, although that try fails
    // as well.
    graph.newPlugin("late", "", "");
    EXPECT_EQ(sortError(graph), "Plugins have cyclic requirements");
    // Each edge now exists twice: a lists b two times and waits for two releases.
    EXPECT_EQ(edges(graph.nodes_), "a(b b|b c b c)#2 b(a a|a a)#2 c(a a|)#2");
    // late follows the nodes that the first sort appended, which the retry leaves alone.
    EXPECT_EQ(edges(graph.output_), "free0(|)+ free1(|)+ late(|)+");
    EXPECT_EQ(sortError(graph), "Plugins have cyclic requirements");
    // The third try adds a third copy of each edge; the count equals the length of the provider
    // list.
    EXPECT_EQ(edges(graph.nodes_), "a(b b b|b c b c b c)#3 b(a a a|a a a)#3 c(a a a|)#3");
}

TEST(PluginGraph, RetryAfterPhase1ErrorAppendsEdgesAgain) {
    PluginGraph clash;
    registerAll(clash, {{"first", "", "x"},
                        {"p", "x", ""},
                        {"second", "z", "x y"},
                        {"clash", "z", ""},
                        {"q", "y", ""}});
    EXPECT_EQ(sortError(clash), "second and clash provide same features?");
    EXPECT_EQ(sortError(clash), "second and clash provide same features?");
    // The second try stops at the same place as the first, so p gains first and second once more
    // and q still has no edge.
    EXPECT_EQ(edges(clash.nodes_),
              "first(p p|)#2 p(|first second first second) second(p p|)#2 clash(|) q(|)");

    PluginGraph unresolved;
    registerAll(unresolved, {{"W", "", "db cache"}, {"D", "db", ""}, {"E", "", "db"}});
    EXPECT_EQ(sortError(unresolved), "W requires \"cache \" - not provided by any known plugin");
    // Supplies the one feature W lacked, so the next sort can succeed on top of the old edges.
    unresolved.newPlugin("C", "cache", "");
    EXPECT_EQ(sortError(unresolved), "");
    // W holds D from the failed try, then D and C from this one, so it waits for 3 releases.
    // Appending D, which lists W twice, brings that to 1, and C brings it to 0. Doubled edges
    // therefore do no harm to the order, as long as both ends hold the same number of copies.
    EXPECT_EQ(edges(unresolved.nodes_), "D(|W W E)+ E(D|)+ C(|W)+ W(D D C|)+");
    EXPECT_TRUE(unresolved.output_.empty());
    EXPECT_EQ(walk(unresolved), "D E C W");
}

// Once sorted_ is set, topoSort returns without looking at the nodes. Plugins registered later
// remain at the end of nodes_, without edges and not appended.
TEST(PluginGraph, SortedGraphIgnoresFurtherSortsAndNewNodes) {
    PluginGraph graph;
    registerAll(graph, {{"Q", "", "x"}, {"P", "x", ""}});
    graph.topoSort();
    const std::string sortedDump = dump(graph);
    graph.topoSort();
    EXPECT_EQ(dump(graph), sortedDump);

    // late has a requirement nobody provides, which would throw if the nodes were examined again.
    registerAll(graph, {{"late", "", "missing"}, {"P", "x", ""}});
    EXPECT_EQ(sortError(graph), "");
    EXPECT_TRUE(graph.sorted_);
    EXPECT_EQ(edges(graph.nodes_), "P(|Q)+ Q(P|)+ late(|) P(|)");
    // The walk is still allowed because sorted_ stays true, and it also meets the nodes that were
    // never sorted.
    EXPECT_EQ(walk(graph), "P Q late P");
    EXPECT_EQ(dump(graph), sortedDump + "Node \n|" + Dashes +
                               "\n|Name: late\n|    provides: \n|    requires: missing \n|" +
                               "Node \n|" + Dashes + "\n|Name: P\n|    provides: x \n|" +
                               "    requires: \n|");
}

// A second node with a name already appended is dropped from the sorted graph when its turn comes.
// Which one survives depends on which is ready first, not on registration.
TEST(PluginGraph, SameNamedNodesAreNeverComparedAndTheFirstAppendedWins) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string edges;
        std::string survivorProvides;
    };
    // In the first case both dup nodes provide x and the second has a requirement, which would be
    // a clash under different names. In the second case the earlier dup waits for z, so the later
    // one is appended, and the earlier one is dropped after zp has released it.
    const Case cases[] = {
        {"the earlier one is ready first",
         {{"dup", "x", ""}, {"dup", "x", "z"}, {"zp", "z", ""}},
         "dup(|)+ zp(|dup)+",
         "x "},
        {"the later one is ready first",
         {{"dup", "x", "z"}, {"dup", "", ""}, {"zp", "z", ""}},
         "dup(|)+ zp(|dup)+",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraph graph;
        registerAll(graph, c.plugins);
        EXPECT_EQ(sortError(graph), "");
        // zp's dependent is the dropped node, still safe to follow.
        EXPECT_EQ(edges(graph.nodes_), c.edges);
        // Both nodes print as "dup", so the provided features tell which one survived.
        EXPECT_EQ(graph.nodes_.front().provides_.string(), c.survivorProvides);
        // The appended dup has this flag set, so a clear flag proves that the edge leads to the
        // dropped one.
        EXPECT_FALSE(graph.nodes_.back().nodesAfterMe_.front()->appended_);
    }
}

// user needs x from the first dup and y from the second. The first is appended and releases user
// once; the second is dropped and releases nothing. One pending provider remains, and the sort
// reports a cycle although the edges contain none.
TEST(PluginGraph, DependentOfADroppedNodeIsNeverReleased) {
    PluginGraph graph;
    registerAll(graph, {{"dup", "x", ""}, {"user", "", "x y"}, {"dup", "y", ""}});
    EXPECT_EQ(sortError(graph), "Plugins have cyclic requirements");
    EXPECT_EQ(edges(graph.output_), "dup(|user)+");
    // user still lists both dup nodes as providers, while the dropped one is gone from nodes_.
    EXPECT_EQ(edges(graph.nodes_), "user(dup dup|)#1");
}

TEST(PluginGraphDeathTest, EndAssertsThatTheGraphIsSorted) {
    PluginGraph graph;
    graph.newPlugin("a", "", "");
    // The pattern is matched against what the dying process writes to standard error. The
    // assertion has to be compiled in: with NDEBUG defined, assert does nothing and this test
    // fails.
    EXPECT_DEATH(graph.end(), "PluginGraph::iterator PluginGraph::end\\(\\).*sorted_");
    // The line the C library's assert writes.
    EXPECT_DEATH(graph.end(),
                 "PluginGraphTest: [^ ]*PluginGraph\\.cpp:[0-9]+: PluginGraph::iterator "
                 "PluginGraph::end\\(\\): Assertion `sorted_' failed\\.\n");
}

// Copied, moved and grown neighbour lists must keep their contents once the graph they came from
// is destroyed.
TEST(PluginGraph, EdgeListsTakenFromASortedGraphOutliveIt) {
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto graph = std::make_unique<PluginGraph>();
    registerAll(*graph, {{"Q", "", "x"}, {"P", "x", ""}, {"R", "", "x"}});
    graph->topoSort();
    PluginGraphNode& p = graph->nodes_.front();
    PluginGraphNode& q = *std::next(graph->nodes_.begin());
    // The sorted order is P, Q, R, so these are the addresses of Q and R. After the graph is gone
    // they are compared but never followed.
    const PluginGraphNode* const expected[] = {&q, &*std::next(graph->nodes_.begin(), 2)};

    // Copied before the next line moves the list out of p.
    const PluginGraphNode copy = p;
    PluginGraphNode::Neighbours moved = std::move(p.nodesAfterMe_);
    q.nodesBeforeMe_.push_back(&q); // grows past the room the sort gave it
    const PluginGraphNode::Neighbours grown = q.nodesBeforeMe_;
    graph.reset();

    // ASSERT, since the lines below index into the list.
    ASSERT_EQ(copy.nodesAfterMe_.size(), 2u);
    EXPECT_EQ(copy.nodesAfterMe_[0], expected[0]);
    EXPECT_EQ(copy.nodesAfterMe_[1], expected[1]);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1], expected[1]);
    ASSERT_EQ(grown.size(), 2u);
    // The list held P before q itself was pushed, so index 1 is q.
    EXPECT_EQ(grown[1], expected[0]);
}

// Runs each kind of failed sort and compares the whole failure record, rendered as text by
// failureText.
TEST(PluginGraph, FailureAccountsForTheLastSort) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string failure;
    };
    // In the clash case r shares x with p, and y and z with s. The comparison ends at p, so [x] is
    // the whole list of shared features. In the missing case w provides "own" itself, which does
    // not satisfy its own requirement, so it appears under features and ownProvided. In the cycle
    // case an edge runs from the plugin that requires to the one that provides, and the number
    // after '@' is the position in the unsorted list: free was appended, so a is 0, and its
    // requirement f gives no edge.
    const Case cases[] = {
        {"a clash names both, the shared features and what the first requires",
         {{"p", "x", ""}, {"r", "x y z", "q w"}, {"s", "z y", ""}, {"q", "q w", ""}},
         "kind clash\nplugin r\nother p\nfeatures [x]\nunsorted [p][r][s][q]\ncycleEdges\n"
         "blockedEdges\nrequired [q][w]\nownProvided \nalsoMissing\n"
         "message r and p provide same features?\n"},
        {"a missing feature, the plugin's own share of it and the later ones",
         {{"a", "", "b"},
          {"b", "b", ""},
          {"w", "own", "db own cache"},
          {"d", "db", "gone"},
          {"e", "", "b"},
          {"f", "", "lost b"}},
         "kind missing\nplugin w\nother \nfeatures [cache][own]\n"
         "unsorted [a][b][w][d][e][f]\ncycleEdges\nblockedEdges\nrequired \n"
         "ownProvided [own]\nalsoMissing d[gone] f[lost]\n"
         "message w requires \"cache own \" - not provided by any known plugin\n"},
        {"a cycle: its edges with the features each provider gives, and the plugins behind it",
         {{"free", "f", ""},
          {"a", "x", "y f"},
          {"b", "y z", "x"},
          {"c", "", "x z"},
          {"d", "", "c0"},
          {"c0", "c0", "x"}},
         "kind cycle\nplugin \nother \nfeatures \nunsorted [a][b][c][d][c0]\n"
         "cycleEdges a@0-[y]->b@1 b@1-[x]->a@0\n"
         "blockedEdges c@2-[x]->a@0 c@2-[z]->b@1 d@3-[c0]->c0@4 c0@4-[x]->a@0\nrequired "
         "\nownProvided "
         "\nalsoMissing\nmessage Plugins have cyclic requirements\n"},
        {"same-named providers: positions tell them apart, the first gets the edge",
         {{"a", "x", "f"}, {"p", "f", "x"}, {"p", "f", "x"}},
         "kind cycle\nplugin \nother \nfeatures \nunsorted [a][p][p]\n"
         "cycleEdges a@0-[f]->p@1 p@1-[x]->a@0\nblockedEdges p@2-[x]->a@0\nrequired "
         "\nownProvided "
         "\nalsoMissing\nmessage Plugins have cyclic requirements\n"},
        {"a plugin waiting only for a dropped node has no edge",
         {{"dup", "x", ""}, {"user", "", "x y"}, {"dup", "y", ""}},
         "kind cycle\nplugin \nother \nfeatures \nunsorted [user]\ncycleEdges\n"
         "blockedEdges\nrequired \nownProvided \nalsoMissing\n"
         "message Plugins have cyclic requirements\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraph graph;
        EXPECT_EQ(graph.failure().kind, PluginGraphFailure::Kind::None);
        registerAll(graph, c.plugins);
        // This call performs the sort, so it has to come before failure() is read.
        const std::string error = sortError(graph);
        EXPECT_EQ(failureText(graph.failure()), c.failure);
        EXPECT_EQ(graph.failure().message(), error);
    }
}

// The record describes the latest sort alone: a new failure replaces it whole, and a success
// empties it.
TEST(PluginGraph, FailureIsResetBySuccessAndRebuiltByEachFailedSort) {
    PluginGraph graph;
    registerAll(graph, {{"W", "", "db cache"}, {"D", "db", ""}});
    EXPECT_EQ(sortError(graph), "W requires \"cache \" - not provided by any known plugin");
    EXPECT_EQ(graph.failure().kind, PluginGraphFailure::Kind::Missing);
    // Provides what W lacks but brings an unresolved requirement, so the next failure belongs to
    // C.
    graph.newPlugin("C", "cache", "x");
    EXPECT_EQ(sortError(graph), "C requires \"x \" - not provided by any known plugin");
    EXPECT_EQ(graph.failure().plugin, "C");
    // Nothing of W's earlier failure is carried over.
    EXPECT_TRUE(graph.failure().alsoMissing.empty());
    graph.newPlugin("X", "x", "");
    EXPECT_EQ(sortError(graph), "");
    EXPECT_EQ(graph.failure().kind, PluginGraphFailure::Kind::None);
    EXPECT_EQ(graph.failure().message(), "");
    EXPECT_TRUE(graph.failure().unsorted.empty());
}

TEST(PluginGraph, NodesSplicedIntoAnotherGraphOutliveTheFirst) {
    auto first = std::make_unique<PluginGraph>();
    // The sorted order is P, Q, S, R: R also needs y, so it waits until S is appended.
    registerAll(*first, {{"Q", "", "x"}, {"P", "x", ""}, {"R", "", "x y"}, {"S", "y", ""}});
    first->topoSort();
    PluginGraph second;
    // splice relinks the list elements without copying them, so their addresses, and the edges
    // that point to them, remain valid.
    second.nodes_.splice(second.nodes_.end(), first->nodes_);
    first.reset();

    const std::string sorted = "P(|Q R)+ Q(P|)+ S(|R)+ R(P S|)+";
    EXPECT_EQ(edges(second.nodes_), sorted);
    // Adding an entry makes the list grow after the graph that built it has been destroyed.
    second.nodes_.front().nodesAfterMe_.push_back(&second.nodes_.back());
    EXPECT_EQ(second.nodes_.front().nodesAfterMe_.size(), 3u);
    PluginGraph third;
    third.nodes_ = second.nodes_; // copies: lists of their own, naming second's nodes
    // Destroys second's P. The copy in third has its own list and must keep its three entries.
    second.nodes_.pop_front();
    EXPECT_EQ(third.nodes_.front().nodesAfterMe_.size(), 3u);
}
