// plugin-inspect against real loads: over the same plugin directories, its predicted order and
// error must be what plugin-host prints after loading them, and it must run no plugin code.
#include "Inspection.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include "support/Regex.h"
#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::runProgram;
using TestSupport::ToolRun;

// Runs plugin-inspect, which predicts a plugin load without opening the libraries, and holds it
// against plugin-host loading the same directories. Most tests stage fixture libraries in a
// temporary root, run one or both tools and compare order, errors, explanations, traces or
// reports. Others damage ELF images byte by byte and require an orderly report instead of a crash.
// The replay tests work inside the test process: one EventLog observes a real load, another the
// prediction, and the recorded lines must be equal. Small text helpers strip what may differ
// between the tools, such as message prefixes and times.
ToolRun inspect(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runProgram(PLUGIN_INSPECT_PATH, args, env);
}

/// The lines of `text` that `keep` accepts, each ended by a line feed; `keep` may shorten the
/// line it is given.
std::string keptLines(const std::string& text, const std::function<bool(std::string&)>& keep) {
    // Walks the text line by line. A last line without a line feed is still offered to keep and
    // gets one when it is accepted; empty text gives empty text.
    std::string out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (keep(line))
            out += line + "\n";
        start = end + 1;
    }
    return out;
}

/// The lines of `err` that begin with `prefix`, without it.
std::string linesAfter(const std::string& err, const std::string& prefix) {
    // Given "explain: a" and "other: b" on two lines and the prefix "explain: ", only "a" comes
    // back. Removing the prefix lets the messages of two tools with different names be compared
    // directly.
    return keptLines(err, [&](std::string& line) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            return false;
        line.erase(0, prefix.size());
        return true;
    });
}

// Drops the lines that begin with an opening bracket and copies the others unchanged. Unlike
// keptLines it adds no line feed to a last line that has none, so the comparison with the other
// tool's output stays exact.
std::string withoutInitLines(const std::string& out) {
    std::string kept;
    std::string::size_type start = 0;
    while (start < out.size()) {
        std::string::size_type end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out[start] != '[')
            kept += out.substr(start, end - start);
        start = end;
    }
    return kept;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Used to fill placeholders such as @ROOT@ in options and environment items. The search goes on
// behind the inserted text, and the searched text must not be empty or the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// One plugin set and how the load chooses from it, with what the real load is expected to
/// do, so that each case tests what it says. Options come after "--key test --search-path
/// @ROOT@" and, in list mode, "--files" with the staged names; a repeated option's last value
/// counts, in both tools.
struct PredictionCase {
    // Names the case in failure output through SCOPED_TRACE.
    const char* what;
    /// Fixture stems, staged as libSTEM.so, or "STEM>NAME" for a copy under another name.
    std::vector<std::string> files;
    // These follow the common arguments, so a --key or --search-path given here overrides the one
    // that stage puts first.
    std::vector<std::string> options = {};
    // When empty, the order is not checked against a fixed text; the outputs of the two tools are
    // still compared with each other.
    std::string expectedOrder = {};
    std::string expectedError = {}; ///< a part of the load's error; empty: it succeeds
    /// "NAME=VALUE"; @ROOT@ is the search root, @CTIME0@ the first file's change time.
    std::vector<std::string> env = {};
    // Decides whether the staged names are passed with --files or the tools scan the directory
    // themselves.
    bool listMode = true;
    std::string list = {}; ///< the plugin list's text, written to @ROOT@/list.json
    // The cases with a plugin list use testPlugins here, the same word as the key in their JSON
    // text.
    std::string dirName = "p";
};

// Stages one PredictionCase at a time, each in its own numbered root below a single temporary
// directory, so the files of one case cannot be seen by the next.
class PluginInspectPrediction : public ::testing::Test {
protected:
    /// Stages the case's files in a fresh root and returns the arguments of both tools.
    std::vector<std::string> stage(const PredictionCase& c, std::vector<std::string>& env) {
        const std::string root = root_.mkdir("root" + std::to_string(++roots_));
        std::string names;
        std::string firstPath;
        std::string lastPath;
        for (const std::string& file : c.files) {
            // "Alpha>libAlpha2.so" copies the fixture libAlpha.so under the name libAlpha2.so.
            // Without the arrow, find gives npos, the substr takes the whole text as the stem, and
            // the name becomes the usual libSTEM.so.
            const std::string::size_type arrow = file.find('>');
            const std::string stem = file.substr(0, arrow);
            const std::string name =
                arrow == std::string::npos ? "lib" + stem + ".so" : file.substr(arrow + 1);
            // The first and the last path are remembered for the change-time limit below, which
            // has to fall between those two files.
            lastPath = TestSupport::copyFile(TestSupport::fixturePlugin("lib" + stem + ".so"),
                                             root + "/" + c.dirName + "/" + name);
            if (firstPath.empty())
                firstPath = lastPath;
            names += (names.empty() ? "" : " ") + name;
        }
        // The list is first written beside the case roots under its own number and then copied
        // into this case's root, where the @ROOT@/list.json of the environment item finds it.
        if (!c.list.empty())
            TestSupport::copyFile(root_.write("list" + std::to_string(roots_), c.list),
                                  root + "/list.json");
        for (const std::string& item : c.env) {
            // This needs at least two staged files. With Alpha and Lone, the pause and the chmod
            // give libLone.so a later change time than libAlpha.so, so a limit equal to Alpha's
            // time admits Alpha and leaves Lone out.
            if (contains(item, "@CTIME0@")) {
                // Changes the last file's status after the first's: a limit at the first
                // file's change time then tells them apart.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ::chmod(lastPath.c_str(), 0755);
                env.push_back(replaced(item, "@CTIME0@",
                                       TestSupport::exactText(TestSupport::ctimeOf(firstPath))));
            } else {
                env.push_back(replaced(item, "@ROOT@", root));
            }
        }
        // The same vector goes to both tools, which keeps the comparison fair; it holds only
        // options that both of them know.
        std::vector<std::string> args{"--key", "test", "--search-path", root};
        if (c.listMode)
            args.insert(args.end(), {"--files", names});
        for (const std::string& option : c.options)
            args.push_back(replaced(option, "@ROOT@", root));
        args.push_back("--order");
        args.push_back(c.dirName);
        return args;
    }

    TestSupport::TempDir root_{"plugin-inspect"};
    // Incremented before use, so the first case gets root1. The list file carries the same number.
    int roots_ = 0;
};

} // namespace

