// plugin-host's load report options as users run them: the real binary over fixture plugin
// directories, for each case where a plain load leaves its user guessing.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using TestSupport::JsonValue;
using TestSupport::parseJson;
using TestSupport::runProgram;
using TestSupport::ToolRun;

/// Graphviz's dot on the search path, or empty.
std::string findDot() {
    // An unset PATH is treated as an empty one: the loop then runs once on an empty entry, skips
    // it and the function returns an empty string.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // Walks the colon-separated entries by position. For "/a:/b" the entries start at 0 and 3, and
    // the next start, 6, is past the size of 5 and ends the loop. The bound includes size()
    // itself, so an empty last entry still gets its turn and is skipped below.
    for (std::string::size_type start = 0; start <= dirs.size();) {
        std::string::size_type end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/dot";
        // An empty entry gives the candidate "/dot", which would look in the root directory, so an
        // entry must have at least one character before its candidate counts.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

/// The lines Graphviz drew: the content of each <text> element of an SVG, in order, as written
/// (entities and all).
std::vector<std::string> svgLines(const std::string& svg) {
    std::vector<std::string> lines;
    // Each search resumes at the previous closing tag. That tag cannot match again, because
    // "</text>" has a slash where "<text" has its t. An element without a closing tag sets the
    // position to npos, which ends the loop after its remainder is taken.
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at)) {
        // The text starts after the opening tag's own '>', so position and font attributes are
        // left out.
        const std::size_t start = svg.find('>', at) + 1;
        const std::size_t end = svg.find("</text>", start);
        lines.push_back(svg.substr(start, end - start));
        at = end;
    }
    return lines;
}

/// An SVG text with its entities (&quot;, &#45;, ...) read back to the characters they stand for.
std::string decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An ampersand with no semicolon anywhere after it cannot be an entity and is copied as it
        // stands, like every other plain character.
        const std::size_t semicolon = text.find(';', i);
        if (text[i] != '&' || semicolon == std::string::npos) {
            out += text[i];
            continue;
        }
        const std::string entity = text.substr(i + 1, semicolon - i - 1);
        // A number sign marks a decimal character code: "&#45;" gives the entity "#45", std::stoi
        // reads 45 and a hyphen is appended. The result is a single char, so this suits codes that
        // fit in one byte. Of the named entities, whatever is not quot, amp or lt is read as '>'.
        if (entity[0] == '#')
            out += static_cast<char>(std::stoi(entity.substr(1)));
        else
            out += entity == "quot" ? '"' : entity == "amp" ? '&' : entity == "lt" ? '<' : '>';
        // Resuming after the semicolon means decoded characters are not decoded again: "&amp;lt;"
        // becomes "&lt;" and not "<".
        i = semicolon;
    }
    return out;
}

// Nothing is put between the lines, so a label that was wrapped over many SVG text elements can be
// searched for as one unbroken string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line;
    return out;
}

// Returns the first match, or null when there is none. The pointer refers into the array passed
// in, so one taken from doc_ must not be used after the next run has replaced doc_.
const JsonValue* find(const JsonValue& array, const std::string& member, const std::string& value) {
    for (const JsonValue& item : array.items)
        if (item[member].string == value)
            return &item;
    return nullptr;
}

// Keeps the document's order and any repeats. Comparing the result with a full list therefore also
// proves that no further warning was raised.
std::vector<std::string> warningKinds(const JsonValue& doc) {
    std::vector<std::string> kinds;
    for (const JsonValue& warning : doc["warnings"].items)
        kinds.push_back(warning["kind"].string);
    return kinds;
}

/// Copies fixtures into ROOT/p under the names given, and runs plugin-host over them with
/// the key "test" and --json into a file, which each case parses.
class PluginHostReport : public ::testing::Test {
protected:
    /// Copies fixture `stem` ("Alpha") into the plugin directory as `as` ("libAlpha.so").
    void stage(const std::string& stem, const std::string& as = "") {
        // The target name is free, so one fixture can be staged twice under two names, or under a
        // name the loader should skip or has to escape.
        const std::string file = "lib" + stem + ".so";
        TestSupport::copyFile(TestSupport::fixturePlugin(file),
                              dir_ + "/" + (as.empty() ? file : as));
    }

