// PluginGraphNode: its states, equality, member-wise copy and the exact text of its dump.
#include "PluginGraphFlushBuffer.h"

#include <Orto/PluginLoader/PluginGraphNode.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Renders a node through a stream that writes "|" at each flush, so the expected dumps pin both
// the text and the flush after every line. The tests build nodes directly, without a graph, and
// set the edges and the appended flag by hand. Neighbour lists hold plain pointers, so the nodes
// they point to are declared first and outlive them. The last two tests exercise the list type
// alone, through growth, copies and moves.
std::string dump(const PluginGraphNode& node) {
    FlushMarkingStream out;
    out << node;
    return out.text();
}

} // namespace

TEST(PluginGraphNode, DefaultNodeIsEmptyAndNotAppended) {
    const PluginGraphNode node;
    EXPECT_EQ(node.name_, "");
    EXPECT_TRUE(node.provides_.empty());
    EXPECT_TRUE(node.requires_.empty());
    EXPECT_TRUE(node.nodesBeforeMe_.empty());
    EXPECT_TRUE(node.nodesAfterMe_.empty());
    EXPECT_FALSE(node.appended_);
    EXPECT_EQ(node.pendingCount_, 0);
    // The blank after each colon stays even when nothing follows it.
    EXPECT_EQ(dump(node), "Name: \n|    provides: \n|    requires: \n|");
}

TEST(PluginGraphNode, RegisteredNodeSplitsItsFeatureTexts) {
    const PluginGraphNode node("net", " tcp\tip tcp ", "\tdb  cache");
    EXPECT_EQ(node.name_, "net");
    // Blanks and tabs both separate features. The repeated tcp is kept once, the result is in
    // alphabetical order, and each feature is followed by one blank.
    EXPECT_EQ(node.provides_.string(), "ip tcp ");
    EXPECT_EQ(node.requires_.string(), "cache db ");
    EXPECT_TRUE(node.nodesBeforeMe_.empty());
    EXPECT_TRUE(node.nodesAfterMe_.empty());
    EXPECT_FALSE(node.appended_);
    EXPECT_EQ(node.pendingCount_, 0);
}