// Each case runs the real load first and then the prediction, with the same arguments and
// environment. The load is checked against the expectation written in the case, and the prediction
// against the load, so a wrong expectation and a wrong prediction show up as different failures.
TEST_F(PluginInspectPrediction, OrderAndErrorAreThoseOfTheRealLoad) {
    const std::string examples = EXAMPLES_DIR;
    // Shared by both cases over the examples directory: choosing the group services changes which
    // plugins are initialised, but not the order that is printed.
    const std::string demoOrder = "config (core)\nlog (core)\nnet (core)\nmetrics (services)\n"
                                  "http (services)\ndashboard (services)\n";
    const std::string listEnv = "TEST_PLUGIN_JSON_FPATH=@ROOT@/list.json";
    // The values follow the order of PredictionCase's fields, and trailing ones may be left out.
    // An empty order beside an empty error means only that the load must succeed and that both
    // tools must print the same.
    const PredictionCase cases[] = {
        {"the examples",
         {},
         {"--key", "demo", "--search-path", examples},
         demoOrder,
         "",
         {},
         false,
         "",
         "demo"},
        {"the examples, one group",
         {},
         {"--key", "demo", "--search-path", examples, "--group", "services"},
         demoOrder,
         "",
         {},
         false,
         "",
         "demo"},
        {"fixtures listed",
         {"Gamma", "Beta", "Lone", "Alpha"},
         {},
         "alpha (core)\nbeta (core)\ngamma (extra)\nlone ()\n"},
        {"fixtures, the whole directory",
         {"Gamma", "Beta", "Lone", "Alpha", "Chain0", "Chain1", "Chain2"},
         {},
         "",
         "",
         {},
         false},
        {"a chain and an independent plugin", {"Chain3", "Chain2", "Chain1", "Chain0", "Alpha"}},
        {"a cycle of two",
         {"CycleP", "CycleQ", "Alpha"},
         {},
         "",
         "Plugins have cyclic requirements"},
        {"a cycle of three, the whole directory",
         {"TriA", "TriB", "TriC", "Alpha"},
         {},
         "",
         "Plugins have cyclic requirements",
         {},
         false},
        {"two cycles through one plugin",
         {"Hub", "Spoke1", "Spoke2"},
         {},
         "",
         "Plugins have cyclic requirements"},
        {"a missing requirement", {"Alpha", "Needy"}, {}, "", "nothere"},
        {"a plugin's own feature does not count", {"SelfNeedy"}, {}, "", "elsewhere"},
        {"a clash of providers", {"Alpha", "DupA", "DupB"}, {}, "", "provide same features?"},
        {"two providers that require nothing",
         {"InspectSharedA", "InspectSharedB", "Lone"},
         {},
         "inspectshareda (core)\ninspectsharedb (core)\nlone ()\n"},
        {"a duplicate name: the first file stands",
         {"Beta", "Alpha", "Alpha>libAlpha2.so"},
         {},
         "alpha (core)\nbeta (core)\n"},
        {"a duplicate name, the whole directory",
         {"Alpha", "Alpha>libAlphaCopy.so", "Beta"},
         {},
         "alpha (core)\nbeta (core)\n",
         "",
         {},
         false},
        {"a key mismatch", {"KeyedA", "KeyedB", "Alpha"}, {"--key", "keyA"}, "keyeda ()\n"},
        {"several registrations in each of two units",
         {"Metadata"},
         {"--key", "meta"},
         "first (core)\nsecond ()\ntabs\tand blanks (grp)\nutf8-\xc3\xa9t\xc3\xa9 (core)\n"
         "joined-name (core)\nlong (core)\ncut (core)\nmore-one (core)\nmore-two (extra)\n"},
        {"several registrations in each of two units, one from a header",
         {"MetadataOrder"},
         {"--key", "order"},
         "a1 (core)\na2 (core)\na4 (core)\nb1 (core)\nb2 (core)\nb3 (core)\n"},
        {"two registrations of one name in one unit: the first stands",
         {"Twice", "Alpha"},
         {},
         "alpha (core)\ntwice (core)\n"},
        {"plugins of other keys only", {"KeyedA", "KeyedB"}, {}, "", "", {}, false},
        {"group split: the sort still takes every group",
         {"Alpha", "Beta", "Gamma", "Behind"},
         {"--group", "core"},
         "",
         "requires \"p \" - not provided"},
        {"group split: a dependency across groups",
         {"Alpha", "Beta", "Gamma"},
         {"--group", "extra"},
         "alpha (core)\nbeta (core)\ngamma (extra)\n"},
        {"a plugin list, the whole directory",
         {"Alpha", "Beta", "Lone"},
         {},
         "alpha (core)\nbeta (core)\n",
         "",
         {"V9_CURRENT_PACKAGE=pkg", listEnv},
         false,
         R"({"testPlugins": ["libAl*.so", "libB?ta.so"]})",
         "testPlugins"},
        {"a plugin list, listed files",
         {"Alpha", "Beta", "Lone"},
         {},
         "",
         "beta requires \"x \" - not provided",
         {"V9_CURRENT_PACKAGE=pkg", listEnv},
         true,
         R"({"testPlugins": ["libBeta.so", "libLone.so"]})",
         "testPlugins"},
        {"a change-time limit",
         {"Alpha", "Lone"},
         {},
         "alpha (core)\n",
         "",
         {"FWK_PLUGIN_CTIME_LIMIT=@CTIME0@"}},
        {"a change-time limit that is not a number",
         {"Alpha", "Lone"},
         {},
         "",
         "",
         {"FWK_PLUGIN_CTIME_LIMIT=abc"},
         false},
        {"a change-time limit out of range",
         {"Alpha", "Lone"},
         {},
         "",
         "Cannot strtod: FWK_PLUGIN_CTIME_LIMIT=1e999: ",
         {"FWK_PLUGIN_CTIME_LIMIT=1e999"}},
        {"a search path whose second prefix exists",
         {"Alpha"},
         {"--search-path", "/nonexistent-plugin-inspect:@ROOT@"},
         "alpha (core)\n"},
        {"a search path where no prefix exists",
         {"Alpha"},
         {"--search-path", "/nonexistent-plugin-inspect"},
         "",
         "Cannot find plugin directory p anywhere in /nonexistent-plugin-inspect"},
        {"the default root, without the directory",
         {},
         {"--search-path", ""},
         "",
         "",
         {},
         false,
         "",
         "nonexistent-plugin-inspect-dir"},
    };
    for (const PredictionCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env;
        const std::vector<std::string> args = stage(c, env);
        std::vector<std::string> hostArgs = args;
        // Only the host is asked for explanations. The prediction prints them without being told,
        // and the two sets of lines are compared below.
        hostArgs.insert(hostArgs.begin(), "--explain");
        ToolRun host = runProgram(PLUGIN_HOST_PATH, hostArgs, env);
        // The examples' inits print a line each; only the order is the load's.
        host.out = withoutInitLines(host.out);
        const ToolRun inspected = inspect(args, env);

        // A tool ended by a signal would leave output that says nothing about the prediction, so
        // the test stops there.
        ASSERT_EQ(host.signal, 0);
        ASSERT_EQ(inspected.signal, 0);
        if (!c.expectedOrder.empty()) {
            EXPECT_EQ(host.out, c.expectedOrder);
        }
        if (c.expectedError.empty()) {
            EXPECT_EQ(host.status, 0) << host.err;
        } else {
            // Only lines with the tool's own prefix are searched, so a matching word in an event
            // line does not satisfy the case.
            EXPECT_TRUE(contains(linesAfter(host.err, "plugin-host: "), c.expectedError))
                << host.err;
        }

        // From here on the prediction is judged only by what the load did: standard output and
        // status as they are, errors and explanations with the tool names removed.
        EXPECT_EQ(inspected.out, host.out);
        EXPECT_EQ(inspected.status, host.status) << inspected.err;
        EXPECT_EQ(linesAfter(inspected.err, "plugin-inspect: "),
                  linesAfter(host.err, "plugin-host: "));
        EXPECT_EQ(linesAfter(inspected.err, "explain: "), linesAfter(host.err, "explain: "));
        // Two empty explanations would also be equal, so a cyclic case must show at least one
        // cycle.
        if (contains(c.expectedError, "cyclic")) {
            EXPECT_TRUE(contains(inspected.err, "explain: cycle: ")) << inspected.err;
        }
    }
}

// A listed file that is missing ends the load with status 1 in both tools. Only the start of the
// message is compared, up to the path; for the prediction, the system's reason is checked
// separately.
TEST(PluginInspect, AListedFileThatDoesNotOpenEndsThePredictedLoad) {
    TestSupport::TempDir root("plugin-inspect-missing");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    const std::vector<std::string> args{
        "--key", "test", "--search-path", root.path(), "--files", "libAlpha.so libNone.so", "p"};
    const ToolRun host = runProgram(PLUGIN_HOST_PATH, args);
    const ToolRun inspected = inspect(args);
    EXPECT_EQ(host.status, 1);
    EXPECT_EQ(inspected.status, 1);
    // The dynamic linker's words are not known without it; the path and the cause are.
    const std::string opening = " Cannot open library: " + root / "p/libNone.so" + " ";
    // The message itself begins with a blank, so two blanks follow the colon of the tool's name.
    // The blank behind the path keeps a longer file name from matching.
    EXPECT_TRUE(contains(host.err, "plugin-host: " + opening)) << host.err;
    EXPECT_TRUE(contains(inspected.err, "plugin-inspect: " + opening)) << inspected.err;
    EXPECT_TRUE(contains(inspected.err, "No such file or directory")) << inspected.err;
}