    /// Runs plugin-host on "p" with `options`, --report and --json; `files` empty means the
    /// whole directory.
    ToolRun host(const std::string& files, const std::vector<std::string>& options = {},
                 const std::vector<std::string>& env = {}) {
        // The key, the search path and both report outputs are the same for every run made through
        // here. Tests that need another key, another directory or no report call runProgram
        // themselves.
        std::vector<std::string> args{"--key",    "test",   "--search-path", root_.path(),
                                      "--report", "--json", jsonPath_};
        // --files takes its names as one argument separated by spaces, so the string is passed on
        // whole and not split.
        if (!files.empty())
            args.insert(args.end(), {"--files", files});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("p");
        ToolRun result = runProgram(PLUGIN_HOST_PATH, args, env);
        // A report that cannot be parsed is recorded as a failure with its raw text, but the test
        // goes on. doc_ then still holds the previous run's document, so later failures in the
        // same test may only be a consequence of this one.
        try {
            doc_ = parseJson(TestSupport::readFile(jsonPath_));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << TestSupport::readFile(jsonPath_);
        }
        return result;
    }

    // The declaration order matters, since members are initialised in it: dir_ is made inside
    // root_, and jsonPath_ is built from output_.
    TestSupport::TempDir root_{"plugin-host-report"};
    std::string dir_ = root_.mkdir("p");
    // Outputs get a directory of their own, so that a whole-directory load of "p" does not meet
    // them as candidate files.
    TestSupport::TempDir output_{"plugin-host-output"};
    std::string jsonPath_ = output_ / "report.json";
    // The report of the latest run through host(), replaced by each further one.
    JsonValue doc_;
};

} // namespace

// Beta needs the feature x, and the only plugin that provides it registered under "Test" while the
// load asks for "test". The load must fail, yet the report still has to show that the file opened
// and what it registered.
TEST_F(PluginHostReport, AMistypedKeyNamesTheFileThePluginAndBothKeys) {
    stage("Beta");
    stage("Mistyped");
    const ToolRun result = host("libBeta.so libMistyped.so");
    EXPECT_EQ(result.status, 1);
    // The trailing space inside the quotes is part of the expected message. The JSON error further
    // down carries the same text without the program's prefix.
    EXPECT_THAT(result.err, HasSubstr("plugin-host: beta requires \"x \" - not provided by any "
                                      "known plugin\n"));
    EXPECT_THAT(result.out, HasSubstr("  opened libMistyped.so in "));
    EXPECT_THAT(result.out, HasSubstr("      registered mistyped under the key \"Test\"\n"));
    EXPECT_THAT(result.out, HasSubstr("  mistyped (key \"Test\") [core]: not-initialised\n"));
    EXPECT_THAT(result.out,
                HasSubstr("  other-key: the plugin mistyped of " + dir_ +
                          "/libMistyped.so registered under the key \"Test\", not under the "
                          "load's key \"test\"\n"));

    EXPECT_EQ(doc_["result"].string, "failed");
    EXPECT_EQ(doc_["error"].string, "beta requires \"x \" - not provided by any known plugin");
    const JsonValue* file = find(doc_["files"], "path", dir_ + "/libMistyped.so");
    ASSERT_NE(file, nullptr);
    // The file lists its plugin even though the key differs, which lets a reader of the JSON get
    // from the file to the missing provider.
    EXPECT_EQ((*file)["plugins"].strings(), std::vector<std::string>{"mistyped"});
    EXPECT_EQ((*file)["registrations"][0]["key"].string, "Test");
    const JsonValue* plugin = find(doc_["plugins"], "name", "mistyped");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ((*plugin)["key"].string, "Test");
    EXPECT_EQ((*plugin)["file"].string, dir_ + "/libMistyped.so");
    EXPECT_EQ((*plugin)["provides"].strings(), std::vector<std::string>{"x"});
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{"other-key"});
}

