// plugin-host as its users run it: the real binary over fixture plugin directories, its exit
// status, standard output and standard error.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include "support/Regex.h"
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the real plugin-host binary as a child process and compares its exit status, standard
// output and standard error with exact texts. PluginHostFixture copies fixture plugins into a
// directory p under a temporary search root, and its load method starts the tool there with the
// key test and an explicit file list. Tests that need another key, directory or option order call
// runHost themselves. The cases cover usage errors, ordinary loads with their traces and dumps,
// and the explanations printed after a failed sort.
const char* const Usage =
    "usage: plugin-host [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                   [--trace LEVEL] [--dump] [--order] [--explain] [--report]\n"
    "                   [--json FILE] [--timings] [--dot FILE] [--trace-events FILE]\n"
    "                   [--strict] [--guard] [--guard-forget] [--prefetch] [--lazy] [--quiet]\n"
    "                   PLUGIN_DIR\n";

// Ends the first explanation line of a cyclic failure, right after the count of unsorted plugins,
// so the table of sort failures can share one copy of it.
const char* const ArrowLegend = "\"a -[f]-> b\" reads: a requires f, which b provides\n";

using TestSupport::ToolRun;

/// Runs plugin-host with `args` and `env` ("NAME=VALUE" items), as runProgram does.
ToolRun runHost(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return TestSupport::runProgram(PLUGIN_HOST_PATH, args, env);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty string is found at
// every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using TestSupport::lines;

/// The messages of the trace lines of `function` at `level`.
std::vector<std::string> traceMessages(const std::string& err, int level,
                                       const std::string& function) {
    // A line such as "PluginLoader/3 a.cpp:12 registerPlugin: text" yields the level 3, the
    // function registerPlugin and the message text. The pattern is static so that it is compiled
    // once. The level is converted only after a match, when it is known to consist of digits.
    static const std::regex traceLine(R"(PluginLoader/(\d+) [^ ]+:\d+ ([^ :]+): (.*))");
    std::vector<std::string> out;
    std::smatch match;
    for (const std::string& line : lines(err))
        if (std::regex_match(line, match, traceLine) && std::stoi(match[1]) == level &&
            match[2] == function)
            out.push_back(match[3]);
    return out;
}

/// Loads fixture libraries, copied into a temporary plugin directory "p", under the key
/// "test" in list mode, so that they register in ascending order of their file names.
class PluginHostFixture : public ::testing::Test {
protected:
    /// Copies the fixtures into SEARCH_ROOT/p; returns their file names for --files.
    std::string stage(const std::vector<std::string>& stems) {
        // Builds the --files value while copying: the stems Alpha and Beta give "libAlpha.so
        // libBeta.so". Files staged earlier in the same root stay there, so a load without --files
        // would see them as well.
        std::string files;
        for (const std::string& stem : stems) {
            const std::string file = "lib" + stem + ".so";
            TestSupport::copyFile(TestSupport::fixturePlugin(file), searchRoot_ + "/p/" + file);
            files += (files.empty() ? "" : " ") + file;
        }
        return files;
    }

    /// Starts over with an empty search root, for the next case of a table.
    void freshRoot() { searchRoot_ = root_.mkdir("root" + std::to_string(++roots_)); }

    // Stages the stems and runs the tool on p in one step. The options go behind the fixed
    // arguments and the directory comes last; calling it twice with the same stems copies the same
    // files over themselves.
    ToolRun load(const std::vector<std::string>& stems,
                 const std::vector<std::string>& options = {},
                 const std::vector<std::string>& env = {}) {
        std::vector<std::string> args{"--key",     "test",    "--search-path",
                                      searchRoot_, "--files", stage(stems)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("p");
        return runHost(args, env);
    }

    // Declared before searchRoot_, whose initialiser calls path() on it; members are initialised
    // in the order of their declaration.
    TestSupport::TempDir root_{"plugin-host"};
    // The search root is the temporary directory itself until freshRoot points it at a new
    // subdirectory.
    std::string searchRoot_ = root_.path();
    int roots_ = 0;
};

// The standard error expected when a load fails with a Plugin::Exception: the event line first,
// then the tool's own line with the same message. The directory name p is fixed here, so it fits
// only loads of that directory.
std::string failureLines(const std::string& message) {
    return "event SYS_PLUGIN_LOAD_FAILED: Unable to load plugin from directory p, " + message +
           "\nplugin-host: " + message + "\n";
}

} // namespace

TEST(PluginHostUsage, UsageErrorsExitTwoWithTheMessageAndTheUsageLine) {
    // Options are accepted on either side of the directory, so a trailing --key still lacks its
    // value. A level of -1 is refused because a decimal level has no sign, and two directories are
    // refused wherever the -- stands.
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
        {{"--trace", "-1", "d"}, "--trace needs a decimal level"},
        {{"a", "b"}, "expected one PLUGIN_DIR"},
        {{"--", "a", "b"}, "expected one PLUGIN_DIR"},
        {{"a", "--", "b"}, "expected one PLUGIN_DIR"},
        {{"--json", "", "d"}, "--json needs a file (-: standard output)"},
        {{"d", "--dot"}, "--dot needs a file (-: standard output)"},
        // plugin-inspect's own options are not plugin-host's.
        {{"--no-resolve", "d"}, "unknown option --no-resolve"},
        {{"--host", "x", "d"}, "unknown option --host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = runHost(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("plugin-host: ") + c.message + "\n" + Usage);
        EXPECT_EQ(run.out, "");
    }
}

TEST(PluginHostUsage, HelpDocumentsEveryOptionAndEveryVariableThatChangesALoad) {
    const ToolRun run = runHost({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.substr(0, std::strlen(Usage)), Usage);
    // The leading blanks and the blank behind the name tie each text to the option's own entry in
    // the help, so that a mere mention of the option in a sentence does not count.
    const char* const documented[] = {
        "  --key KEY ",
        "  --files NAMES ",
        "  --search-path PATHS ",
        "  --group GROUP ",
        "  --trace LEVEL ",
        "  --dump ",
        "  --order ",
        "  --explain ",
        "  --prefetch ",
        "  --lazy ",
        "  --quiet ",
        "  --help ",
        "  VORN_TRACE ",
        "  VORN_LOG_RATE_LIMIT_SECONDS ",
        "  FWK_PLUGIN_CTIME_LIMIT ",
        "  V9_CURRENT_PACKAGE ",
        "  CPP_PLUGIN_LOADING_FROM_DEPS ",
        "  TEST_PLUGIN_JSON_FPATH ",
        "  V9_MOCK ",
        "  PLUGIN_LOADER_PREFETCH ",
        "  PLUGIN_LOADER_LAZY ",
        "  PLUGIN_LOADER_METADATA_CACHE ",
        "Exit status: 0 loaded, 1 the load failed, 2 usage error.",
    };
    for (const char* text : documented)
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

using PluginHostLoad = PluginHostFixture;

// Loads two builds of the same fixture, keep and hidden, each beside libAlpha.so under a root
// named after the build. Once the root's name is mapped from one to the other, both output streams
// must be equal, trace lines up to level 5 included.
TEST_F(PluginHostLoad, HidingTheRuntimesWeakReferencesChangesNoOutput) {
    const auto loadBuild = [&](const std::string& build) {
        const std::string dir = root_.mkdir(build + "/p");
        TestSupport::copyFile(TestSupport::fixturePlugin(build + "/libKeepHooks.so"),
                              dir + "/libKeepHooks.so");
        TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), dir + "/libAlpha.so");
        return runHost({"--key", "test", "--search-path", root_.path() + "/" + build, "--trace",
                        "5", "--order", "p"});
    };
    const ToolRun kept = loadBuild("keep");
    const ToolRun hidden = loadBuild("hidden");
    // These two checks show that the plugin really loaded; without them, two equally failed runs
    // could pass the comparison.
    EXPECT_EQ(kept.status, 0);
    EXPECT_NE(kept.out.find("keep (core)"), std::string::npos) << kept.out;
    EXPECT_EQ(hidden.status, kept.status);
    // The slash at the end keeps the replacement to the whole path component, so the word hidden
    // elsewhere in the output would stay and show up as a difference.
    const std::string keptRoot = root_.path() + "/keep/";
    const std::string hiddenRoot = root_.path() + "/hidden/";
    EXPECT_EQ(replaced(hidden.out, hiddenRoot, keptRoot), kept.out);
    EXPECT_EQ(replaced(hidden.err, hiddenRoot, keptRoot), kept.err);
}

TEST_F(PluginHostLoad, PrefetchLeavesEveryOutputByteIdenticalAndTheReportNamesIt) {
    const std::string files = stage({"Alpha", "Beta", "Gamma", "Lone"});
    // Both ways of choosing files are tried over the same four staged libraries: the explicit
    // list, and the directory scan that happens without --files.
    for (const bool listMode : {true, false}) {
        SCOPED_TRACE(listMode ? "file list" : "whole directory");
        std::vector<std::string> args{"--key",   "test", "--search-path", searchRoot_,
                                      "--trace", "5",    "--order"};
        if (listMode)
            args.insert(args.end(), {"--files", files});
        // Takes its vectors by value because it builds the full command line inside extra: the
        // common arguments in front, the directory at the end.
        const auto run = [&](std::vector<std::string> extra, std::vector<std::string> env) {
            extra.insert(extra.begin(), args.begin(), args.end());
            extra.push_back("p");
            return runHost(extra, env);
        };
        const ToolRun plain = run({}, {});
        EXPECT_EQ(plain.status, 0);
        // One line for each of the four plugins shows that the baseline holds something to
        // compare.
        EXPECT_EQ(lines(plain.out).size(), 4u) << plain.out;
        for (const ToolRun& prefetched :
             {run({"--prefetch"}, {}), run({}, {"PLUGIN_LOADER_PREFETCH=1"})}) {
            EXPECT_EQ(prefetched.status, plain.status);
            EXPECT_EQ(prefetched.out, plain.out);
            EXPECT_EQ(prefetched.err, plain.err);
        }
        EXPECT_EQ(run({"--json", "-"}, {}).out.find("prefetch"), std::string::npos);
        // The report names prefetching only when it was asked for, and the pattern wants the
        // closing brace right after it, so it must be the last member.
        const std::string json = run({"--prefetch", "--json", "-"}, {}).out;
        EXPECT_TRUE(
            std::regex_search(json, std::regex("\n  \"prefetch\": \"(cached|advised)\"\n}")))
            << json;
    }
}

// The stems are given in reverse, yet the output follows the requirements: beta needs x from
// alpha, and gamma needs y from beta. A plugin without a group prints empty parentheses, as lone
// does.
TEST_F(PluginHostLoad, OrderPrintsTheSortedPluginsWithTheirGroups) {
    const ToolRun run = load({"Lone", "Gamma", "Beta", "Alpha"}, {"--order"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "alpha (core)\nbeta (core)\ngamma (extra)\nlone ()\n");
    EXPECT_EQ(run.err, "");
}

// The neighbours follow from the features: beta requires x, which alpha provides, so alpha stands
// before it, and gamma requires the y that beta provides. The expected text keeps the blank that
// follows each feature and each node name.
TEST_F(PluginHostLoad, DumpPrintsTheSortedGraph) {
    const ToolRun run = load({"Alpha", "Beta", "Gamma"}, {"--dump"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Node \n------------------------------\n"
                       "Name: alpha\n    provides: x \n    requires: \n"
                       "    Nodes before me: \n    Nodes after me: beta \n"
                       "Node \n------------------------------\n"
                       "Name: beta\n    provides: y \n    requires: x \n"
                       "    Nodes before me: alpha \n    Nodes after me: gamma \n"
                       "Node \n------------------------------\n"
                       "Name: gamma\n    provides: \n    requires: y \n"
                       "    Nodes before me: beta \n    Nodes after me: \n");
}

// The level 1 traces of loadPlugins name the plugins as they are initialised. Only gamma appears,
// although the plugins it depends on, beta and alpha, are listed too and belong to another group.
TEST_F(PluginHostLoad, GroupInitialisesOnlyThePluginsOfThatGroup) {
    const ToolRun run = load({"Alpha", "Beta", "Gamma"}, {"--group", "extra", "--trace", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(traceMessages(run.err, 1, "loadPlugins"),
              (std::vector<std::string>{"loading plugin: gamma pluginGroup: extra",
                                        "loaded plugin: gamma"}));
}

// Each case gives the options, the environment and whether level 1 and level 3 traces must appear.
// A --trace value of 0 silences what VORN_TRACE turned on, and a --trace value of 3 works even
// when VORN_TRACE names another component.
TEST_F(PluginHostLoad, TraceTurnsOnLevelsUpToItsValueAndWinsOverVornTrace) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> env;
        bool level1, level3;
    } cases[] = {
        {{}, {}, false, false},
        {{"--trace", "1"}, {}, true, false},
        {{"--trace", "3"}, {}, true, true},
        {{}, {"VORN_TRACE=PluginLoader=3"}, true, true},
        {{"--trace", "0"}, {"VORN_TRACE=PluginLoader=3"}, false, false},
        {{"--trace", "3"}, {"VORN_TRACE=Other=1"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options) + ::testing::PrintToString(c.env));
        const ToolRun run = load({"Alpha", "Beta"}, c.options, c.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(!traceMessages(run.err, 1, "loadPlugins").empty(), c.level1);
        const std::vector<std::string> registrations = traceMessages(run.err, 3, "registerPlugin");
        if (c.level3) {
            EXPECT_EQ(registrations,
                      (std::vector<std::string>{
                          "Registering plugin: alpha provide: x requires:  pluginGroup: core",
                          "Registering plugin: beta provide: y requires: x pluginGroup: core"}));
        } else {
            EXPECT_TRUE(registrations.empty());
        }
        if (!c.level1 && !c.level3) {
            EXPECT_EQ(run.err, "");
        }
    }
}

// The second run leaves out --files and finds the library that the first run staged, so the key is
// what decides whether alpha is listed.
TEST_F(PluginHostLoad, KeySelectsTheLoaderThePluginsRegisterWith) {
    // The fixtures register under "test": another key's load finds no plugin of its own.
    ToolRun run = runHost({"--key", "other", "--search-path", searchRoot_, "--files",
                           stage({"Alpha"}), "--order", "p"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    run = runHost({"--key", "test", "--search-path", searchRoot_, "--order", "p"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "alpha (core)\n");
}

TEST_F(PluginHostLoad, AMissingDefaultDirectoryIsTracedAndNoFailure) {
    // The part of the temporary path after its last dash makes the name unlikely to exist under
    // /usr/lib, which is the root searched when no --search-path is given.
    const std::string name = "plugin-host-test-" + root_.path().substr(root_.path().rfind('-') + 1);
    const ToolRun run = runHost({"--trace", "0", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(traceMessages(run.err, 0, "loadPlugins"),
              (std::vector<std::string>{"SorterLoader::loadPlugins dir /usr/lib/" + name +
                                        " does not exist"}));
}

// Each run asks for both --explain and --order, so the exact comparison of standard error also
// proves that no explanation was added. An empty searchPath in a case stands for the fixture's own
// root.
TEST_F(PluginHostLoad, AFailedLoadExitsOneWithTheMessageAndNoExplanationUnlessASortFailed) {
    const struct {
        std::vector<std::string> stems;
        std::string searchPath;
        std::string expectedErr;
    } cases[] = {
        {{"Alpha"},
         "/nonexistent-root",
         failureLines("Cannot find plugin directory p anywhere "
                      "in /nonexistent-root")},
        {{"ThrowsPluginException"}, "", failureLines("init of thrower failed")},
        // Not a Plugin::Exception: no event.
        {{"ThrowsStdException"}, "", "plugin-host: init of stdthrower failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedErr);
        const ToolRun run = runHost({"--key", "test", "--search-path",
                                     c.searchPath.empty() ? searchRoot_ : c.searchPath, "--files",
                                     stage(c.stems), "--explain", "--order", "p"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.expectedErr);
        EXPECT_EQ(run.out, "") << "--order prints only after a successful load";
    }
}

// The line feed in the directory name must come out as a backslash and an n. Left as it is, it
// would split the message, and the last line would begin with "such anywhere".
TEST_F(PluginHostLoad, AMessageWithALineFeedStaysOneLine) {
    const ToolRun run = runHost({"--search-path", root_.path(), "no\nsuch"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines(run.err).back(),
              "plugin-host: Cannot find plugin directory no\\nsuch anywhere in " + root_.path());
}

using PluginHostExplain = PluginHostFixture;

// In the first case tria requires tc from tric, tric requires tb from trib, and trib requires ta
// from tria, which gives the printed cycle. A plugin that only waits behind a cycle is reported as
// blocked instead, with the plugin and the feature it waits for.
TEST_F(PluginHostExplain, ExplainsEachSortFailureFromTheGraph) {
    const struct {
        const char* what;
        std::vector<std::string> stems;
        std::string message;
        std::string explanation;
    } cases[] = {
        {"a cycle of three",
         {"TriA", "TriB", "TriC"},
         "Plugins have cyclic requirements",
         std::string("explain: 3 of 3 plugins were left unsorted; ") + ArrowLegend +
             "explain: on a cycle: tria trib tric\n"
             "explain: cycle: tria -[tc]-> tric -[tb]-> trib -[ta]-> tria\n"},
        {"a cycle of two beside an acyclic part, with plugins blocked behind it",
         {"Alpha", "Beta", "Gamma", "CycleP", "CycleQ", "Behind", "BehindBehind"},
         "Plugins have cyclic requirements",
         std::string("explain: 4 of 7 plugins were left unsorted; ") + ArrowLegend +
             "explain: on a cycle: cycp cycq\n"
             "explain: cycle: cycp -[q]-> cycq -[p]-> cycp\n"
             "explain: blocked: behind waits for cycp [p]\n"
             "explain: blocked: behindbehind waits for behind [w]\n"},
        {"two cycles through one plugin and an edge of two features",
         {"Hub", "Spoke1", "Spoke2", "DualA", "DualB"},
         "Plugins have cyclic requirements",
         std::string("explain: 5 of 5 plugins were left unsorted; ") + ArrowLegend +
             "explain: on a cycle: duala dualb hub spoke1 spoke2\n"
             "explain: cycle: duala -[e]-> dualb -[d1 d2]-> duala\n"
             "explain: cycle: hub -[s1]-> spoke1 -[h]-> hub\n"
             "explain: cycle: hub -[s2]-> spoke2 -[h]-> hub\n"},
        {"a missing requirement, and another the sort did not reach",
         {"Alpha", "Needy", "SelfNeedy"},
         "needy requires \"nothere \" - not provided by any known plugin",
         "explain: needy requires nothere, which no other plugin provides\n"
         "explain: also unprovided (the sort stops at the first): selfneedy requires elsewhere "
         "own\n"},
        {"a requirement only the plugin itself provides",
         {"SelfNeedy"},
         "selfneedy requires \"elsewhere own \" - not provided by any known plugin",
         "explain: selfneedy requires elsewhere own, which no other plugin provides\n"
         "explain: selfneedy provides own itself; a plugin's own features do not meet its "
         "requirements\n"},
        {"two providers of the same features",
         {"Alpha", "DupA", "DupB"},
         "dupa and dupb provide same features?",
         "explain: dupa and dupb both provide dup shared2\n"
         "explain: a feature may have two providers only while neither of them requires "
         "anything; dupa requires x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshRoot();
        ToolRun run = load(c.stems, {"--explain"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failureLines(c.message) + c.explanation);
        EXPECT_EQ(run.out, "");

        // The same files are loaded again from the same root without the option, so only --explain
        // can account for the extra lines.
        run = load(c.stems);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failureLines(c.message)) << "no explanation without --explain";
    }
}

// By length there are 15 cycles of two plugins, 40 of three, 90 of four, 144 of five and 120 of
// six, which makes 409. Of these, 325 pass through clique1, so the first hundred can all start
// there.
TEST_F(PluginHostExplain, ADenseClusterListsAHundredElementaryCyclesAndSaysThereAreMore) {
    // Six plugins that each require what the other five provide: 409 elementary cycles.
    const ToolRun run =
        load({"Clique1", "Clique2", "Clique3", "Clique4", "Clique5", "Clique6"}, {"--explain"});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> err = lines(run.err);
    // The first four lines are the event, the failure message, the count of unsorted plugins and
    // the plugins on a cycle; the indexed checks below need them to exist.
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err[1], "plugin-host: Plugins have cyclic requirements");
    EXPECT_EQ(err[3], "explain: on a cycle: clique1 clique2 clique3 clique4 clique5 clique6");
    EXPECT_EQ(err.back(), "explain: ... more cycles; only the first 100 are listed");

    std::set<std::string> seen;
    const std::regex step(R"(^ -\[k(\d)\]-> clique(\d))");
    const std::string start = "explain: cycle: clique1";
    // Starts behind those four lines and stops before the last one, which only says that there are
    // more cycles.
    for (std::size_t i = 4; i + 1 < err.size(); ++i) {
        SCOPED_TRACE(err[i]);
        ASSERT_EQ(err[i].compare(0, start.size(), start), 0)
            << "a cycle starts at its earliest-registered plugin";
        EXPECT_TRUE(seen.insert(err[i]).second) << "listed twice";
        std::vector<std::string> targets;
        std::string rest = err[i].substr(start.size());
        std::smatch match;
        // Takes one step off the front at a time: " -[k2]-> clique2 -[k1]-> clique1" leaves the
        // targets 2 and 1. The captures point into rest, so they are read before rest is replaced
        // by what follows the match.
        while (std::regex_search(rest, match, step)) {
            EXPECT_EQ(match[1], match[2]) << "an edge carries the feature its target provides";
            targets.push_back(match[2]);
            rest = match.suffix();
        }
        // Anything left over means that the line held something other than steps.
        EXPECT_EQ(rest, "");
        ASSERT_GE(targets.size(), 2u);
        EXPECT_EQ(targets.back(), "1") << "the cycle closes at clique1";
        EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), targets.size())
            << "an elementary cycle visits each plugin once";
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST_F(PluginHostExplain, ASuccessfulLoadExplainsNothing) {
    const ToolRun run = load({"Alpha", "Beta", "Gamma"}, {"--explain"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}