// The witness library creates the file named by PLUGIN_WITNESS_FILE when its code runs. The
// prediction must describe the plugin in full and still leave no such file; the load that follows
// serves as the control.
TEST_F(PluginInspectPrediction, InspectingRunsNoneOfAPluginsCode) {
    TestSupport::TempDir root("plugin-inspect-witness");
    TestSupport::copyFile(TestSupport::fixturePlugin("libWitness.so"), root / "p/libWitness.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    // Nothing creates this path during staging, so its existence later can only come from the
    // library's code.
    const std::string witness = root / "ran";
    const std::vector<std::string> env{"PLUGIN_WITNESS_FILE=" + witness};
    const std::vector<std::string> args{"--key", "test", "--search-path", root.path(), "p"};

    const ToolRun inspected = inspect(args, env);
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_TRUE(
        contains(inspected.out, "  plugin witness [core] provides \"seen\" requires \"x\"\n"))
        << inspected.out;
    EXPECT_TRUE(contains(inspected.out, "order:\n  alpha (core)\n  witness (core)\n"))
        << inspected.out;
    // access returns 0 when the file exists. This check has to stand before the host run, which
    // creates the file.
    EXPECT_NE(::access(witness.c_str(), F_OK), 0) << "plugin-inspect ran the plugin's code";

    // The same library does leave the file when a load opens it.
    const ToolRun host = runProgram(PLUGIN_HOST_PATH, args, env);
    // Shows that the fixture works: if the load left no file either, the check above would prove
    // nothing.
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(::access(witness.c_str(), F_OK), 0);
}

// Compares the whole file section of the text report, one entry for each staged library: a hidden
// name, a plain plugin, a second file with the same plugin, a plugin under another key, a library
// without metadata, and one that registers the same name twice.
TEST(PluginInspect, ReportsEachFileWithItsDecision) {
    TestSupport::TempDir root("plugin-inspect-report");
    for (const char* stem : {"Alpha", "KeyedA", "NoInitCaller", "Twice"})
        TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + stem + ".so"),
                              root / (std::string("p/lib") + stem + ".so"));
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha2.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), root / "p/.libHidden.so");
    // The names are listed out of order on purpose, and the report shows them in ascending order.
    // The dot sorts before letters and digits, so .libHidden.so comes first and libAlpha.so
    // precedes libAlpha2.so, which is why the copy is the rejected duplicate.
    const std::string p = root / "p";
    const ToolRun run = inspect({"--key", "test", "--search-path", root.path(), "--files",
                                 "libTwice.so libAlpha2.so libNoInitCaller.so libKeyedA.so "
                                 ".libHidden.so libAlpha.so",
                                 "p"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The text is cut at the result line, so the warnings and the order can be checked separately
    // without fixing all of their wording here.
    EXPECT_EQ(run.out.substr(0, run.out.find("result: ")),
              "key: \"test\"\n"
              "directory " +
                  p +
                  ": exists\n"
                  "plugin list: none: V9_CURRENT_PACKAGE is not set, so every file is admitted\n"
                  "file " +
                  p +
                  "/.libHidden.so: skipped: hidden name\n"
                  "file " +
                  p +
                  "/libAlpha.so: declares\n"
                  "  plugin alpha [core] provides \"x\" requires \"\"\n"
                  "file " +
                  p +
                  "/libAlpha2.so: declares\n"
                  "  plugin alpha [core] provides \"x\" requires \"\": duplicate, rejected: Plugin "
                  "alpha is already being registered.\n"
                  "file " +
                  p +
                  "/libKeyedA.so: declares\n"
                  "  plugin keyeda [] provides \"\" requires \"\": other key \"keyA\"\n"
                  "file " +
                  p + "/libNoInitCaller.so: no metadata: registers at run time only\n" + "file " +
                  p +
                  "/libTwice.so: declares\n"
                  "  plugin twice [core] provides \"t\" requires \"\"\n"
                  "  plugin twice [second] provides \"other\" requires \"\": duplicate, rejected: "
                  "Plugin twice is already being registered.\n");
    // Only alpha and twice are left to load: the copy is rejected, keyeda belongs to another key,
    // and the library without metadata declares nothing.
    EXPECT_TRUE(contains(run.out, "result: the load would succeed\norder:\n  alpha (core)\n"))
        << run.out;
    for (const char* warning :
         {"warning: duplicate: the plugin name alpha was registered twice: ",
          "warning: other-key: the plugin keyeda of ", "warning: no-metadata: the file "})
        EXPECT_TRUE(contains(run.out, warning)) << warning << "\n" << run.out;
}

// The prediction's own warnings (no-metadata) fail nothing: plugin-host --strict cannot see them.
TEST(PluginInspect, StrictFailsOnTheLoadReportsWarnings) {
    // Each case gives the status without --strict and the status with it. Where the first is 0 and
    // the second 1, the load would succeed but its report carries a warning, such as a plugin of
    // another key or a provider outside the chosen group.
    const struct {
        const char* what;
        std::vector<std::string> stems;
        std::vector<std::string> options;
        int status;
        int strictStatus;
    } cases[] = {
        {"sound and silent", {"Alpha", "Beta"}, {}, 0, 0},
        {"no metadata", {"Alpha", "NoInitCaller"}, {}, 0, 0},
        {"another key", {"Alpha", "KeyedA"}, {}, 0, 1},
        {"a shared feature", {"InspectSharedA", "InspectSharedB", "Lone"}, {}, 0, 1},
        {"providers inside the group", {"Alpha", "Beta"}, {"--group", "core"}, 0, 0},
        {"a provider outside the group", {"Alpha", "Beta", "Gamma"}, {"--group", "extra"}, 0, 1},
        {"nothing under the key", {"KeyedB"}, {}, 0, 1},
        {"a failing sort", {"Needy"}, {}, 1, 1},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round number goes into the name of the temporary directory, so a failing path tells
        // which case it belongs to.
        TestSupport::TempDir root("plugin-inspect-strict" + std::to_string(++round));
        for (const std::string& stem : c.stems)
            TestSupport::copyFile(TestSupport::fixturePlugin("lib" + stem + ".so"),
                                  root / ("p/lib" + stem + ".so"));
        std::vector<std::string> args{"--key", "test", "--search-path", root.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("p");
        EXPECT_EQ(inspect(args).status, c.status);
        // The same arguments are used again with one option put in front, so any change of status
        // comes from --strict alone.
        args.insert(args.begin(), "--strict");
        const ToolRun strict = inspect(args);
        EXPECT_EQ(strict.status, c.strictStatus) << strict.out;
    }
}

// Runs each set of libraries twice, once resolving against plugin-host as the program and once
// with --no-resolve, and expects the same warnings both times.
TEST(PluginInspect, WarnsOfWeakReferencesThatNothingInScopeDefines) {
    // The three names stand in the order in which the warning prints them. The table keeps a
    // pointer into this string, so the string has to outlive the loop.
    const std::string hooks =
        "_ITM_deregisterTMCloneTable, _ITM_registerTMCloneTable, __gmon_start__";
    // Order matters in this table: a definition counts when its library opens before the user or
    // is needed by it. libWeakAlpha.so sorts before libWeakUser.so and helps, while libWeakZeta.so
    // sorts after it and comes too late.
    const struct {
        const char* what;
        std::vector<std::string> fixtures;
        const char* unresolved; ///< the names the warning lists, or null for no warning
    } cases[] = {
        {"the C runtime's, kept", {"keep/libKeepHooks.so"}, hooks.c_str()},
        {"the C runtime's, hidden by the macro", {"libAlpha.so"}, nullptr},
        {"one of the plugin's own", {"libWeakUser.so"}, "pluginLoaderWeakTarget"},
        {"defined by a file opened before it", {"libWeakAlpha.so", "libWeakUser.so"}, nullptr},
        {"defined by a file opened after it",
         {"libWeakUser.so", "libWeakZeta.so"},
         "pluginLoaderWeakTarget"},
        {"defined by a library it needs", {"libWeakNeeding.so"}, nullptr},
    };
    int round = 0;
    for (const auto& c : cases)
        for (const char* scope : {"--host", "--no-resolve"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + scope);
            TestSupport::TempDir root("plugin-inspect-weak" + std::to_string(++round));
            std::string files;
            for (const std::string& fixture : c.fixtures) {
                // Removes the build directory: "keep/libKeepHooks.so" becomes "libKeepHooks.so".
                // With no slash, rfind gives npos, adding 1 wraps it to 0, and the whole name is
                // kept.
                const std::string name = fixture.substr(fixture.rfind('/') + 1);
                TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root / ("p/" + name));
                files += (files.empty() ? "" : " ") + name;
            }
            std::vector<std::string> args{"--strict",  "--order", "--key", "test", "--search-path",
                                          root.path(), "--files", files,   scope};
            // --host takes the program as its value, so the path must follow it directly, before
            // the plugin directory.
            if (std::string(scope) == "--host")
                args.push_back(PLUGIN_HOST_PATH);
            args.push_back("p");
            const ToolRun run = inspect(args);
            const std::string warnings =
                linesAfter(run.err, "plugin-inspect: warning: unresolved-weak: ");
            // Ends this round before the path is built; from here on the case is known to expect a
            // warning.
            if (!c.unresolved) {
                EXPECT_EQ(warnings, "");
                continue;
            }
            // In each case that expects a warning, the library with the weak reference is the
            // first of the staged files, so the path is built from the first name in the list.
            const std::string path = root.path() + "/p/" + files.substr(0, files.find(' '));
            // The text is compared up to its first colon, which ends the sentence about the
            // references. A comma in the expected names marks the case with three of them;
            // otherwise the singular form is expected.
            EXPECT_EQ(
                warnings.substr(0, warnings.find(':')),
                "the file " + path + " carries " +
                    (std::strchr(c.unresolved, ',') ? "3 weak references" : "1 weak reference") +
                    " that no library in its scope defines (" + c.unresolved + ")");
            EXPECT_TRUE(contains(warnings, "PLUGINLOADER_HIDE_RUNTIME_HOOKS()")) << warnings;
            // A warning of the prediction's own: plugin-host --strict does not fail on it.
            EXPECT_EQ(run.status, 0);
        }
}

// The ELF headers of this build's class.
#if defined(__LP64__)
using Header = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
#else
using Header = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
#endif

/// Where the last loadable segment of a sound ELF image ends.
std::size_t loadableEnd(const std::string& image) {
    // The headers are copied out with memcpy because the bytes of a string need not be aligned for
    // these structures. Nothing is checked against the image's size, so the function may be given
    // only a complete image.
    Header header;
    std::memcpy(&header, image.data(), sizeof header);
    std::size_t end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        // The program header with index i lies i whole entries behind e_phoff, the offset of the
        // table in the file.
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        // Segments of other types are passed over. The largest end counts, wherever the segment
        // stands in the table.
        if (segment.p_type == PT_LOAD)
            end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

// Writes shortened copies of libAlpha.so beside an intact libBeta.so and inspects them in list
// mode and in directory mode. What must be reported depends on where the cut falls: in the
// headers, within the loadable segments, or behind them.
TEST(PluginInspect, DamagedFilesAreReportedAndNeverCrashTheTool) {
    TestSupport::TempDir root("plugin-inspect-damaged");
    const std::string library = TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so"));
    // The largest fixed cut is 4097 bytes, so the library must be at least that long; a larger cut
    // would make the write below read past the string.
    ASSERT_GT(library.size(), 4096u);
    TestSupport::copyFile(TestSupport::fixturePlugin("libBeta.so"), root / "p/libBeta.so");
    const std::string p = root / "p";
    const std::size_t segmentsEnd = loadableEnd(library);
    ASSERT_GT(segmentsEnd, 4096u);
    // Cuts in the headers, in the first page, through the segments and after them.
    std::vector<std::size_t> cuts{0, 1, 16, 63, 64, 65, 200, 1000, 4095, 4096, 4097};
    // Adds 31 cuts at equal fractions of the file. The loop ends before 32, so the complete file
    // is never among them.
    for (std::size_t k = 1; k < 32; ++k)
        cuts.push_back(library.size() * k / 32);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        {
            // The inner block closes the stream, and so writes out its buffer, before the tool
            // reads the file. Each round truncates and rewrites the same path.
            std::ofstream out(p + "/libAlpha.so", std::ios::binary | std::ios::trunc);
            out.write(library.data(), static_cast<std::streamsize>(cut));
        }
        for (bool listMode : {true, false}) {
            std::vector<std::string> args{"--key", "test", "--search-path", root.path()};
            if (listMode)
                args.insert(args.end(), {"--files", "libAlpha.so libBeta.so"});
            args.push_back("p");
            const ToolRun run = inspect(args);
            // This is the promise in the test's name: whatever the cut, the tool ends by itself
            // and not by a signal.
            ASSERT_EQ(run.signal, 0);
            if (cut >= segmentsEnd) {
                // Past the segments only sections are cut, which a load does not need.
                EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
                continue;
            }
            // Directory mode cannot succeed here either: libBeta.so requires x, and libAlpha.so,
            // the only provider of x in the directory, is damaged.
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_TRUE(contains(run.out, "file " + p + "/libAlpha.so: damaged: ")) << run.out;
            // Past the program header table, every cut lies in a loadable segment.
            const std::size_t headersEnd = 1000;
            // From this size on the reason is known more closely: the headers can be read, so the
            // damage must be named as a truncated segment.
            if (cut >= headersEnd) {
                EXPECT_TRUE(contains(run.out, "/libAlpha.so: damaged: truncated: segment "))
                    << run.out;
            }
            // A whole directory goes on past a damaged file; a list ends at it.
            if (listMode) {
                // In list mode the error goes to standard error with the path that failed, in the
                // same words that a load uses for a library it cannot open.
                EXPECT_TRUE(contains(run.err, "plugin-inspect:  Cannot open library: " + p +
                                                  "/libAlpha.so "))
                    << run.err;
            } else {
                // In directory mode the damaged file turns into a warning, and libBeta.so must
                // still be read and described.
                EXPECT_TRUE(contains(run.out, "file " + p + "/libBeta.so: declares")) << run.out;
                EXPECT_TRUE(contains(run.out, "warning: file-failed: the file " + p +
                                                  "/libAlpha.so failed to open: "))
                    << run.out;
            }
        }
    }
}

/// The first loadable segment's program header, to damage in place.
template <typename Edit> std::string withFirstLoad(std::string image, Edit edit) {
    // The image is taken by value, so the caller's copy stays as it was and the edited one is
    // returned.
    Header header;
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        // Points into the image, so the changed header can be copied back to the place it came
        // from.
        char* at = &image[header.e_phoff + i * sizeof segment];
        std::memcpy(&segment, at, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            // The edit receives the segment's file size and memory size by reference. Its
            // parameters are generic because their type differs between the two ELF classes.
            edit(segment.p_filesz, segment.p_memsz);
            std::memcpy(at, &segment, sizeof segment);
            // Only the first loadable segment is changed; going on would damage the others as
            // well.
            break;
        }
    }
    return image;
}