// Two providers of one feature do not stop the load. The warning has to say which of them wins,
// here shareda, whose file is also named first.
TEST_F(PluginHostReport, TwoProvidersOfOneFeatureAreNamedWithWhichOneDependentsGet) {
    stage("SharedA");
    stage("SharedB");
    stage("SharedUser");
    const std::string files = "libSharedA.so libSharedB.so libSharedUser.so";
    const std::string text = "the feature s is provided by both shareda and sharedb, neither "
                             "requiring anything; dependents get it from shareda";
    ToolRun result = host(files);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("  shared-feature: " + text + "\n"));
    ASSERT_EQ(doc_["warnings"].size(), 1u);
    EXPECT_EQ(doc_["warnings"][0]["kind"].string, "shared-feature");
    EXPECT_EQ(doc_["warnings"][0]["text"].string, text);
    EXPECT_EQ(doc_["result"].string, "loaded");

    // --strict turns the warning into a failure, the load itself being the same.
    result = host(files, {"--strict"});
    EXPECT_EQ(result.status, 1);
    // Under --strict the warning is also looked for on standard error, where it has the program's
    // own prefix in place of the report's indentation.
    EXPECT_THAT(result.err, HasSubstr("plugin-host: warning: shared-feature: " + text + "\n"));
}

// The same library under two file names registers alpha twice. The first registration is kept, the
// second is rejected, and the load still exits 0.
TEST_F(PluginHostReport, ADuplicateNameNamesBothFiles) {
    stage("Alpha");
    stage("Alpha", "libAlphaCopy.so");
    const ToolRun result = host("libAlpha.so libAlphaCopy.so");
    EXPECT_EQ(result.status, 0);
    const std::string text = "the plugin name alpha was registered twice: by " + dir_ +
                             "/libAlphaCopy.so (rejected) after " + dir_ + "/libAlpha.so (kept)";
    EXPECT_THAT(result.out, HasSubstr("  duplicate: " + text + "\n"));
    EXPECT_THAT(result.out, HasSubstr("      registered alpha, rejected: Plugin alpha is already "
                                      "being registered.\n"));
    // The rejected copy has an empty plugin list but keeps its registration entry, marked as not
    // accepted and pointing to the file that came first.
    const JsonValue* copy = find(doc_["files"], "path", dir_ + "/libAlphaCopy.so");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ((*copy)["plugins"].size(), 0u);
    const JsonValue& rejected = (*copy)["registrations"][0];
    EXPECT_EQ(rejected["name"].string, "alpha");
    EXPECT_FALSE(rejected["accepted"].boolean);
    EXPECT_EQ(rejected["firstFile"].string, dir_ + "/libAlpha.so");
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{"duplicate"});
    EXPECT_EQ(doc_["warnings"][0]["text"].string, text);
}

// Three runs share this test and each replaces doc_, so the checks on one run must come before the
// next is started.
TEST_F(PluginHostReport, SkippedFilesAndAnEmptyDirectoryAreNamedWithTheirCause) {
    // A hidden file beside a plugin: skipped by name, the plugin loads.
    stage("Alpha");
    stage("Beta", ".hidden.so");
    ToolRun result = host("");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("directory: " + dir_ + "\n"));
    EXPECT_THAT(result.out, HasSubstr("  skipped .hidden.so: hidden name\n"));
    const JsonValue* hidden = find(doc_["files"], "path", dir_ + "/.hidden.so");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ((*hidden)["outcome"].string, "skipped");
    EXPECT_EQ((*hidden)["reason"].string, "hidden name");
    // A skipped file is not opened, so its time is expected to be exactly 0 and not merely small.
    EXPECT_EQ((*hidden)["seconds"].number, 0);
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{});

    // A change-time limit before the file's change: skipped with both times.
    result = host("libAlpha.so", {}, {"FWK_PLUGIN_CTIME_LIMIT=1000"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("  skipped libAlpha.so: "));
    EXPECT_THAT(result.out, HasSubstr("1000.000000000"));
    const JsonValue* limited = find(doc_["files"], "path", dir_ + "/libAlpha.so");
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ((*limited)["outcome"].string, "skipped");
    EXPECT_EQ((*limited)["skip"].string, "changed-after-limit");
    EXPECT_EQ((*limited)["ctimeLimit"].number, 1000);
    EXPECT_GT((*limited)["fileCtime"].number, 1000);
    // The kind is expected twice, and the run still exits 0: loading nothing is a warning, not a
    // failure.
    EXPECT_EQ(warningKinds(doc_), (std::vector<std::string>{"nothing-loaded", "nothing-loaded"}));

    // An empty directory chosen from the search path: named, and nothing loaded.
    TestSupport::TempDir other{"plugin-host-empty"};
    const std::string empty = other.mkdir("p");
    // host() is tied to root_ as the search path, so this run is started directly and its report
    // parsed by hand. The nonexistent entry must be reported as tried although the other entry
    // holds the directory.
    result = runProgram(PLUGIN_HOST_PATH,
                        {"--key", "test", "--search-path", other.path() + ":/nonexistent",
                         "--report", "--json", jsonPath_, "p"});
    EXPECT_EQ(result.status, 0);
    doc_ = parseJson(TestSupport::readFile(jsonPath_));
    EXPECT_THAT(result.out, HasSubstr("tried: /nonexistent/p (does not exist)\n"));
    EXPECT_THAT(result.out, HasSubstr("directory: " + empty + "\n"));
    EXPECT_THAT(result.out, HasSubstr("  nothing-loaded: the directory " + empty +
                                      " yielded no plugin for the key \"test\""));
    EXPECT_EQ(doc_["directory"].string, empty);
    EXPECT_EQ(warningKinds(doc_), (std::vector<std::string>{"nothing-loaded", "nothing-loaded"}));
}

