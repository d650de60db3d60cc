// PluginGraph::topoSort against the straightforward reference sort, on seeded random plugin
// sets: the same orders, errors, edges, counts, dumps and retries.
#include "PluginGraphFailureText.h"
#include "PluginGraphState.h"
#include "support/ReferenceSort.h"
#include "support/TestSupport.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using TestSupport::Random;

// A feature text of `count` draws from `pick`, with random blanks, tabs and repeats.
std::string featureText(Random& random, std::uint32_t count,
                        const std::function<std::string()>& pick) {
    static const char* const separators[] = {" ", "\t", "  ", " \t "};
    std::string text = random.chance(20) ? " " : "";
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i > 0)
            text += separators[random.below(4)];
        text += pick();
    }
    return text + (random.chance(20) ? "\t" : "");
}

// Anything goes: a few names and features, so clashes, missing features, cycles and
// same-named nodes are all common.
std::vector<Registration> anyPlugins(Random& random, std::uint32_t size) {
    const std::uint32_t features = 1 + random.below(8);
    const std::uint32_t names = 1 + random.below(size + 2);
    auto feature = [&] { return "f" + std::to_string(random.below(features)); };
    std::vector<Registration> plugins;
    for (std::uint32_t i = 0; i < size; ++i) {
        plugins.push_back({"n" + std::to_string(random.below(names)),
                           featureText(random, random.below(3), feature),
                           featureText(random, random.chance(40) ? 0 : random.below(4), feature)});
    }
    return plugins;
}

// A mostly valid set: unique providers, requirements of features of plugins made earlier,
// registered in shuffled order (or, unless `shuffled`, in the order made, every provider
// first), then optionally spoilt (up to three times) by a cycle, a missing feature, a shared
// provision or a reused name.
std::vector<Registration> layeredPlugins(Random& random, std::uint32_t size,
                                         std::uint32_t spoilPercent, bool cycleOnly = false,
                                         bool shuffled = true) {
    std::vector<Registration> plugins;
    std::vector<std::string> made;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t provideCount = random.below(3);
        std::string provides;
        for (std::uint32_t k = 0; k < provideCount; ++k)
            provides += "p" + std::to_string(i) + "_" + std::to_string(k) + " ";
        std::string requires_;
        if (!made.empty())
            requires_ = featureText(random, random.below(4),
                                    [&] { return made[random.below(made.size())]; });
        for (std::uint32_t k = 0; k < provideCount; ++k)
            made.push_back("p" + std::to_string(i) + "_" + std::to_string(k));
        plugins.push_back({"m" + std::to_string(i), provides, requires_});
    }
    for (std::uint32_t i = size; shuffled && i > 1; --i)
        std::swap(plugins[i - 1], plugins[random.below(i)]);

    for (int spoil = 0; spoil < 3 && size > 1 && random.chance(spoilPercent); ++spoil) {
        Registration& victim = plugins[random.below(size)];
        switch (random.below(cycleOnly ? 1 : 4)) {
        case 0: // a cycle, unless the feature is the victim's own
            if (!made.empty())
                plugins[random.below(size)].requires_ += " " + made[random.below(made.size())];
            break;
        case 1:
            victim.requires_ += " missing" + std::to_string(random.below(3));
            break;
        case 2:
            if (!made.empty())
                victim.provides += " " + made[random.below(made.size())];
            break;
        default:
            victim.name = plugins[random.below(size)].name;
            break;
        }
    }
    return plugins;
}

// Plugins that require nothing, so that every node is ready at once; a few names and features,
// so that names and provisions are often shared.
std::vector<Registration> independentPlugins(Random& random, std::uint32_t size) {
    const std::uint32_t names = 1 + random.below(2 * size + 2);
    const std::uint32_t features = 1 + random.below(2 * size + 2);
    auto feature = [&] { return "f" + std::to_string(random.below(features)); };
    std::vector<Registration> plugins;
    for (std::uint32_t i = 0; i < size; ++i)
        plugins.push_back({"i" + std::to_string(random.below(names)),
                           featureText(random, random.below(3), feature), ""});
    return plugins;
}

// Everything observable about a graph, with nodes named by registration number so that
// same-named nodes stay apart: lists, flags, counts and edges of every node ever registered.
class Observer {
public:
    void noteNewNodes(PluginGraph& graph) {
        for (PluginGraphNode& node : graph.nodes_)
            if (ids_.emplace(&node, static_cast<int>(ids_.size())).second)
                all_.push_back(&node);
    }

    std::string state(PluginGraph& graph) const {
        std::ostringstream out;
        out << "sorted " << graph.sorted_ << "\nnodes_ " << idsOf(graph.nodes_) << "\noutput_ "
            << idsOf(graph.output_) << "\n";
        for (const PluginGraphNode* node : all_) {
            out << ids_.at(node) << " " << node->name_ << " appended " << node->appended_
                << " pending " << node->pendingCount_ << " before";
            for (const PluginGraphNode* before : node->nodesBeforeMe_)
                out << " " << ids_.at(before);
            out << " after";
            for (const PluginGraphNode* after : node->nodesAfterMe_)
                out << " " << ids_.at(after);
            out << "\n";
        }
        std::ostringstream dump;
        dump << graph;
        return out.str() + dump.str();
    }

private:
    std::string idsOf(const std::list<PluginGraphNode>& nodes) const {
        std::string text;
        for (const PluginGraphNode& node : nodes)
            text += std::to_string(ids_.at(&node)) + " ";
        return text;
    }

    std::map<const PluginGraphNode*, int> ids_;
    std::vector<const PluginGraphNode*> all_;
};

std::string sortError(const std::function<void()>& sort) {
    try {
        sort();
    } catch (const Plugin::Exception& e) {
        return e.what();
    }
    return "";
}