TEST(PluginGraphNode, DumpShowsEdgesOnlyOnceAppended) {
    PluginGraphNode db("db", "db", "");
    PluginGraphNode cache("cache", "cache", "");
    PluginGraphNode web("web", "", "");
    PluginGraphNode api("api", "", "");

    struct Case {
        const char* what;
        bool appended;
        PluginGraphNode::Neighbours before;
        PluginGraphNode::Neighbours after;
        std::string dump;
    };
    // The node below is given "tcp ip tcp" and "db cache", so this text also shows that features
    // are dumped sorted and without repeats.
    const std::string head = "Name: net\n|    provides: ip tcp \n|    requires: cache db \n|";
    // Neighbours, unlike features, are not sorted: db stays ahead of cache, and web ahead of api.
    // The second row has edges but no appended flag, and must dump exactly like the first.
    const Case cases[] = {
        {"not appended", false, {}, {}, head},
        {"not appended, edges hidden", false, {&db, &cache}, {&web}, head},
        {"appended, no neighbours",
         true,
         {},
         {},
         head + "    Nodes before me: \n|    Nodes after me: \n|"},
        {"appended, neighbours in list order",
         true,
         {&db, &cache},
         {&web, &api},
         head + "    Nodes before me: db cache \n|    Nodes after me: web api \n|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginGraphNode node("net", "tcp ip tcp", "db cache");
        node.appended_ = c.appended;
        node.nodesBeforeMe_ = c.before;
        node.nodesAfterMe_ = c.after;
        EXPECT_EQ(dump(node), c.dump);
    }
}

TEST(PluginGraphNode, DumpReturnsTheStreamForChaining) {
    // A plain string stream leaves no mark on a flush, hence no "|" in the expected text. The
    // temporary node lives until the whole statement ends.
    std::ostringstream out;
    out << PluginGraphNode("a", "", "") << "tail";
    EXPECT_EQ(out.str(), "Name: a\n    provides: \n    requires: \ntail");
}

TEST(PluginGraphNode, EqualityComparesNamesOnly) {
    EXPECT_TRUE(PluginGraphNode("p", "x", "") == PluginGraphNode("p", "y", "z"));
    EXPECT_FALSE(PluginGraphNode("p", "x", "y") == PluginGraphNode("q", "x", "y"));
    // Names are compared exactly, so a trailing blank makes a different name.
    EXPECT_FALSE(PluginGraphNode("p", "", "") == PluginGraphNode("p ", "", ""));
    // The explicit length 2 keeps the null character in the name; a comparison that stopped at it
    // would call the two equal.
    EXPECT_FALSE(PluginGraphNode(std::string("p\0", 2), "", "") == PluginGraphNode("p", "", ""));
}

TEST(PluginGraphNode, CopyIsMemberWiseAndSharesNeighbours) {
    PluginGraphNode provider("provider", "x", "");
    PluginGraphNode source("source", "a b", "x");
    source.nodesBeforeMe_.push_back(&provider);
    source.appended_ = true;
    // Neither the default 0 nor the number of neighbours, so the checks below can only pass if the
    // count itself was copied.
    source.pendingCount_ = 3;

    PluginGraphNode copy(source);
    PluginGraphNode assigned;
    assigned = source;
    for (PluginGraphNode* node : {&copy, &assigned}) {
        EXPECT_EQ(node->name_, "source");
        EXPECT_EQ(node->provides_.string(), "a b ");
        EXPECT_EQ(node->requires_.string(), "x ");
        // Stops the test before the index below could read past an empty list.
        ASSERT_EQ(node->nodesBeforeMe_.size(), 1u);
        EXPECT_EQ(node->nodesBeforeMe_[0], &provider);
        EXPECT_TRUE(node->appended_);
        EXPECT_EQ(node->pendingCount_, 3);
    }

    // The copy owns its name, features and list, so changing them leaves the source alone; only
    // the node pointed to is shared.
    copy.name_ = "changed";
    copy.provides_.erase("a");
    copy.nodesBeforeMe_.clear();
    EXPECT_EQ(source.name_, "source");
    EXPECT_EQ(source.provides_.string(), "a b ");
    EXPECT_EQ(source.nodesBeforeMe_.size(), 1u);
}

TEST(PluginGraphNode, NeighboursKeepOrderThroughGrowthCopyAndClear) {
    // Created at full size, because the list stores addresses that a growing vector would
    // invalidate.
    std::vector<PluginGraphNode> nodes(9);
    PluginGraphNode::Neighbours list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    // Room for one, then nine are added, so the list has to grow past what was reserved while
    // keeping its order.
    list.reserve(1);
    for (PluginGraphNode& node : nodes)
        list.push_back(&node);
    ASSERT_EQ(list.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(list[i], &nodes[i]);
    EXPECT_EQ(list.front(), &nodes.front());
    EXPECT_EQ(list.back(), &nodes.back());

    PluginGraphNode::Neighbours copy = list;
    EXPECT_TRUE(copy == list);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(list.size(), nodes.size());
    copy.push_back(&nodes[3]);
    EXPECT_TRUE(copy == PluginGraphNode::Neighbours({&nodes[3]}));
    EXPECT_FALSE(copy == list);
}

TEST(PluginGraphNode, NeighboursOfOneOrOfNullsBehaveAsLongerLists) {
    PluginGraphNode a, b;
    PluginGraphNode::Neighbours one;
    one.push_back(&a);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.front(), &a);
    EXPECT_EQ(*one.begin(), &a);

    // Taken before the move, to have something to compare the moved list with.
    PluginGraphNode::Neighbours copy = one;
    PluginGraphNode::Neighbours moved = std::move(one);
    // The list relies on a stronger rule than "valid but unspecified": a moved-from list is empty.
    EXPECT_TRUE(one.empty());
    EXPECT_TRUE(moved == copy);
    moved.push_back(&b); // from one in place to a block of its own
    EXPECT_TRUE(moved == PluginGraphNode::Neighbours({&a, &b}));
    // Growing the moved list must not reach the copy, which still holds one node.
    EXPECT_EQ(copy.size(), 1u);
    copy = moved;
    EXPECT_TRUE(copy == moved);
    // Goes the other way, replacing a list of two with a list of one.
    moved = PluginGraphNode::Neighbours({&b});
    EXPECT_EQ(moved.back(), &b);
    moved.clear();
    EXPECT_TRUE(moved.empty());

    // A null reference is kept like any other, alone or not.
    PluginGraphNode::Neighbours nulls;
    // The size must be 1 here, so a list cannot take a null pointer as the sign that it is empty.
    nulls.push_back(nullptr);
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0], nullptr);
    nulls.push_back(&a);
    nulls.push_back(nullptr);
    EXPECT_TRUE(nulls == PluginGraphNode::Neighbours({nullptr, &a, nullptr}));
}
