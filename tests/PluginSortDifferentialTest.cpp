// plugin-sort's own sort against the library's PluginGraph, on seeded random plugin sets: the
// same order or the same first error in process, and the built tool's whole output, read from
// a file or standard input, against what the graph gives for the same lines.
#include "CompactSort.h"
#include "support/TestSupport.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <Vorn/ErrorLine.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::string_literals;

using TestSupport::Random;

struct Registered {
    std::string name, provides, requires_;
};

// Words alike up to a NUL, a 0x01 or a high byte, so that both sorts must keep every byte and
// order them as unsigned.
const std::string OddWords[] = {"b"s, "b\0"s, "b\x01"s, "b\x01\x01"s, "b\xff"s, "\xc2\x85"s};

// A feature list of `count` draws, blank-separated (tabs too when `tabs`), with repeats.
template <typename Pick>
std::string featureText(Random& random, std::uint32_t count, bool tabs, Pick pick) {
    const char* const separators[] = {" ", "  ", "\t", " \t "};
    std::string text = random.chance(20) ? " " : "";
    for (std::uint32_t i = 0; i < count; ++i)
        text += (i ? separators[random.below(tabs ? 4 : 2)] : "") + pick();
    return text + (random.chance(20) ? " " : "");
}

// Few names and features, so that clashes, missing features, cycles and same-named plugins are
// all common; or a mostly valid layered set, each plugin requiring what earlier ones provide,
// registered shuffled and spoilt now and then (or only by cycles). Names begin with a letter and
// hold no tab or line feed, so that the same set can be written as plugin-sort's lines.
std::vector<Registered> plugins(Random& random, bool tabs) {
    const std::uint32_t size = random.below(random.chance(90) ? 12 : 60);
    std::vector<Registered> set;
    const std::uint32_t kind = random.below(3);
    if (kind == 0) {
        const std::uint32_t features = 1 + random.below(8);
        const std::uint32_t names = 1 + random.below(size + 2);
        auto feature = [&] {
            return random.chance(15) ? OddWords[random.below(6)]
                                     : "f" + std::to_string(random.below(features));
        };
        for (std::uint32_t i = 0; i < size; ++i)
            set.push_back(
                {(random.chance(10) ? "n\0"s : "n"s) + std::to_string(random.below(names)),
                 featureText(random, random.below(3), tabs, feature),
                 featureText(random, random.chance(40) ? 0 : random.below(4), tabs, feature)});
        return set;
    }
    std::vector<std::string> made;
    for (std::uint32_t i = 0; i < size; ++i) {
        Registered plugin{"m" + std::to_string(i), "", ""};
        if (!made.empty())
            plugin.requires_ = featureText(random, random.below(4), tabs,
                                           [&] { return made[random.below(made.size())]; });
        for (std::uint32_t k = random.below(3); k > 0; --k) {
            made.push_back("p" + std::to_string(i) + "_" + std::to_string(k));
            plugin.provides += made.back() + " ";
        }
        set.push_back(plugin);
    }
    for (std::uint32_t i = size; i > 1; --i)
        std::swap(set[i - 1], set[random.below(i)]);
    for (int spoil = 0; spoil < 3 && size > 1 && !made.empty() && random.chance(60); ++spoil) {
        Registered& victim = set[random.below(size)];
        const std::string& feature = made[random.below(made.size())];
        Registered& other = set[random.below(size)];
        switch (random.below(kind == 2 ? 3 : 6)) {
        case 0:
        case 1:
        case 2: // a cycle, when both provide something
            if (!victim.provides.empty() && !other.provides.empty()) {
                victim.requires_ += " " + other.provides.substr(0, other.provides.find(' '));
                other.requires_ += " " + victim.provides.substr(0, victim.provides.find(' '));
            }
            break;
        case 3:
            victim.requires_ += " missing" + std::to_string(random.below(3));
            break;
        case 4:
            victim.provides += " " + feature;
            break;
        default:
            victim.name = other.name;
            break;
        }
    }
    return set;
}