// Makes a set of truncated copies and one with an impossible segment, then compares two JSON
// reports: what plugin-inspect says the guard would refuse, and what a guarded load did refuse.
// Where the prediction gives a reason, the load must blame the file with the same words.
TEST(PluginInspect, TheGuardsScreenOfEachFileIsTheGuardedLoadsOwn) {
    TestSupport::TempDir root("plugin-inspect-screen");
    const std::string library = TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so"));
    const std::size_t segmentsEnd = loadableEnd(library);
    // Maps each file name to its bytes. The names are used again below to pick the entries of
    // these copies out of the report.
    std::map<std::string, std::string> copies;
    // The sizes run from two bytes, not even a whole magic number, through the headers and the
    // segments to the complete library. The last one is intact and serves as a copy the screen
    // should let pass.
    for (std::size_t cut : {std::size_t{2}, std::size_t{64}, std::size_t{1000}, std::size_t{4097},
                            segmentsEnd / 2, segmentsEnd - 1, library.size()})
        copies["libCut" + std::to_string(cut) + ".so"] = library.substr(0, cut);
    // ELF requires a segment's memory size to be at least its file size. One byte less breaks that
    // rule without shortening the file, so the fault shows only in the headers.
    copies["libSqueezed.so"] =
        withFirstLoad(library, [](auto& fileSize, auto& memorySize) { memorySize = fileSize - 1; });
    for (const auto& copy : copies)
        root.write("p/" + copy.first, copy.second);
    const std::vector<std::string> args{"--key", "test", "--search-path", root.path(), "p"};
    std::vector<std::string> inspectArgs = args;
    inspectArgs.insert(inspectArgs.begin(), {"--json", root / "inspected.json"});
    // The status is not checked because damaged files are expected here; only the report written
    // to the file is of interest.
    inspect(inspectArgs);
    const TestSupport::JsonValue inspected =
        TestSupport::parseJson(TestSupport::readFile(root / "inspected.json"));
    // Without a scanner the guard tells only what the headers show; the rest cannot be scanned.
    std::vector<std::string> hostArgs = args;
    // The scanner path names a file that was never created, and the guard's cache lies in the
    // temporary root, so nothing kept from another run can affect the verdicts.
    hostArgs.insert(hostArgs.begin(), {"--guard", "--json", root / "guarded.json"});
    runProgram(PLUGIN_HOST_PATH, hostArgs,
               {"PLUGIN_LOADER_SCANNER=" + root / "no-scanner",
                "PLUGIN_LOADER_GUARD_CACHE=" + root / "guard.cache"});
    const TestSupport::JsonValue guarded =
        TestSupport::parseJson(TestSupport::readFile(root / "guarded.json"));
    // The entries are indexed by path because the two reports are matched by file and not by
    // position. The pointers refer into guarded, which must stay alive and unchanged while they
    // are used.
    std::map<std::string, const TestSupport::JsonValue*> guardedFiles;
    for (const TestSupport::JsonValue& file : guarded["files"].items)
        guardedFiles[file["path"].string] = &file;
    // Counted so that the comparison cannot pass simply because the prediction refused nothing.
    int refused = 0;
    for (const TestSupport::JsonValue& file : inspected["files"].items) {
        const std::string& path = file["path"].string;
        // Entries that are not among the copies made above are left out.
        if (copies.count(path.substr(path.rfind('/') + 1)) == 0)
            continue;
        SCOPED_TRACE(path);
        ASSERT_EQ(guardedFiles.count(path), 1u);
        const TestSupport::JsonValue& host = *guardedFiles[path];
        // The field may be null, which counts as not blamed.
        const bool blamed = !host["guard"].isNull() && host["guard"].string == "blamed";
        if (!file["screen"].isNull()) {
            ++refused;
            EXPECT_TRUE(blamed);
            EXPECT_EQ(host["reason"].string, path + ": " + file["screen"].string);
        } else {
            // With no reason from the screen, the load may still blame the file, but only because
            // no scanner could be run on it.
            EXPECT_TRUE(!blamed || contains(host["reason"].string, ": it could not be scanned: "))
                << host["reason"].string;
        }
    }
    // The truncations through the segments and the squeezed segment.
    EXPECT_GE(refused, 3);
    // The text report must agree: the plugin of the squeezed copy is still described, and the
    // guard's refusal stands in the line below.
    const ToolRun text = inspect({"--key", "test", "--search-path", root.path(), "p"});
    EXPECT_TRUE(contains(text.out, "file " + root / "p/libSqueezed.so" +
                                       ": declares\n  guard: refused without opening: segment "))
        << text.out;
}

