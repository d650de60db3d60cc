// Explanations whose cause lies in another file, in plugin-host and plugin-inspect alike: the
// provider of a missing feature that gave nothing (it did not open, admission skipped it, it
// registers under another key, or it has no notes to tell), and a symbol that a sibling
// defines but that opens after the file needing it.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

using TestSupport::runProgram;
using TestSupport::ToolRun;

/// The lines of `text` that begin with `prefix`, each with its line feed.
std::string linesFrom(const std::string& text, const std::string& prefix) {
    std::string kept;
    for (const std::string& line : TestSupport::lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            kept += line + "\n";
    return kept;
}

/// Copies each fixture (a path below the fixture directory, then ">" and the name to give it
/// when it is not its own) into `dir`.
void stage(const std::string& dir, const std::vector<std::string>& fixtures) {
    for (const std::string& fixture : fixtures) {
        const std::string::size_type arrow = fixture.find('>');
        const std::string from = fixture.substr(0, arrow);
        const std::string name = arrow == std::string::npos ? from.substr(from.rfind('/') + 1)
                                                            : fixture.substr(arrow + 1);
        TestSupport::copyFile(TestSupport::fixturePlugin(from), dir + "/" + name);
    }
}

TEST(CrossFileCause, TheProviderThatGaveNothingIsNamedWithWhy) {
    const struct {
        const char* what;
        std::vector<std::string> fixtures;
        const char* unprovided; ///< the line that was there before, kept as it was
        const char* cause;      ///< the line after it, @P@ standing for the directory
        const char* list;       ///< --files, or null for the whole directory
    } cases[] = {
        {"it failed to open",
         {"libZProv.so", "libZNeeds.so"},
         "explain: zneeds requires z, which no other plugin provides\n",
         "explain: @P@/libZProv.so declares zprov, which provides z, but failed to open: "
         "undefined-symbol: the symbol fixtureSymbolThatNobodyDefines, used by @P@/libZProv.so, "
         "is defined nowhere in scope\n",
         nullptr},
        {"admission skipped it",
         {"libAlpha.so>.libAlpha.so", "libBeta.so"},
         "explain: beta requires x, which no other plugin provides\n",
         "explain: @P@/.libAlpha.so declares alpha, which provides x, but admission skipped it: "
         "hidden name\n",
         nullptr},
        {"it registers under another key",
         {"libMistyped.so", "libBeta.so"},
         "explain: beta requires x, which no other plugin provides\n",
         "explain: @P@/libMistyped.so declares mistyped, which provides x, but registers it "
         "under the key \"Test\", not the load's \"test\"\n",
         nullptr},
        {"its registration was rejected",
         {"libTwinCore.so>libA.so", "libTwinExtra.so>libB.so", "libTwinUser.so"},
         "explain: twinuser requires tw2, which no other plugin provides\n",
         "explain: @P@/libB.so declares twin, which provides tw2, but its registration was "
         "rejected: Plugin twin is already being registered. (@P@/libA.so registered it "
         "first)\n",
         "libA.so libB.so libTwinUser.so"},
        {"a file without notes failed to open",
         {"predict/libOpenOtherClass.so", "libBeta.so"},
         "explain: beta requires x, which no other plugin provides\n",
         "explain: 1 file without metadata notes failed to open; it could have provided x: "
         "@P@/libOpenOtherClass.so\n",
         nullptr},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir root("cross-file" + std::to_string(++round));
        const std::string dir = root.mkdir("p");
        stage(dir, c.fixtures);
        std::string expected = std::string(c.unprovided) + c.cause;
        for (std::string::size_type at; (at = expected.find("@P@")) != std::string::npos;)
            expected.replace(at, 3, dir);
        std::vector<std::string> args{"--key", "test", "--search-path", root.path(), "p"};
        if (c.list)
            args.insert(args.end() - 1, {"--files", c.list});
        std::vector<std::string> explained = args;
        explained.insert(explained.begin(), "--explain");
        std::vector<std::string> ordered = args;
        ordered.insert(ordered.begin(), "--order");
        for (const auto& tool : {std::make_pair(PLUGIN_HOST_PATH, explained),
                                 std::make_pair(PLUGIN_INSPECT_PATH, args),
                                 std::make_pair(PLUGIN_INSPECT_PATH, ordered)}) {
            SCOPED_TRACE(tool.first + std::string(" ") + tool.second.front());
            const ToolRun run = runProgram(tool.first, tool.second);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(linesFrom(run.err, "explain: "), expected) << run.err;
        }
    }
}

/// The names of `dir` other than "." and "..", in the order the directory lists them.
std::vector<std::string> listed(const std::string& dir) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(dir.c_str());
    if (!stream)
        return names;
    while (const dirent* entry = ::readdir(stream))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    ::closedir(stream);
    return names;
}

TEST(CrossFileCause, ASymbolThatASiblingDefinesButOpensLaterNamesTheSibling) {
    const std::string user =
        TestSupport::readFile(TestSupport::fixturePlugin("predict/libOpenUsesEarlier.so"));
    const std::string definer =
        TestSupport::readFile(TestSupport::fixturePlugin("predict/libOpenEarlier.so"));
    for (bool listMode : {true, false}) {
        SCOPED_TRACE(listMode ? "listed" : "the whole directory");
        TestSupport::TempDir root("cross-file-symbol");
        const std::string dir = root.mkdir("p");
        // Over the directory, the user goes where the directory lists first; written in place,
        // the names keep their places.
        root.write("p/libA.so", "");
        root.write("p/libZ.so", "");
        std::vector<std::string> order{"libA.so", "libZ.so"};
        if (!listMode)
            order = listed(dir);
        ASSERT_EQ(order.size(), 2u);
        root.write("p/" + order[0], user);
        root.write("p/" + order[1], definer);
        std::vector<std::string> args{"--key", "test", "--search-path", root.path(), "p"};
        if (listMode)
            args.insert(args.end() - 1, {"--files", "libA.so libZ.so"});
        const std::string detail = "undefined-symbol: the symbol _Z23providedByEarlierPluginv "
                                   "(providedByEarlierPlugin()), used by " +
                                   dir + "/" + order[0] + ", is defined nowhere in scope; " + dir +
                                   "/" + order[1] + ", which defines it, opens after this file\n";
        std::vector<std::string> reported = args;
        reported.insert(reported.begin(), "--report");
        const ToolRun host = runProgram(PLUGIN_HOST_PATH, reported);
        EXPECT_NE(host.out.find("      " + detail), std::string::npos) << host.out;
        const ToolRun inspected = runProgram(PLUGIN_INSPECT_PATH, args);
        EXPECT_NE(inspected.out.find("  would not open: " + detail), std::string::npos)
            << inspected.out;
        EXPECT_EQ(inspected.status, host.status);
        EXPECT_EQ(host.status, listMode ? 1 : 0);
    }
}

} // namespace