// "sorted" and the names one a line, or "failed " and the message.
std::string graphOutcome(const std::vector<Registered>& set) {
    PluginGraph graph;
    for (const Registered& plugin : set)
        graph.newPlugin(plugin.name, plugin.provides, plugin.requires_);
    try {
        graph.topoSort();
    } catch (const Plugin::Exception&) {
        return "failed " + graph.failure().message();
    }
    std::string text = "sorted\n";
    for (const PluginGraphNode& node : graph)
        text += node.name_ + "\n";
    return text;
}

std::string compactOutcome(const std::vector<Registered>& set) {
    PluginSort::CompactSort compact;
    for (const Registered& plugin : set)
        compact.add(plugin.name, plugin.provides, plugin.requires_);
    if (!compact.sort())
        return "failed " + compact.message();
    std::string text = "sorted\n";
    for (PluginSort::CompactSort::Position plugin : compact.order())
        text += std::string(compact.name(plugin)) + "\n";
    return text;
}

std::string describe(const std::vector<Registered>& set) {
    std::string text;
    for (const Registered& plugin : set)
        text += Vorn::escapeControl("{" + plugin.name + "|" + plugin.provides + "|" +
                                    plugin.requires_ + "}") +
                "\n";
    return text;
}

// How many sets of each outcome a test saw, so that a generator that stops producing some kind
// fails the test instead of weakening it.
struct Tally {
    int sorted = 0, clash = 0, missing = 0, cyclic = 0;
    void count(const std::string& outcome) {
        if (outcome.rfind("sorted", 0) == 0)
            ++sorted;
        else if (outcome.find(" provide same features?") != std::string::npos)
            ++clash;
        else if (outcome.find(" - not provided by any known plugin") != std::string::npos)
            ++missing;
        else
            ++cyclic;
    }
    void expectAtLeast(int each) const {
        EXPECT_GE(sorted, each);
        EXPECT_GE(clash, each);
        EXPECT_GE(missing, each);
        EXPECT_GE(cyclic, each);
    }
};

} // namespace

TEST(PluginSortDifferential, TheCompactSortSortsAsTheGraph) {
    Random random(20270105);
    Tally tally;
    for (int i = 0; i < 8000 && !::testing::Test::HasFailure(); ++i) {
        const std::vector<Registered> set = plugins(random, true);
        const std::string expected = graphOutcome(set);
        EXPECT_EQ(compactOutcome(set), expected) << "case " << i << ":\n" << describe(set);
        tally.count(expected);
    }
    tally.expectAtLeast(800);
}

TEST(PluginSortDifferential, TheToolPrintsWhatTheGraphGives) {
    Random random(5);
    Tally tally;
    TestSupport::TempDir dir("plugin-sort");
    const std::string path = dir / "plugins.txt";
    for (int i = 0; i < 150 && !::testing::Test::HasFailure(); ++i) {
        const std::vector<Registered> set = plugins(random, false);
        std::string content;
        for (const Registered& plugin : set) {
            if (random.chance(10))
                content += random.chance(50) ? "# " + plugin.name + "\n" : " \t\n";
            content += plugin.name + "\t" + plugin.provides + "\t" + plugin.requires_ + "\n";
        }
        if (!content.empty() && random.chance(30))
            content.pop_back(); // a last line without its line feed
        dir.write("plugins.txt", content);
        const bool standardInput = random.chance(30);
        const std::string command = std::string("'") + PLUGIN_SORT_BINARY + "' " +
                                    (standardInput ? "- <'" + path + "'" : "'" + path + "'") +
                                    " >'" + dir.path() + "/out' 2>'" + dir.path() + "/err'";
        const int raw = std::system(command.c_str());

        const std::string outcome = graphOutcome(set);
        tally.count(outcome);
        const bool sorted = outcome.rfind("sorted\n", 0) == 0;
        std::string out;
        if (sorted)
            for (std::size_t at = 7, end; (end = outcome.find('\n', at)) != std::string::npos;
                 at = end + 1)
                out += Vorn::escapeControl(outcome.substr(at, end - at)) + "\n";
        SCOPED_TRACE("case " + std::to_string(i) + ":\n" + describe(set));
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, sorted ? 0 : 1);
        EXPECT_EQ(TestSupport::readFile(dir / "out"), out);
        EXPECT_EQ(TestSupport::readFile(dir / "err"),
                  sorted ? "" : Vorn::escapeControl("plugin-sort: " + outcome.substr(7)) + "\n");
    }
    tally.expectAtLeast(10);
}