// Gamma is in the group "extra" and depends on y from beta in the group "core". Choosing only
// "extra" leaves beta uninitialised, which the load allows with status 0 but has to warn about.
TEST_F(PluginHostReport, AGroupWhoseProviderWasNeverInitialisedIsWarnedOf) {
    stage("Alpha");
    stage("Beta");
    stage("Gamma");
    const ToolRun result = host("libAlpha.so libBeta.so libGamma.so", {"--group", "extra"});
    EXPECT_EQ(result.status, 0);
    const std::string text = "the plugin gamma (group \"extra\") was initialised, but its "
                             "provider beta (group \"core\"), which provides y, was not "
                             "initialised in this process";
    EXPECT_THAT(result.out, HasSubstr("  provider-not-initialised: " + text + "\n"));
    EXPECT_THAT(result.out, HasSubstr("  gamma [extra]: initialised in "));
    // Beta is listed with the reason it was passed over, so that its absence from the initialised
    // plugins is explained.
    EXPECT_THAT(result.out, HasSubstr("  beta [core]: other-group\n"));
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{"provider-not-initialised"});
    EXPECT_EQ(doc_["warnings"][0]["text"].string, text);
    EXPECT_EQ((*find(doc_["plugins"], "name", "beta"))["status"].string, "other-group");
    EXPECT_EQ((*find(doc_["plugins"], "name", "gamma"))["status"].string, "initialised");
}

// The two fixtures throw different exceptions from their init, and the user must be shown the text
// in the same form for both.
TEST_F(PluginHostReport, AnInitThatThrowsIsNamedWithItsText) {
    const struct {
        const char* stem;
        const char* name;
    } cases[] = {{"ThrowsPluginException", "thrower"}, {"ThrowsStdException", "stdthrower"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage("Alpha");
        stage(c.stem);
        // For the first case this gives "init of thrower failed". The report's result line
        // continues after it with " in ", while the JSON error must equal it exactly.
        const std::string what = std::string("init of ") + c.name + " failed";
        const ToolRun result = host("libAlpha.so lib" + std::string(c.stem) + ".so");
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.out, HasSubstr("result: failed: " + what + " in "));
        EXPECT_THAT(result.out, HasSubstr(std::string("  ") + c.name + " [no group]: threw in "));
        EXPECT_THAT(result.out, HasSubstr(" ms: " + what + "\n"));
        const JsonValue* plugin = find(doc_["plugins"], "name", c.name);
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ((*plugin)["status"].string, "threw");
        EXPECT_EQ((*plugin)["initError"].string, what);
        // Alpha was initialised before the other plugin threw, and it keeps that status although
        // the load as a whole failed.
        EXPECT_EQ((*find(doc_["plugins"], "name", "alpha"))["status"].string, "initialised");
        EXPECT_EQ(doc_["error"].string, what);
        ::unlink((dir_ + "/lib" + c.stem + ".so").c_str());
    }
}

