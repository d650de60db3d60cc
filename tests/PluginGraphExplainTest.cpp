// explainSortFailure over graphs built in process: the lines for each kind of failure, the order
// of cycles across interleaved parts, and names that would forge lines.
#include "Explain.h"
#include "PluginGraphState.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Registers a plugin list in a fresh graph, sorts it, and returns what explainSortFailure prints
// about that same graph. The sort has to run first, since the explanation draws on what a failed
// sort left in the graph; its Plugin::Exception is dropped because only the printed text matters
// here. The tests compare that text whole, so a changed word, space or line order fails them.
std::string explained(const std::vector<Registration>& plugins) {
    PluginGraph graph;
    registerAll(graph, plugins);
    try {
        graph.topoSort();
    } catch (const Plugin::Exception&) {
    }
    std::ostringstream out;
    explainSortFailure(out, graph);
    return out.str();
}

// Follows the "left unsorted" count on the same line and brings its own newline, so the next
// expected line starts right after it.
const std::string Legend = "\"a -[f]-> b\" reads: a requires f, which b provides\n";

} // namespace

// A graph that sorted is explained by no text at all. In the row with missing features, b requires
// b and c but is listed with b alone: c has a provider, while b's own provision does not count.
TEST(PluginGraphExplain, ExplainsEachFailureFromTheAccount) {
    struct Case {
        const char* what;
        std::vector<Registration> plugins;
        std::string lines;
    };
    // In the interleaved row a0 and a2 need each other, as do b1 and b3, and a2 and a4. Their
    // earliest plugins stand at positions 0, 1 and 2, which gives the order of the cycle lines.
    // Where two plugins are named dup, the pair counts once: seven registrations read as "of 6"
    // and three as "of 2", and the plugin left waiting has no provider to name.
    const Case cases[] = {
        {"a sorted graph", {{"a", "x", ""}, {"b", "", "x"}}, ""},
        {"cycles listed by their earliest plugin across interleaved parts, a part split after "
         "its first start",
         {{"a0", "a0", "a2"},
          {"b1", "b1", "b3"},
          {"a2", "a2", "a0 a4"},
          {"b3", "b3", "b1"},
          {"a4", "a4", "a2"}},
         "explain: 5 of 5 plugins were left unsorted; " + Legend +
             "explain: on a cycle: a0 b1 a2 b3 a4\n"
             "explain: cycle: a0 -[a2]-> a2 -[a0]-> a0\n"
             "explain: cycle: b1 -[b3]-> b3 -[b1]-> b1\n"
             "explain: cycle: a2 -[a4]-> a4 -[a2]-> a2\n"},
        {"blocked plugins name every remaining provider with its features",
         {{"p", "p", "q"},
          {"q", "q", "p"},
          {"w", "w", "p q"},
          {"v", "", "w q"},
          {"dup", "d", ""},
          {"u", "", "d e"},
          {"dup", "e", ""}},
         "explain: 5 of 6 plugins were left unsorted; " + Legend +
             "explain: on a cycle: p q\n"
             "explain: cycle: p -[q]-> q -[p]-> p\n"
             "explain: blocked: w waits for p [p], q [q]\n"
             "explain: blocked: v waits for q [q], w [w]\n"
             "explain: blocked: u waits for \n"},
        {"only a dropped node held things up",
         {{"dup", "x", ""}, {"user", "", "x y"}, {"dup", "y", ""}},
         "explain: 1 of 2 plugins were left unsorted; " + Legend +
             "explain: no cycle among them\n"
             "explain: blocked: user waits for \n"},
        {"every later plugin that lacks features too",
         {{"a", "", "gone"}, {"b", "b", "b c"}, {"c", "c", ""}, {"d", "", "x y"}},
         "explain: a requires gone, which no other plugin provides\n"
         "explain: also unprovided (the sort stops at the first): b requires b\n"
         "explain: also unprovided (the sort stops at the first): d requires x y\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(explained(c.plugins), c.lines);
    }
}

TEST(PluginGraphExplain, EveryLineEscapesTheControlCharactersOfNames) {
    // Printed raw, the newline would begin a second line that reads like a genuine "explain:"
    // line.
    const std::string forged = "evil\nexplain: forged\x1b";
    const std::string shown = "evil\\nexplain: forged\\x1b";
    // The plugin y meets the requirement, so the clash over x is what gets explained.
    EXPECT_EQ(explained({{forged, "x", "y"}, {"b", "x", ""}, {"y", "y", ""}}),
              "explain: " + shown +
                  " and b both provide x\n"
                  "explain: a feature may have two providers only while neither of them requires "
                  "anything; " +
                  shown + " requires y\n");
    EXPECT_EQ(explained({{forged, "x", "x"}}),
              "explain: " + shown +
                  " requires x, which no other plugin provides\n"
                  "explain: " +
                  shown +
                  " provides x itself; a plugin's own features do not meet its "
                  "requirements\n");
    // The name closes the cycle as well as opening it, so it must be escaped at both ends.
    EXPECT_EQ(explained({{forged, "x", "y"}, {"b", "y", "x"}}),
              "explain: 2 of 2 plugins were left unsorted; " + Legend + "explain: on a cycle: " +
                  shown + " b\nexplain: cycle: " + shown + " -[y]-> b -[x]-> " + shown + "\n");
}