std::string describe(const std::vector<Registration>& plugins) {
    std::string text;
    for (const Registration& plugin : plugins)
        text += "{\"" + plugin.name + "\", \"" + plugin.provides + "\", \"" + plugin.requires_ +
                "\"}\n";
    return text;
}

// How many sorts of each outcome a test saw, so that a generator that stops producing some
// kind of plugin set fails the test instead of weakening it.
struct Tally {
    int sorted = 0;
    int clash = 0;
    int unresolved = 0;
    int cyclic = 0;
    int retries = 0;

    void count(const std::string& error, int round) {
        if (error.empty())
            ++sorted;
        else if (error == "Plugins have cyclic requirements")
            ++cyclic;
        else if (error.find(" provide same features?") != std::string::npos)
            ++clash;
        else
            ++unresolved;
        retries += round > 0;
    }
    void expectAtLeast(int each, int cyclicCount) const {
        EXPECT_GE(sorted, each);
        EXPECT_GE(clash, each);
        EXPECT_GE(unresolved, each);
        EXPECT_GE(cyclic, cyclicCount);
        EXPECT_GE(retries, each);
    }
};

// Sorts the same plugins with both sorts, then up to two more times after adding a few new
// plugins (or none), comparing everything after each round. False at the first difference.
bool sortsAlike(Random& random, const std::vector<Registration>& plugins,
                const std::function<std::vector<Registration>(Random&)>& more, Tally& tally) {
    PluginGraph fast, reference;
    Observer fastSeen, referenceSeen;
    std::vector<Registration> all = plugins;
    registerAll(fast, plugins);
    registerAll(reference, plugins);
    for (int round = 0; round < 3; ++round) {
        fastSeen.noteNewNodes(fast);
        referenceSeen.noteNewNodes(reference);
        SCOPED_TRACE("round " + std::to_string(round) + " of plugins:\n" + describe(all));
        EXPECT_EQ(fastSeen.state(fast), referenceSeen.state(reference)) << "before sorting";
        PluginGraphFailure expected;
        const std::string fastError = sortError([&] { fast.topoSort(); });
        const std::string referenceError =
            sortError([&] { referenceTopoSort(reference, expected); });
        EXPECT_EQ(fastError, referenceError);
        EXPECT_EQ(failureText(fast.failure()), failureText(expected));
        EXPECT_EQ(fast.failure().message(), fastError);
        EXPECT_EQ(fast.failure().kind, kindOf(fastError));
        EXPECT_EQ(fastSeen.state(fast), referenceSeen.state(reference)) << "after sorting";
        if (::testing::Test::HasFailure())
            return false;
        tally.count(referenceError, round);
        if (random.chance(30))
            break;
        const std::vector<Registration> added =
            random.chance(50) ? more(random) : std::vector<Registration>();
        registerAll(fast, added);
        registerAll(reference, added);
        all.insert(all.end(), added.begin(), added.end());
    }
    return true;
}

} // namespace

TEST(PluginGraphDifferential, AnyPluginSetsSortAlike) {
    Random random(20240601);
    Tally tally;
    for (int i = 0; i < 6000; ++i) {
        const std::uint32_t size = random.below(random.chance(90) ? 10 : 40);
        auto more = [](Random& r) { return anyPlugins(r, 1 + r.below(3)); };
        if (!sortsAlike(random, anyPlugins(random, size), more, tally))
            break;
    }
    tally.expectAtLeast(1000, 10);
}

TEST(PluginGraphDifferential, LayeredPluginSetsSortAlike) {
    Random random(77);
    Tally tally;
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t size = random.below(random.chance(95) ? 30 : 200);
        auto more = [](Random& r) { return layeredPlugins(r, 1 + r.below(3), 50); };
        if (!sortsAlike(random, layeredPlugins(random, size, 60), more, tally))
            break;
    }
    tally.expectAtLeast(300, 100);
}

TEST(PluginGraphDifferential, ManySameNamedNodesSortAlike) {
    Random random(5);
    Tally tally;
    for (int i = 0; i < 2000; ++i) {
        std::vector<Registration> plugins = layeredPlugins(random, 1 + random.below(25), 30);
        for (Registration& plugin : plugins)
            if (random.chance(40))
                plugin.name = "same" + std::to_string(random.below(3));
        auto more = [](Random& r) { return anyPlugins(r, 1 + r.below(2)); };
        if (!sortsAlike(random, plugins, more, tally))
            break;
    }
    tally.expectAtLeast(100, 100);
}

// Sets in which no node waits (nothing required) or every provider is registered before its
// dependents, sorted again after a few plugins of any kind are added.
TEST(PluginGraphDifferential, ReadyAndOrderedPluginSetsSortAlike) {
    Random random(31);
    Tally tally;
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t size = random.below(random.chance(90) ? 20 : 150);
        auto more = [](Random& r) { return anyPlugins(r, 1 + r.below(3)); };
        const std::vector<Registration> plugins =
            random.chance(50) ? independentPlugins(random, size)
                              : layeredPlugins(random, size, 60, false, false);
        if (!sortsAlike(random, plugins, more, tally))
            break;
    }
    tally.expectAtLeast(100, 20);
}

TEST(PluginGraphDifferential, CyclicPluginSetsSortAlike) {
    Random random(99);
    Tally tally;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t size = 2 + random.below(random.chance(95) ? 30 : 150);
        auto more = [](Random& r) { return layeredPlugins(r, 1 + r.below(3), 30, true); };
        if (!sortsAlike(random, layeredPlugins(random, size, 90, true), more, tally))
            break;
    }
    EXPECT_GE(tally.cyclic, 400);
    EXPECT_GE(tally.retries, 1000);
}