TEST_F(PluginHostReport, TimingsListEveryPluginAndTheLoadersShare) {
    stage("Alpha");
    stage("Beta");
    const ToolRun result = host("libAlpha.so libBeta.so", {"--timings"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("    total ms      open ms      init ms  plugin (file)\n"));
    EXPECT_THAT(result.out, HasSubstr("  alpha (" + dir_ + "/libAlpha.so)\n"));
    EXPECT_THAT(result.out, HasSubstr("  beta (" + dir_ + "/libBeta.so)\n"));
    EXPECT_THAT(result.out, HasSubstr(", the loader's own share "));
    EXPECT_GT(doc_["seconds"]["total"].number, 0);
    for (const JsonValue& file : doc_["files"].items)
        EXPECT_GT(file["seconds"].number, 0) << file["path"].string;
    // Opening and initialising are parts of the total, so their sum cannot exceed it. What remains
    // is the time the loader spent on its own work.
    EXPECT_GE(doc_["seconds"]["total"].number,
              doc_["seconds"]["open"].number + doc_["seconds"]["init"].number);
}

TEST_F(PluginHostReport, FailedFilesOfADirectoryAndEscapedNamesAreReported) {
    stage("Alpha");
    // The name holds a newline and an escape character, which would break a report line or act on
    // a terminal if printed raw. The hexadecimal escape ends at the dot, because a dot is not a
    // hexadecimal digit.
    std::string weird = "lib\nodd\x1b.so";
    stage("Beta", weird);
    // A plugin cut to 10 bytes is too short for the dynamic loader. Its name without ".so" also
    // shows that a whole-directory load tries files whatever their extension.
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), dir_ + "/README");
    ASSERT_EQ(::truncate((dir_ + "/README").c_str(), 10), 0);
    const ToolRun result = host("");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("  failed README: " + dir_ + "/README: file too short\n"));
    EXPECT_THAT(result.out, HasSubstr("  opened lib\\nodd\\x1b.so in "));
    EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
    // One bad file in a directory is a warning, and the other files still load with status 0.
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{"file-failed"});
    // In the JSON the name must parse back to the raw bytes, unlike the escaped form in the text
    // report.
    EXPECT_NE(find(doc_["files"], "path", dir_ + "/" + weird), nullptr);
    EXPECT_EQ((*find(doc_["files"], "path", dir_ + "/README"))["outcome"].string, "failed");
}

TEST_F(PluginHostReport, EveryKeyShowsAsGivenInTheWarningsAndTheRenderedGraph) {
    const std::string dot = findDot();
    if (dot.empty())
        GTEST_SKIP() << "Graphviz's dot is not installed";
    stage("Alpha");
    // The entity comes after 20000 plain characters, so escaping is checked at the far end of a
    // very long label as well as in a short one.
    const std::string longKey = std::string(20000, 'k') + "&lt;";
    // Graphviz reads entities in labels, so a key that contains one must be escaped to be drawn as
    // typed. In the first case the key's "&amp;" is written "&amp;amp;" in the SVG. The SVG is
    // searched without decoding, because decoding would blur that difference.
    const struct {
        std::string key;
        std::string shown; ///< in the report's texts, a JSON string
        std::string inSvg; ///< as the SVG writes the text Graphviz renders
    } cases[] = {
        {"a&amp;b<x>\"q", "\"a&amp;b<x>\\\"q\"", "&quot;a&amp;amp;b&lt;x&gt;\\&quot;q&quot;"},
        {longKey, "\"" + longKey + "\"", "&quot;" + std::string(20000, 'k') + "&amp;lt;&quot;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 20));
        const std::string dotPath = output_ / "graph.dot";
        const std::string svgPath = output_ / "graph.svg";
        // Alpha registers under "test", so with either key it becomes a plugin of another key, and
        // both the warning and the graph have to quote the key that was asked for.
        const ToolRun run =
            runProgram(PLUGIN_HOST_PATH, {"--key", c.key, "--search-path", root_.path(), "--files",
                                          "libAlpha.so", "--report", "--dot", dotPath, "p"});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr("registered under the key \"test\", not under the load's "
                                       "key " +
                                       c.shown + "\n"));
        const ToolRun rendered = runProgram(dot, {"-Tsvg", dotPath, "-o", svgPath});
        EXPECT_EQ(rendered.status, 0);
        // dot can print a warning and still exit 0, so its standard error must be empty as well.
        EXPECT_EQ(rendered.err, "");
        // Not printed: the long key would flood the log. A long one is drawn over many lines.
        EXPECT_NE(joined(svgLines(TestSupport::readFile(svgPath))).find("key " + c.inSvg),
                  std::string::npos);
    }
}

