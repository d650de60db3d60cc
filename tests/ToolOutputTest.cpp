// The load tools' command lines through the real binaries: one report file may take standard
// output, and then it is all that is written there; and which of plugin-host's options
// plugin-inspect takes, and why it refuses the others.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using TestSupport::runProgram;
using TestSupport::ToolRun;

// Runs the real plugin-host and plugin-inspect binaries as child processes and checks exit status,
// standard output and standard error against tables of options. The ToolOutput fixture stages a
// plugin directory, and its run() adds the load arguments the tests share after each row's own
// options. The tests that loop over this array give both tools the same rows, and skip
// plugin-inspect where a row holds an option it refuses. Usage errors are compared byte for byte
// with a message followed by the usage text, which usageOf takes from the same binary's --help.
// The PluginInspectHostOptions tests do without the fixture and call runProgram themselves.
const char* const Tools[] = {PLUGIN_HOST_PATH, PLUGIN_INSPECT_PATH};

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps round to 0.
std::string nameOf(const std::string& tool) {
    return tool.substr(tool.rfind('/') + 1);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// The usage lines, as --help begins with them.
std::string usageOf(const std::string& tool) {
    // The + 1 keeps the first newline of the blank line, so "a\nb\n\nrest" gives "a\nb\n", which
    // is how the usage ends after an error message.
    const std::string help = runProgram(tool, {"--help"}).out;
    return help.substr(0, help.find("\n\n") + 1);
}

/// A sound directory p of three plugins under a temporary root.
class ToolOutput : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each starts from its own copy of
    // the three plugins.
    void SetUp() override {
        for (const char* stem : {"Alpha", "Beta", "Gamma"})
            TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + stem + ".so"),
                                  root_ / (std::string("p/lib") + stem + ".so"));
    }

    ToolRun run(const std::string& tool, std::vector<std::string> args) const {
        // args is a copy, so the table's rows stay as written. {"--json", "-"} becomes --json -
        // --key test --search-path ROOT p, with the directory as the last argument.
        args.insert(args.end(), {"--key", "test", "--search-path", root_.path(), "p"});
        return runProgram(tool, args);
    }

    TestSupport::TempDir root_{"tool-output"};
};

TEST_F(ToolOutput, AReportFileOnStandardOutputIsAllThatIsWrittenThere) {
    const struct {
        std::vector<std::string> args;
        // False for rows with --report, --timings, --dump or --trace-events, which plugin-inspect
        // answers with a usage error; the last test below covers those.
        bool inspectTakesIt;
        const char* firstBytes; ///< what the document on standard output begins with
    } cases[] = {
        {{"--json", "-"}, true, "{"},
        {{"--dot", "-"}, true, "digraph"},
        {{"--trace-events", "-"}, false, "{"},
        // A text asked for goes to standard error instead.
        {{"--report", "--json", "-"}, false, "{"},
        {{"--order", "--json", "-"}, true, "{"},
        {{"--timings", "--dot", "-"}, false, "digraph"},
        {{"--dump", "--order", "--trace-events", "-"}, false, "{"},
    };
    // Each path becomes a std::string here, so that tool == PLUGIN_INSPECT_PATH compares
    // characters and not pointers.
    for (const std::string tool : Tools) {
        for (const auto& c : cases) {
            if (!c.inspectTakesIt && tool == PLUGIN_INSPECT_PATH)
                continue;
            std::string shown = nameOf(tool);
            for (const std::string& arg : c.args)
                shown += " " + arg;
            SCOPED_TRACE(shown);
            const ToolRun result = run(tool, c.args);
            EXPECT_EQ(result.status, 0) << result.err;
            // rfind from position 0 can match only at the start, so a single character written
            // before the document gives npos and fails.
            EXPECT_EQ(result.out.rfind(c.firstBytes, 0), 0u) << result.out;
            if (c.firstBytes[0] == '{') {
                EXPECT_NO_THROW(TestSupport::parseJson(result.out)) << result.out;
            } else {
                // On output shorter than two bytes, size() - 2 would wrap and substr would throw;
                // the assertion ends the test first. A DOT document is not parsed, only its
                // closing brace is looked for.
                ASSERT_GE(result.out.size(), 2u);
                EXPECT_EQ(result.out.substr(result.out.size() - 2), "}\n") << result.out;
            }
            // Each text asked for, on standard error.
            const std::pair<std::string, std::string> texts[] = {
                {"--report", "directory: " + root_ / "p"},
                {"--order", "alpha (core)\nbeta (core)\n"},
                {"--dump", "Node \n"},
                {"--timings", "load "}};
            for (const auto& text : texts) {
                // Only the texts a row asks for are looked for. The --dump --order row, for one,
                // checks "Node \n" and the order lines.
                if (std::find(c.args.begin(), c.args.end(), text.first) != c.args.end()) {
                    EXPECT_TRUE(contains(result.err, text.second)) << result.err;
                }
            }
        }
    }
}