#if defined(__LP64__)
using DynamicEntry = Elf64_Dyn;
#else
using DynamicEntry = Elf32_Dyn;
#endif

/// The file offset of a dynamic entry's address in a sound ELF image, or 0 when it has none.
std::size_t dynamicOffset(const std::string& image, std::int64_t tag) {
    // Works in two passes. The first collects the loadable segments and the dynamic segment; the
    // second looks for the tag and turns its virtual address into an offset in the file.
    Header header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<ProgramHeader> loads;
    // Starts zeroed, so an image without a dynamic segment gives an empty range, the second loop
    // does nothing, and the result is 0.
    ProgramHeader dynamic{};
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD)
            loads.push_back(segment);
        else if (segment.p_type == PT_DYNAMIC)
            dynamic = segment;
    }
    // An entry is read only when all of it lies within the segment, so a remainder at the end is
    // ignored.
    for (std::size_t at = dynamic.p_offset;
         at + sizeof(DynamicEntry) <= dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(DynamicEntry)) {
        DynamicEntry entry;
        std::memcpy(&entry, image.data() + at, sizeof entry);
        if (entry.d_tag != tag)
            continue;
        // A segment at address 0x2000 and file offset 0x1000 turns the address 0x2010 into the
        // offset 0x1010. The file size is the bound because memory beyond it has no bytes in the
        // file. The lower bound is tested first, which keeps the unsigned subtraction from
        // wrapping.
        for (const ProgramHeader& load : loads)
            if (entry.d_un.d_ptr >= load.p_vaddr && entry.d_un.d_ptr - load.p_vaddr < load.p_filesz)
                return load.p_offset + (entry.d_un.d_ptr - load.p_vaddr);
    }
    return 0;
}

// Changes two places in a sound library so that they support each other: the hash table claims a
// huge symbol table, and a relocation uses an index that only such a table could hold. A reader
// that trusts the claim would read far outside the file.
TEST(PluginInspect, AHashTableThatClaimsSymbolsPastTheTableNeverCrashesTheTool) {
    TestSupport::TempDir root("plugin-inspect-symoffset");
    std::string library = TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so"));
    const std::size_t hash = dynamicOffset(library, DT_GNU_HASH);
    const std::size_t plt = dynamicOffset(library, DT_JMPREL);
    // An offset of 0 means that the entry was not found; writing there would destroy the ELF
    // header instead of the table.
    ASSERT_NE(hash, 0u);
    ASSERT_NE(plt, 0u);
    // The hash table's first symbol far past the symbol table, and a call through a symbol
    // index beyond the file that the hash table would seem to cover.
    const std::uint32_t firstHashed = 0x10000000;
    // The second 32-bit word of a GNU hash table is the index of the first symbol it covers, hence
    // the offset of 4.
    std::memcpy(&library[hash + 4], &firstHashed, 4);
#if defined(__LP64__)
    Elf64_Rela rel;
    // The first relocation of the procedure linkage table is copied out, given another symbol
    // index and written back below. Its type is kept, so the entry still looks like an ordinary
    // call.
    std::memcpy(&rel, &library[plt], sizeof rel);
    rel.r_info = ELF64_R_INFO(0x1000000, ELF64_R_TYPE(rel.r_info));
#else
    Elf32_Rel rel;
    std::memcpy(&rel, &library[plt], sizeof rel);
    rel.r_info = ELF32_R_INFO(0x1000000, ELF32_R_TYPE(rel.r_info));
#endif
    std::memcpy(&library[plt], &rel, sizeof rel);
    root.write("p/libAlpha.so", library);
    const ToolRun run = inspect({"--key", "test", "--search-path", root.path(), "p"});
    // Only an orderly end and an entry for the file are required; whether the library counts as
    // loadable is left open.
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "file " + root / "p/libAlpha.so")) << run.out;
}

// Builds a library whose hash chain begins in the last word of the file and continues, in memory,
// in a segment that comes from another part of the file. Following the chain by file offset would
// leave the file, so the reader has to stop at its end.
TEST(PluginInspect, AHashChainThatRunsIntoALoadMappedFromElsewhereIsReadNoFurther) {
    TestSupport::TempDir root("plugin-inspect-chain");
    std::string library = TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so"));
    Header header;
    std::memcpy(&header, library.data(), sizeof header);
    // Holds the file offsets of the program headers of type PT_LOAD, not the headers themselves,
    // so that changed headers can be written back later.
    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        std::memcpy(&segment, &library[header.e_phoff + i * sizeof segment], sizeof segment);
        if (segment.p_type == PT_LOAD)
            loads.push_back(header.e_phoff + i * sizeof segment);
    }
    // The first, the last but one and the last loadable segment play different parts below and
    // must be three different ones.
    ASSERT_GE(loads.size(), 3u);
    const std::size_t hashAt = dynamicOffset(library, DT_GNU_HASH);
    ASSERT_NE(hashAt, 0u);
    ProgramHeader first, moved, last;
    std::memcpy(&first, &library[loads[0]], sizeof first);
    std::memcpy(&moved, &library[loads[loads.size() - 2]], sizeof moved);
    std::memcpy(&last, &library[loads.back()], sizeof last);
    // The last load grown to a page boundary where the file ends, its last bytes a hash table
    // of one bucket whose chain starts in its last word.
    constexpr std::size_t hashSize = 16 + sizeof(first.p_vaddr) + 4 + 4;
    // Adding 4095 and clearing the low twelve bits rounds up to a multiple of 4096, so 12345
    // becomes 16384. The hash table's size is added first, so there is room for it behind the
    // segment's old contents.
    const std::size_t end = (last.p_offset + last.p_filesz + hashSize + 4095) & ~std::size_t{4095};
    library.resize(end);
    last.p_filesz = end - last.p_offset;
    // The file size has just grown, and the memory size may not be smaller than it.
    last.p_memsz = std::max(last.p_memsz, last.p_filesz);
    const std::size_t table = end - hashSize;
    // In order: one bucket, symbol 1 as the first one covered, one filter word and a filter shift
    // of 6.
    const std::uint32_t head[4] = {1, 1, 1, 6};
    std::memcpy(&library[table], head, sizeof head);
    // With all its bits set, the filter rules out no name, so a lookup goes on to the bucket.
    std::memset(&library[table + 16], 0xff, sizeof(first.p_vaddr));
    // The bucket sends the reader to symbol 1, whose chain word is the last word of the file. The
    // lowest bit of a chain word marks the end of a chain; here it is clear, so the reader is told
    // to look at the next word, which the file does not have.
    const std::uint32_t bucket = 1, chain = 0;
    std::memcpy(&library[table + 16 + sizeof(first.p_vaddr)], &bucket, 4);
    std::memcpy(&library[end - 4], &chain, 4);
    // The words after it in memory are the file's first page, mapped again there.
    moved.p_offset = 0;
    // The segment is placed directly behind the last one in memory while its bytes come from the
    // start of the file. Neighbouring addresses therefore do not mean neighbouring file offsets.
    moved.p_vaddr = moved.p_paddr = last.p_vaddr + last.p_filesz;
    moved.p_filesz = moved.p_memsz = first.p_filesz;
    // Both changed headers go back to the offsets remembered in loads; until then only the local
    // copies differ.
    std::memcpy(&library[loads[loads.size() - 2]], &moved, sizeof moved);
    std::memcpy(&library[loads.back()], &last, sizeof last);
    // The dynamic entry that names the table.
    ProgramHeader dynamic{};
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        std::memcpy(&segment, &library[header.e_phoff + i * sizeof segment], sizeof segment);
        if (segment.p_type == PT_DYNAMIC)
            dynamic = segment;
    }
    for (std::size_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(DynamicEntry)) {
        DynamicEntry entry;
        std::memcpy(&entry, &library[at], sizeof entry);
        if (entry.d_tag == DT_GNU_HASH) {
            // The reverse of the step in dynamicOffset: a distance from the start of the segment
            // in the file becomes the same distance from its address.
            entry.d_un.d_ptr = last.p_vaddr + (table - last.p_offset);
            std::memcpy(&library[at], &entry, sizeof entry);
        }
    }
    root.write("p/libAlpha.so", library);
    // The chain read through the file's bytes would run past their end (a sanitizer's build
    // tells); read as far as the file holds it, the load is sound.
    const ToolRun run = inspect({"--key", "test", "--search-path", root.path(), "p"});
    // A signal would mean that the reader ran off the end. The status and the result line show in
    // addition that the unusual layout does not make the prediction give up the library.
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "result: the load would succeed\n")) << run.out;
}