/// A text of the long fixtures, stretched to `bytes` as they stretch it.
std::string stretched(const std::string& seed, std::size_t bytes, bool words) {
    std::string out;
    // The size is tested before a whole piece is added, so the result has at least `bytes`
    // characters and is not cut to length. With "big" and 10 it grows through 3 and 7 to 11:
    // "big-big-big".
    for (unsigned long n = 0; out.size() < bytes; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "-%06lu", n);
        // With words the pieces are numbered and separated by spaces, as in "feature-000000
        // feature-000001". Without, the bare seed is repeated with hyphens, leaving no space to
        // break a line at.
        out += words ? (n ? " " : "") + seed + number : (n ? "-" : "") + seed;
    }
    return out;
}

TEST_F(PluginHostReport, DotDrawsNamesOfAMegabyteWrappedAtEightyCharacters) {
    const std::string dot = findDot();
    if (dot.empty())
        GTEST_SKIP() << "Graphviz's dot is not installed";
    for (const char* stem : {"LongProvider", "LongUser", "LongNeedy"})
        stage(stem);
    // The byte count is passed to the fixtures through the environment and to stretched() below,
    // so both sides build the same text.
    const struct {
        const char* files;
        const char* key;
        std::size_t bytes;
        int status;
    } cases[] = {
        // Node, cluster and edge labels; a failed sort's title and missing features; a plugin
        // of another key.
        {"libLongProvider.so libLongUser.so", "test", 100000, 0},
        {"libLongProvider.so libLongUser.so", "test", 1000000, 0},
        {"libLongProvider.so libLongUser.so libLongNeedy.so", "test", 100000, 1},
        {"libLongProvider.so", "other", 100000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.files) + ", " + std::to_string(c.bytes));
        const std::string dotPath = output_ / "graph.dot";
        const std::string svgPath = output_ / "graph.svg";
        const ToolRun run = runProgram(PLUGIN_HOST_PATH,
                                       {"--key", c.key, "--search-path", root_.path(), "--files",
                                        c.files, "--dot", dotPath, "p"},
                                       {"FIXTURE_LONG_BYTES=" + std::to_string(c.bytes)});
        EXPECT_EQ(run.status, c.status);
        const ToolRun rendered = runProgram(dot, {"-Tsvg", dotPath, "-o", svgPath});
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.err, "");
        std::vector<std::string> lines = svgLines(TestSupport::readFile(svgPath));
        // The limit is on characters as drawn, while the SVG writes one ampersand as five bytes.
        // Each line is therefore decoded before it is measured, and the decoded lines are kept for
        // the search below.
        for (std::string& line : lines) {
            line = decoded(line);
            // This stops the test at the first line that is too long, since a label of a megabyte
            // has thousands of lines that could each fail.
            ASSERT_LE(line.size(), 80u) << line;
        }
        const std::string drawn = joined(lines);
        // The provider's name is drawn in every case, even under another key. The group's label is
        // expected only when the key matches.
        std::vector<std::string> texts{stretched("provider", c.bytes, false)};
        if (std::string(c.key) == "test")
            texts.push_back("group " + stretched("big", c.bytes, false));
        // The feature is looked for as a label only when the sort succeeded. After a failed one,
        // the title with the needy plugin and its absent feature is expected instead.
        if (std::string(c.key) == "test" && c.status == 0)
            texts.push_back(stretched("feature", c.bytes, true));
        else if (c.status != 0)
            texts.push_back("sort failed: " + stretched("needy", c.bytes, false) + " requires \"" +
                            stretched("absent", c.bytes, true));
        for (const std::string& text : texts)
            EXPECT_NE(drawn.find(text), std::string::npos) << text.substr(0, 40);
    }
}