TEST_F(ToolOutput, TheTextReportStaysOnStandardOutputBesideAReportFile) {
    // The file lies beside p and not in it, so it does not become an entry of the directory the
    // second run loads.
    const std::string json = root_ / "out.json";
    const ToolRun inspected = run(PLUGIN_INSPECT_PATH, {"--json", json});
    EXPECT_EQ(inspected.status, 0);
    EXPECT_TRUE(contains(inspected.out, "result: the load would succeed\n")) << inspected.out;
    const ToolRun hosted = run(PLUGIN_HOST_PATH, {"--report", "--json", json});
    EXPECT_EQ(hosted.status, 0);
    EXPECT_TRUE(contains(hosted.out, "directory: " + root_ / "p")) << hosted.out;
}

// The message names the options in a fixed order, --json, --dot, --trace-events, whatever their
// order on the command line: the first two rows swap the options and expect the same text.
TEST_F(ToolOutput, TwoReportFilesOnStandardOutputAreAUsageError) {
    const struct {
        std::vector<std::string> args;
        bool inspectTakesIt;
        const char* message;
    } cases[] = {
        {{"--json", "-", "--dot", "-"}, true, "--json - and --dot - both write"},
        {{"--dot", "-", "--json", "-"}, true, "--json - and --dot - both write"},
        {{"--trace-events", "-", "--json", "-"}, false, "--json - and --trace-events - both write"},
        {{"--dot", "-", "--trace-events", "-", "--report"},
         false,
         "--dot - and --trace-events - both write"},
    };
    for (const std::string tool : Tools) {
        const std::string usage = usageOf(tool);
        for (const auto& c : cases) {
            if (!c.inspectTakesIt && tool == PLUGIN_INSPECT_PATH)
                continue;
            SCOPED_TRACE(nameOf(tool) + ": " + c.message);
            const ToolRun result = run(tool, c.args);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            // The whole of standard error is compared, so the refusal has to come before the load
            // prints a line of its own.
            EXPECT_EQ(result.err, nameOf(tool) + ": " + c.message +
                                      " to standard output: give one of them a file\n" + usage);
        }
    }
}

// What a load does does not depend on --explain, --quiet or --prefetch, so the prediction is
// the same with them; the prediction always explains a failed sort, as --explain asks.
TEST(PluginInspectHostOptions, ThoseThatChangeNothingPredictableAreTaken) {
    TestSupport::TempDir root("inspect-host-options");
    // CycleP and CycleQ make the sort fail, which gives the plain run an explanation to print.
    // Over a sound set the comparison with --explain would show nothing.
    for (const char* stem : {"Alpha", "CycleP", "CycleQ"})
        TestSupport::copyFile(TestSupport::fixturePlugin(std::string("lib") + stem + ".so"),
                              root / (std::string("p/lib") + stem + ".so"));
    const std::vector<std::string> load{"--key", "test", "--search-path", root.path(), "p"};
    const ToolRun plain = runProgram(PLUGIN_INSPECT_PATH, load);
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(contains(plain.err, "\nexplain: ")) << plain.err;
    for (const char* option : {"--explain", "--quiet", "--prefetch"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args{option};
        args.insert(args.end(), load.begin(), load.end());
        const ToolRun run = runProgram(PLUGIN_INSPECT_PATH, args);
        EXPECT_EQ(run.status, plain.status);
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(run.err, plain.err);
    }
}

TEST(PluginInspectHostOptions, ThoseOnlyALoadCanFollowAreUsageErrorsThatSayWhy) {
    const std::string usage = usageOf(PLUGIN_INSPECT_PATH);
    const struct {
        const char* option;
        const char* why;
    } cases[] = {
        {"--guard", "cannot be predicted: a guarded load runs new files in a scan process "
                    "first, and plugin-inspect runs none (its \"guard:\" lines tell what the "
                    "guard refuses unopened)"},
        {"--guard-forget", "plugin-host's: it empties the guard's verdict cache, which "
                           "plugin-inspect never changes"},
        {"--dump", "cannot be predicted: it prints the graph a load leaves; --dot FILE writes "
                   "the predicted graph"},
        {"--report", "plugin-host's: plugin-inspect's own report predicts it, and --json FILE "
                     "writes its keys"},
        {"--timings", "cannot be predicted: only a load times its opens and inits"},
        {"--trace-events", "cannot be predicted: only a load times its opens and inits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // No directory is staged and no key given: the option has to be refused before either
        // matters. For an option that takes a value, p stands in the value's place and the same
        // message is expected.
        const ToolRun run = runProgram(PLUGIN_INSPECT_PATH, {c.option, "p"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  std::string("plugin-inspect: ") + c.option + ": " + c.why + "\n" + usage);
    }
}

} // namespace