// A symbolic link gives one unusable library two names. Both names must be reported as failures,
// by the load and by the prediction; the second must not pass for another name of a library that
// is already open.
TEST(PluginInspect, ASecondNameOfADamagedFileIsDamagedToo) {
    TestSupport::TempDir root("plugin-inspect-twin");
    const std::string library = TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so"));
    // Of the other word size: the dynamic linker refuses it cleanly.
    std::string other = library;
    // Swaps the class byte of the ELF header between 32-bit and 64-bit and leaves the rest of the
    // image alone, so the test works in a build of either size.
    other[EI_CLASS] = other[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    root.write("p/libOther.so", other);
    ASSERT_EQ(::symlink("libOther.so", (root / "p/libOtherLink.so").c_str()), 0);
    // libBeta.so itself is sound, but it requires x, which no library that opens here provides, so
    // the prediction ends with status 1.
    TestSupport::copyFile(TestSupport::fixturePlugin("libBeta.so"), root / "p/libBeta.so");
    const std::vector<std::string> args{"--key", "test", "--search-path", root.path(), "p"};
    // The load fails both names, whichever the directory gives first.
    const ToolRun host = runProgram(PLUGIN_HOST_PATH, args);
    const ToolRun run = inspect(args);
    EXPECT_EQ(run.status, 1);
    for (const char* name : {"libOther.so", "libOtherLink.so"}) {
        SCOPED_TRACE(name);
        const std::string path = root / "p/" + name;
        // The event text and the linker's message are joined by a comma and two blanks, because
        // the message itself begins with a blank.
        EXPECT_TRUE(contains(host.err, "Unable to load plugin " + std::string(name) +
                                           ",  Cannot open library: " + path + " "))
            << host.err;
        EXPECT_TRUE(contains(run.out, "file " + path + ": damaged: wrong ELF class: ")) << run.out;
        EXPECT_TRUE(contains(run.out, "warning: file-failed: the file " + path)) << run.out;
    }
    // Those words belong to a second name of a library that did open, as in the test of links
    // further down.
    EXPECT_FALSE(contains(run.out, "registers nothing again")) << run.out;
}

// The directory holds one good library and three entries that cannot be opened as one: a
// subdirectory, a text file and a named pipe. The first and the last fail for not being regular
// files, while the text file is reported as damaged.
TEST(PluginInspect, ADirectoryEntryThatIsNoFileFailsAndAFileThatIsNoLibraryIsDamaged) {
    TestSupport::TempDir root("plugin-inspect-entries");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    root.mkdir("p/sub");
    root.write("p/README", "not a library\n");
    const std::string fifo = root / "p/fifo";
    // Opening a pipe for reading waits for a writer, and there is none here, so a tool that opened
    // it would hang and not fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const ToolRun run = inspect({"--key", "test", "--search-path", root.path(), "p"});
    // Refused before anything opens it, as the load refuses it, rather than blocking.
    EXPECT_TRUE(contains(run.out, "file " + fifo + ": failed: not a regular file (a named pipe)\n"))
        << run.out;
    // The load goes on past them: plugin-host returns 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "file " + root / "p/sub" + ": failed: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "not a regular file (a directory)\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "file " + root / "p/README" + ": damaged: ")) << run.out;
    // The 3 of 4 are the subdirectory, the text file and the pipe; libAlpha.so is the fourth and
    // the only one in the order.
    EXPECT_TRUE(contains(run.out, "result: the load would succeed; 3 of 4 files would not open\n"
                                  "order:\n  alpha (core)\n"))
        << run.out;
}

// The expected usage text is taken from the help of the same binary, so it is not written out
// here; the table then checks that each error prints its message followed by that text.
TEST(PluginInspectUsage, UsageErrorsExitTwoWithTheMessageAndTheUsageLine) {
    const ToolRun help = inspect({"--help"});
    EXPECT_EQ(help.status, 0);
    // Takes everything before the first empty line. Adding 1 keeps the line feed that ends the
    // last usage line, as an error message prints it.
    const std::string usage = help.out.substr(0, help.out.find("\n\n") + 1);
    EXPECT_EQ(usage.compare(0, 22, "usage: plugin-inspect "), 0) << usage;
    EXPECT_TRUE(contains(help.out, "Exit status: ")) << help.out;

    // In the last case the option contains a line feed, which must be shown as a backslash and an
    // n so that the message stays on one line.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "missing PLUGIN_DIR"},
        {{"--bogus", "d"}, "unknown option --bogus"},
        {{"d", "--key"}, "--key needs a value"},
        {{"--files"}, "--files needs a value"},
        {{"--search-path"}, "--search-path needs a value"},
        {{"--group"}, "--group needs a value"},
        {{"--trace", "high", "d"}, "--trace needs a decimal level"},
        {{"a", "b"}, "expected one PLUGIN_DIR"},
        {{"--", "a", "b"}, "expected one PLUGIN_DIR"},
        {{"--host", "", "d"}, "--host needs a program"},
        {{"d", "--json"}, "--json needs a file (-: standard output)"},
        {{"--bo\ngus", "d"}, "unknown option --bo\\ngus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = inspect(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("plugin-inspect: ") + c.message + "\n" + usage);
        EXPECT_EQ(run.out, "");
    }
}

/// The trace lines of `err` that come before any library is opened: the plugin list's and
/// admission's; a load's registration, sorting and init traces are left out.
std::string admissionTraces(const std::string& err) {
    // 13 is the length of "PluginLoader/". Kept lines are returned whole, with level, source
    // position and function, so two results are equal only when the same trace statements ran in
    // the same order.
    return keptLines(err, [](std::string& line) {
        return line.compare(0, 13, "PluginLoader/") == 0 && !contains(line, " loadPlugins: ") &&
               !contains(line, " registerPlugin: ");
    });
}

// Loads and inspects the same directory at trace level 5, once with a plugin list and once with a
// change-time limit, and compares the lines about which files are let in.
TEST(PluginInspect, AdmissionTracesAreTheLoadsOwn) {
    TestSupport::TempDir root("plugin-inspect-traces");
    for (const char* stem : {"Alpha", "Beta", "Lone"})
        TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + stem + ".so"),
                              root / (std::string("testPlugins/lib") + stem + ".so"));
    // Only libAlpha.so is listed, so the other two libraries are skipped and leave a trace.
    const std::string list = root.write("list.json", R"({"testPlugins": ["libAlpha.so"]})");
    const std::vector<std::string> args{"--key",   "test", "--search-path", root.path(),
                                        "--trace", "5",    "testPlugins"};
    const struct {
        const char* what;
        std::vector<std::string> env;
    } cases[] = {
        {"a plugin list", {"V9_CURRENT_PACKAGE=pkg", "TEST_PLUGIN_JSON_FPATH=" + list}},
        {"a change-time limit", {"FWK_PLUGIN_CTIME_LIMIT=abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string host = admissionTraces(runProgram(PLUGIN_HOST_PATH, args, c.env).err);
        // The load must have traced at least one skipped file; otherwise the comparison below
        // could succeed on two empty texts.
        EXPECT_TRUE(contains(host, " createGraphNodeForLibrary: Skipping plugin: ")) << host;
        // Source file, line, function and message alike: the same statements ran.
        EXPECT_EQ(admissionTraces(inspect(args, c.env).err), host);
    }
}

// Gives one library three names: the file itself, a symbolic link and a hard link. The load must
// register it without complaint, and the prediction must treat the other two names as the same
// library, not as duplicates.
TEST(PluginInspect, ALibraryReachedThroughALinkRegistersOnce) {
    TestSupport::TempDir root("plugin-inspect-links");
    const std::string alpha =
        TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libBeta.so"), root / "p/libBeta.so");
    // The link's target is relative, so it is looked up in the directory p, where the link lies.
    ASSERT_EQ(::symlink("libAlpha.so", (root / "p/libAlpha2.so").c_str()), 0);
    ASSERT_EQ(::link(alpha.c_str(), (root / "p/libAlpha3.so").c_str()), 0);
    const std::vector<std::string> args{
        "--key",     "test",    "--search-path",
        root.path(), "--files", "libAlpha2.so libAlpha.so libAlpha3.so libBeta.so",
        "p"};
    std::vector<std::string> orderArgs = args;
    orderArgs.insert(orderArgs.begin(), "--order");
    const ToolRun host = runProgram(PLUGIN_HOST_PATH, orderArgs);
    // A second registration of alpha would be rejected with a message, so an empty standard error
    // shows that it happened once.
    EXPECT_EQ(host.err, "") << "the load rejected a registration";
    EXPECT_EQ(inspect(orderArgs).out, host.out);

    // With --strict a duplicate would turn into a failure, so the status of 0 confirms that no
    // warning was raised for the links.
    const ToolRun run =
        inspect({"--strict", "--key", "test", "--search-path", root.path(), "--files",
                 "libAlpha2.so libAlpha.so libAlpha3.so libBeta.so", "p"});
    EXPECT_EQ(run.status, 0) << run.out;
    // libAlpha.so is the first of the three names in ascending order, so the other two are
    // described as further names of it.
    for (const char* link : {"p/libAlpha2.so", "p/libAlpha3.so"})
        EXPECT_TRUE(contains(run.out, "file " + root / link + ": the library of " +
                                          root / "p/libAlpha.so" + ": registers nothing again\n"))
            << run.out;
    EXPECT_FALSE(contains(run.out, "duplicate")) << run.out;
}

namespace {

/// Writes every observer callback as one line, durations left out, so that a real load and a
/// replayed prediction can be compared line for line.
class EventLog : public Plugin::LoadObserver {
public:
    // In the order in which the callbacks came; the replay test compares this vector as a whole,
    // so order and number of events count as well.
    std::vector<std::string> lines;

    // The bars between the fields keep an empty value visible and stop two neighbouring fields
    // from running together.
    void loadStarted(const std::string& key, const std::string& pluginDir,
                     const std::string& pluginFiles, const std::string& searchPath,
                     const std::string& pluginGroup) override {
        add("load " + key + "|" + pluginDir + "|" + pluginFiles + "|" + searchPath + "|" +
            pluginGroup);
    }
    void directoryTried(const std::string& candidate, bool exists) override {
        add("tried " + candidate + (exists ? " exists" : " missing"));
    }
    void directoryChosen(const std::string& directory) override { add("chosen " + directory); }
    void listNotRead(const std::string& listFile, const std::string& reason) override {
        add("list not read " + listFile + ": " + reason);
    }
    // The outcome and the reason for skipping are written as numbers, which is enough for
    // comparing. A dash replaces the two times when no limit was checked, so that unchecked values
    // cannot cause a difference.
    void fileDecided(const Plugin::FileDecision& d) override {
        add("file " + d.path + " outcome " + std::to_string(static_cast<int>(d.outcome)) +
            " skip " + std::to_string(static_cast<int>(d.skip)) + " reason " + d.reason +
            " ctime " +
            (d.ctimeChecked
                 ? TestSupport::fixed12(d.fileCtime) + " " + TestSupport::fixed12(d.ctimeLimit)
                 : std::string("-")) +
            " list " + d.listFile);
    }
    // Includes rejected registrations with their error and the first file, so a duplicate must be
    // predicted with the same explanation as the load gives.
    void pluginRegistered(const Plugin::RegistrationRecord& r) override {
        add("registered " + r.key + "|" + r.name + "|" + r.group + "|" + r.provides + "|" +
            r.requires_ + "|" + r.file + "|" + (r.accepted ? "accepted" : "rejected") + "|" +
            r.error + "|" + r.firstFile);
    }
    // Writes the nodes in the order in which the graph holds them at that moment, so the sorted
    // order is compared too. The brackets stay empty when the sort succeeded.
    void sortFinished(const PluginGraph& graph, const std::string& error) override {
        std::string nodes;
        for (const PluginGraphNode& node : graph.nodes_)
            nodes += " " + node.name_;
        add("sorted [" + error + "]" + nodes);
    }
    void initSkipped(const std::string& name, const std::string& reason) override {
        add("init skipped " + name + " " + reason);
    }
    void initStarted(const std::string& name) override { add("init " + name); }
    // The duration is accepted and ignored here and in initThrew, since it differs between any two
    // runs.
    void initFinished(const std::string& name, double) override { add("init done " + name); }
    void initThrew(const std::string& name, const std::string& what, double) override {
        add("init threw " + name + " " + what);
    }
    void loadFinished(const std::string& error) override { add("end [" + error + "]"); }

private:
    void add(const std::string& line) { lines.push_back(line); }
};

// One directory of fixtures and the settings of one load. The fields after listMode have defaults,
// so most cases give only the first three.
struct ReplayCase {
    // Becomes part of the test's name, so it must be unique and may hold only letters and digits
    // or underscores.
    const char* name;
    std::vector<std::string> files; ///< fixture stems, or "STEM>NAME"
    bool listMode;
    std::string group = {};
    // Pairs of name and value. @LIST@ in a value is replaced by the path of the written list file.
    std::vector<std::pair<std::string, std::string>> env = {};
    std::string list = {};
    std::string dirName = "p";
};

class PluginInspectReplay : public ::testing::TestWithParam<ReplayCase> {};

} // namespace

// One load per process: the dynamic linker runs a library's registrations once.
TEST_P(PluginInspectReplay, TheObserverHearsFromThePredictionWhatTheLoadTellsIt) {
    // Performs the real load in this process with one EventLog as the observer, then lets
    // predictLoad report to a second one. The recorded lines must be equal, whether the load
    // succeeded or threw.
    const ReplayCase& c = GetParam();
    TestSupport::TempDir root("plugin-inspect-replay");
    std::string names;
    for (const std::string& file : c.files) {
        const std::string::size_type arrow = file.find('>');
        const std::string stem = file.substr(0, arrow);
        const std::string name =
            arrow == std::string::npos ? "lib" + stem + ".so" : file.substr(arrow + 1);
        TestSupport::copyFile(TestSupport::fixturePlugin("lib" + stem + ".so"),
                              root / (c.dirName + "/" + name));
        names += (names.empty() ? "" : " ") + name;
    }
    // Written even when the case has no list; it is used only if the environment names it.
    const std::string listPath = root.write("list.json", c.list);
    // The guards are kept until the end of the test, so that the load and the prediction see the
    // same environment.
    std::vector<std::unique_ptr<TestSupport::EnvGuard>> guards;
    for (const auto& variable : c.env)
        guards.emplace_back(new TestSupport::EnvGuard(
            variable.first, replaced(variable.second, "@LIST@", listPath)));
    const std::string files = c.listMode ? names : "";

    EventLog load;
    // The observer is a local variable, so the previous one is put back right after the load,
    // before this one can go out of scope.
    Plugin::LoadObserver* previous = Plugin::setLoadObserver(&load);
    // Some cases are meant to fail. The exception itself is not needed, because the log already
    // holds the error passed to loadFinished.
    try {
        Plugin::Impl::LoaderImpl::loadPlugins("test", c.dirName, files, root.path(), c.group);
    } catch (const Plugin::Exception&) {
    }
    Plugin::setLoadObserver(previous);
    // A load that reported next to nothing would make the comparison worthless.
    ASSERT_GT(load.lines.size(), 3u);

    // Filled with the same five values that were passed to loadPlugins above, so a difference in
    // the logs cannot come from the input.
    PluginInspect::Request request;
    request.key = "test";
    request.pluginDir = c.dirName;
    request.pluginFiles = files;
    request.searchPath = root.path();
    request.group = c.group;
    PluginGraph graph;
    EventLog predicted;
    PluginInspect::predictLoad(request, graph, predicted);

    EXPECT_EQ(predicted.lines, load.lines);
}

// The last argument names each instance after its case. The text of UnreadablePluginList breaks
// off after a comma, so it is not valid JSON, and the two limits cover a value that is no number
// and one that is out of range.
INSTANTIATE_TEST_SUITE_P(
    PlugInSets, PluginInspectReplay,
    ::testing::Values(
        ReplayCase{"Listed", {"Gamma", "Beta", "Lone", "Alpha"}, true},
        ReplayCase{"WholeDirectory",
                   {"KeyedA", "Alpha", "Beta", "Alpha>libAlphaCopy.so", "Lone>.libHidden.so"},
                   false},
        ReplayCase{"Cycle", {"CycleP", "CycleQ", "Alpha"}, true},
        ReplayCase{"MissingRequirement", {"Needy", "Alpha"}, false},
        ReplayCase{"Clash", {"Alpha", "DupA", "DupB"}, true},
        ReplayCase{"OneGroup", {"Alpha", "Beta", "Gamma"}, true, "extra"},
        ReplayCase{"PluginList",
                   {"Alpha", "Beta", "Lone"},
                   false,
                   "",
                   {{"V9_CURRENT_PACKAGE", "pkg"}, {"TEST_PLUGIN_JSON_FPATH", "@LIST@"}},
                   R"({"testPlugins": ["libAl*.so", "libLone.so"]})",
                   "testPlugins"},
        ReplayCase{"UnreadablePluginList",
                   {"Alpha", "Lone"},
                   false,
                   "",
                   {{"V9_CURRENT_PACKAGE", "pkg"}, {"TEST_PLUGIN_JSON_FPATH", "@LIST@"}},
                   R"({"testPlugins": ["libAl*.so",)",
                   "testPlugins"},
        ReplayCase{
            "ChangeTimeLimit", {"Alpha", "Lone"}, false, "", {{"FWK_PLUGIN_CTIME_LIMIT", "abc"}}},
        ReplayCase{"ChangeTimeLimitOutOfRange",
                   {"Alpha", "Lone"},
                   true,
                   "",
                   {{"FWK_PLUGIN_CTIME_LIMIT", "1e999"}}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

namespace {

/// `json` with every number after a time's key replaced by 0: what a prediction cannot know.
std::string withoutTimes(const std::string& json) {
    // Matches a key only when a number follows: "open": 0.25 becomes "open": 0, while "open": "ok"
    // stays as it is. The pattern is static so that it is compiled once.
    static const std::regex time(
        R"re("(seconds|start|initSeconds|initStart|total|open|init|loader)": [0-9.e+-]+)re");
    return std::regex_replace(json, time, "\"$1\": 0");
}

} // namespace

// Writes the JSON and DOT reports of a load and of a prediction over the same directory, once for
// all groups and once for the group extra. Apart from times and the field only the prediction has,
// they must be equal byte for byte.
TEST(PluginInspect, JsonAndDotAreThoseOfTheLoadReport) {
    TestSupport::TempDir root("plugin-inspect-json");
    for (const char* file :
         {"Alpha", "Beta", "Gamma", "KeyedA", "InspectSharedA", "InspectSharedB"})
        TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + file + ".so"),
                              root / (std::string("p/lib") + file + ".so"));
    // A second copy of alpha gives the report a duplicate and libKeyedA.so a plugin of another
    // key, so both kinds of warning take part in the comparison.
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlphaCopy.so");
    const std::string host = root / "host.json", inspected = root / "inspect.json";
    const std::string hostDot = root / "host.dot", inspectedDot = root / "inspect.dot";
    for (const char* group : {"", "extra"}) {
        SCOPED_TRACE(std::string("group ") + group);
        const std::vector<std::string> args{
            "--key", "test", "--search-path", root.path(), "--group", group, "p"};
        std::vector<std::string> hostArgs{"--json", host, "--dot", hostDot};
        std::vector<std::string> inspectArgs{"--json", inspected, "--dot", inspectedDot};
        hostArgs.insert(hostArgs.end(), args.begin(), args.end());
        inspectArgs.insert(inspectArgs.end(), args.begin(), args.end());
        ASSERT_EQ(runProgram(PLUGIN_HOST_PATH, hostArgs).status, 0);
        EXPECT_EQ(inspect(inspectArgs).status, 0);
        const std::string json = TestSupport::readFile(host);
        // Both warnings must really be in the load's report, or their agreement would not have
        // been tested.
        EXPECT_TRUE(contains(json, "\"kind\": \"duplicate\"")) << json;
        EXPECT_TRUE(contains(json, "\"kind\": \"other-key\"")) << json;
        // The prediction adds whether each file opens, which the load knows only by opening.
        const std::string predicted = std::regex_replace(TestSupport::readFile(inspected),
                                                         std::regex(R"(, "open": "ok")"), "");
        EXPECT_EQ(withoutTimes(predicted), withoutTimes(json));
        // The graph description holds nothing that is stripped beforehand, so the two files are
        // compared as they are.
        EXPECT_EQ(TestSupport::readFile(inspectedDot), TestSupport::readFile(hostDot));
    }
}

TEST(PluginInspect, JsonNamesTheDamageOfEachFile) {
    TestSupport::TempDir root("plugin-inspect-json-damage");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    const std::string beta = TestSupport::readFile(TestSupport::fixturePlugin("libBeta.so"));
    // Keeps the first 8192 bytes, which leaves the headers readable but cuts into a loadable
    // segment.
    root.write("p/libBeta.so", beta.substr(0, 8192));
    const ToolRun run =
        inspect({"--json", "-", "--key", "test", "--search-path", root.path(), "p"});
    // libAlpha.so requires nothing, so it would load alone. The status comes from the truncated
    // library, whereas a mere text file in the directory, as in the test above, leaves it at 0.
    EXPECT_EQ(run.status, 1);
    std::smatch damage;
    // The dot does not match a line feed, so the path and its damage must stand on one line and
    // therefore in the same entry. The captured text includes the opening quote, as the check
    // below expects.
    ASSERT_TRUE(std::regex_search(
        run.out, damage, std::regex(R"re("path": "[^"]*/libBeta.so".*"damage": ("[^"]*"))re")))
        << run.out;
    EXPECT_EQ(damage[1].str().rfind("\"truncated: segment ", 0), 0u) << damage[1];
    EXPECT_TRUE(std::regex_search(run.out,
                                  std::regex(R"re("path": "[^"]*/libAlpha.so".*"damage": null)re")))
        << run.out;
}

// One prediction, rendered twice: what the text says of each file is what the JSON says.
TEST(PluginInspect, TextAndJsonTellTheSameOfEachFile) {
    // Stages one library for each wording the text report can use for a file, runs the tool once
    // for text and once for JSON, and matches every entry of the JSON to its line in the text.
    TestSupport::TempDir root("plugin-inspect-agree");
    for (const char* stem : {"Alpha", "Beta", "Gamma", "KeyedA", "NoInitCaller", "Undefined"})
        TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + stem + ".so"),
                              root / (std::string("p/lib") + stem + ".so"));
    TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), root / "p/.libHidden.so");
    ASSERT_EQ(::symlink("libAlpha.so", (root / "p/libAlphaLink.so").c_str()), 0);
    root.write("p/README", "not a library\n");
    // What a text line begins with, and the JSON outcome and damage it stands for.
    const struct {
        const char* text;
        const char* outcome;
        bool damage;
    } meanings[] = {
        {"declares", "opened", false},       {"no metadata", "opened", false},
        {"the library of", "opened", false}, {"skipped", "skipped", false},
        {"deferred", "deferred", false},     {"failed", "failed", false},
        {"damaged", "failed", true},
    };
    // Counts which wordings came up in either round, for the check at the end.
    std::map<std::string, int> seen;
    // A lazy load defers the link and the plugins of the other group.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--lazy", "--group", "core"}}) {
        std::vector<std::string> args{"--key", "test", "--search-path", root.path()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("p");
        SCOPED_TRACE(options.empty() ? "full" : "lazy");
        // The JSON goes to a file outside p, so writing the report does not add an entry to the
        // directory being inspected.
        std::vector<std::string> jsonArgs{"--json", root / "report.json"};
        jsonArgs.insert(jsonArgs.end(), args.begin(), args.end());
        const ToolRun text = inspect(args);
        inspect(jsonArgs);
        const TestSupport::JsonValue json =
            TestSupport::parseJson(TestSupport::readFile(root / "report.json"));
        // The position of the last file line found. Each following entry must be found further on,
        // which proves that both reports use the same order.
        std::string::size_type previous = 0;
        for (const TestSupport::JsonValue& file : json["files"].items) {
            const std::string& path = file["path"].string;
            // The directory's own two entries appear only in the JSON, so no text line is looked
            // for.
            const std::string name = path.substr(path.rfind('/') + 1);
            if (name == "." || name == "..")
                continue;
            SCOPED_TRACE(path);
            // The line feed in front ties the match to the start of a line, and the colon behind
            // the path keeps libAlpha.so from matching a longer name.
            const std::string prefix = "\nfile " + path + ": ";
            const std::string::size_type at = text.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << text.out;
            // In the same order.
            EXPECT_GT(at, previous);
            previous = at;
            const std::string::size_type begin = at + prefix.size();
            const std::string line = text.out.substr(begin, text.out.find('\n', begin) - begin);
            bool known = false;
            for (const auto& meaning : meanings) {
                const std::size_t length = std::strlen(meaning.text);
                // The wording must be followed by a colon, a blank or the end of the line, so that
                // a longer word with the same beginning is not taken for it.
                if (line.compare(0, length, meaning.text) != 0 ||
                    (line.size() > length && line[length] != ':' && line[length] != ' '))
                    continue;
                known = true;
                ++seen[meaning.text];
                EXPECT_EQ(file["outcome"].string, meaning.outcome) << line;
                EXPECT_EQ(!file["damage"].isNull(), meaning.damage) << line;
            }
            // A wording missing from the table fails here and does not pass unnoticed.
            EXPECT_TRUE(known) << line;
        }
    }
    // Each wording must have come up at least once over both rounds. The deferred one needs the
    // lazy round, so dropping a fixture or a round would show up here.
    for (const auto& meaning : meanings)
        EXPECT_EQ(seen.count(meaning.text), 1u) << "no file is " << meaning.text;
}

// The parent directory of the report file does not exist, so it cannot be created. Only the start
// of the message is checked, because the system's own reason follows it.
TEST(PluginInspectUsage, AReportFileThatCannotBeWrittenIsAUsageError) {
    for (const char* option : {"--json", "--dot"}) {
        SCOPED_TRACE(option);
        const ToolRun run = inspect({option, "/nonexistent-plugin-inspect/out", "p"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(
            run.err.rfind("plugin-inspect: cannot write /nonexistent-plugin-inspect/out: ", 0), 0u)
            << run.err;
    }
}