TEST_F(PluginHostReport, DotRendersForAGoodLoadAndEachKindOfFailedSort) {
    const std::string dot = findDot();
    if (dot.empty())
        GTEST_SKIP() << "Graphviz's dot is not installed";
    for (const char* stem : {"Alpha", "Beta", "Gamma", "CycleP", "CycleQ", "Needy", "DupA", "DupB"})
        stage(stem);
    // Nodes are numbered in the order of the files listed, so alpha is p0 and beta is p1 in the
    // first case. An edge runs from the plugin that requires a feature to its provider: "p1 -> p0"
    // labelled x means that beta gets x from alpha.
    const struct {
        const char* files;
        int status;
        const char* kind; ///< the JSON's sort.kind, or empty for null
        std::vector<std::string> inDot;
        const char* inSvg;
    } cases[] = {
        {"libAlpha.so libBeta.so libGamma.so",
         0,
         "",
         {"p1 -> p0 [label=\"x\"];\n"},
         "<title>p1&#45;&gt;p0</title>"},
        {"libAlpha.so libCycleP.so libCycleQ.so",
         1,
         "cycle",
         {"p1 -> p2 [label=\"q\", color=red", "p2 -> p1 [label=\"p\", color=red",
          "p1 [label=\"cycp\", color=red"},
         "sort failed: Plugins have cyclic"},
        {"libAlpha.so libNeedy.so",
         1,
         "missing",
         {"missing [label=\"provided by no other plugin\\nnothere\"",
          "p1 -> missing [label=\"nothere\""},
         "provided by no other plugin"},
        {"libAlpha.so libDupA.so libDupB.so",
         1,
         "clash",
         {"p1 -> p2 [label=\"both provide dup shared2\", dir=both"},
         "both provide dup shared2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const std::string dotPath = output_ / "graph.dot";
        const std::string svgPath = output_ / "graph.svg";
        EXPECT_EQ(host(c.files, {"--dot", dotPath}).status, c.status);
        const std::string source = TestSupport::readFile(dotPath);
        for (const std::string& text : c.inDot)
            EXPECT_THAT(source, HasSubstr(text));
        const ToolRun rendered = runProgram(dot, {"-Tsvg", dotPath, "-o", svgPath});
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.err, "");
        const std::string svg = TestSupport::readFile(svgPath);
        EXPECT_THAT(svg, HasSubstr("</svg>"));
        EXPECT_THAT(svg, HasSubstr(c.inSvg));
        const JsonValue& sort = doc_["sort"];
        if (*c.kind)
            EXPECT_EQ(sort["kind"].string, c.kind);
        else
            EXPECT_TRUE(sort["kind"].isNull());
    }
    // doc_ still holds the report of the last case, so the clash must stay at the end of the table
    // for these checks to hold.
    const JsonValue& clash = doc_["sort"];
    EXPECT_EQ(clash["plugin"].string, "dupa");
    EXPECT_EQ(clash["other"].string, "dupb");
    EXPECT_EQ(clash["features"].strings(), (std::vector<std::string>{"dup", "shared2"}));
    // The unsorted list names alpha too, although it has no part in the clash.
    EXPECT_EQ(clash["unsorted"].strings(), (std::vector<std::string>{"alpha", "dupa", "dupb"}));
}

// In the trace event format an "X" event carries its start and its duration together, so an open
// or an init needs one event and not a begin and end pair.
TEST_F(PluginHostReport, TraceEventsAreOneCompleteEventPerOpenAndInit) {
    stage("Alpha");
    stage("Beta");
    const std::string tracePath = output_ / "trace.json";
    EXPECT_EQ(host("libAlpha.so libBeta.so", {"--trace-events", tracePath}).status, 0);
    const JsonValue trace = parseJson(TestSupport::readFile(tracePath));
    std::vector<std::string> names;
    for (const JsonValue& event : trace["traceEvents"].items) {
        EXPECT_EQ(event["ph"].string, "X");
        for (const char* field : {"ts", "dur", "pid", "tid"})
            EXPECT_EQ(event[field].type, JsonValue::Type::Number) << field;
        names.push_back(event["name"].string);
    }
    // The event for the whole load comes first, then the opens in file order, then the inits with
    // alpha before beta, which depends on it.
    EXPECT_EQ(names, (std::vector<std::string>{"load p", "open libAlpha.so", "open libBeta.so",
                                               "init alpha", "init beta"}));
}

TEST_F(PluginHostReport, OutputsGoToStandardOutputForADashAndBadOptionsAreUsageErrors) {
    stage("Alpha");
    ToolRun result = runProgram(
        PLUGIN_HOST_PATH, {"--key", "test", "--search-path", root_.path(), "--json", "-", "p"});
    EXPECT_EQ(result.status, 0);
    // The plugin's own line comes first; the document is the rest.
    const std::string::size_type start = result.out.find('{');
    // Without a brace there is no document, and substr() with npos would throw, so the test ends
    // here instead.
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(parseJson(result.out.substr(start))["result"].string, "loaded");

    result = runProgram(PLUGIN_HOST_PATH, {"--json"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("plugin-host: --json needs a file (-: standard output)\n"));
    // The parent directory does not exist, so the output file cannot be created. This is treated
    // like a bad option, with status 2.
    result = runProgram(PLUGIN_HOST_PATH, {"--dot", root_ / "missing/graph.dot", "p"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("plugin-host: cannot write " + root_.path() +
                                      "/missing/graph.dot: No such file or directory\n"));
    // Nothing on standard output shows that the run ended before any plugin could print its own
    // line.
    EXPECT_EQ(result.out, "");
}

TEST(PluginHostReportUsage, HelpAndTheUsageLineNameEveryReportOption) {
    const ToolRun result = runProgram(PLUGIN_HOST_PATH, {"--help"});
    EXPECT_EQ(result.status, 0);
    // The usage part ends at the first blank line. If there were none, find() would give npos and
    // the whole text would be taken.
    const std::string usage = result.out.substr(0, result.out.find("\n\n"));
    for (const char* option : {"[--report]", "[--json FILE]", "[--timings]", "[--dot FILE]",
                               "[--trace-events FILE]", "[--strict]"})
        EXPECT_THAT(usage, HasSubstr(option));
    // The leading spaces and the trailing one match an entry in the option list. The usage part
    // has brackets around each option, so it cannot satisfy these checks.
    for (const char* option : {"  --report ", "  --json FILE ", "  --timings ", "  --dot FILE ",
                               "  --trace-events FILE ", "  --strict "})
        EXPECT_THAT(result.out, HasSubstr(option));
    EXPECT_THAT(result.out, HasSubstr("With --strict, a load that succeeded but raised a warning "
                                      "exits 1 as well.\n"));
}

// Each set of files is run twice, once plainly and once with three recording outputs, and the two
// runs must agree in all the user can see.
TEST_F(PluginHostReport, RecordingChangesNeitherTracesNorEventsNorTheStatus) {
    stage("Alpha");
    stage("Beta");
    stage("CycleP");
    stage("CycleQ");
    stage("Alpha", "libAlphaCopy.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), dir_ + "/README");
    ASSERT_EQ(::truncate((dir_ + "/README").c_str(), 10), 0);
    // Both runs get the same setting, because their output is compared character by character.
    const std::vector<std::string> env{"VORN_LOG_RATE_LIMIT_SECONDS=0"};
    // The empty string selects the whole directory, with its cycle, duplicate and truncated file.
    // The second entry is a plain load, so agreement is checked with and without trouble.
    for (const std::string& files : {std::string(), std::string("libAlpha.so libBeta.so")}) {
        SCOPED_TRACE(files.empty() ? "the whole directory" : files);
        std::vector<std::string> args{"--key",      "test",    "--search-path",
                                      root_.path(), "--trace", "5"};
        if (!files.empty())
            args.insert(args.end(), {"--files", files});
        std::vector<std::string> plain = args, recorded = args;
        plain.push_back("p");
        // --report is left out on purpose, as it prints to standard output and would make the two
        // runs differ. These three options write only to the files given.
        recorded.insert(recorded.end(), {"--json", jsonPath_, "--dot", output_ / "g.dot",
                                         "--trace-events", output_ / "t.json", "p"});
        const ToolRun without = runProgram(PLUGIN_HOST_PATH, plain, env);
        const ToolRun with = runProgram(PLUGIN_HOST_PATH, recorded, env);
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.err, without.err);
        EXPECT_EQ(with.out, without.out);
        EXPECT_NO_THROW(parseJson(TestSupport::readFile(jsonPath_)));
    }
}

TEST_F(PluginHostReport, AConfiguredListThatCannotBeReadSaysWhichAndWhy) {
    stage("Alpha");
    // The list is never created, and its path lies outside "p", so the directory being loaded is
    // not affected by it.
    const std::string list = root_ / "absent.json";
    const ToolRun result = host("libAlpha.so", {"--strict"},
                                {"V9_CURRENT_PACKAGE=pkg", "TEST_PLUGIN_JSON_FPATH=" + list});
    EXPECT_EQ(result.status, 1) << "--strict fails on the warning";
    EXPECT_THAT(result.out, HasSubstr("list-not-read: the plugin list " + list +
                                      " was not read (it does not open: No such file or "
                                      "directory), so every file was admitted"));
    EXPECT_EQ(warningKinds(doc_), std::vector<std::string>{"list-not-read"});
    // The load itself counts as successful, since every file was admitted. Only the exit status
    // reflects --strict.
    EXPECT_EQ(doc_["result"].string, "loaded");
}
