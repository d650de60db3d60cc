// plugin-sort, the built binary: orders, the three sort failures, malformed input and usage.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// What one run left behind. `status` is the exit code, or -1 when the run did not end in a normal
// exit, so no expected 0, 1 or 2 can match it by chance.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs plugin-sort with `arguments` (already quoted for the shell), standard input from
// `input` when given.
Outcome pluginSort(const TestSupport::TempDir& dir, const std::string& arguments,
                   const std::string& input = "/dev/null") {
    // Both outputs land in `dir` beside the input, so no input there may be called "stdout" or
    // "stderr". A second run in the same directory reuses these files, which is why their text is
    // read back before returning.
    const std::string out = dir / "stdout";
    const std::string err = dir / "stderr";
    // The shell parses this line. The single quotes keep blanks, line feeds and control bytes in
    // paths intact, but a path holding a single quote would end them early. `arguments` goes in
    // bare, so "a b" arrives as two arguments. Input defaults to /dev/null, so a run that reads
    // standard input meets its end at once.
    const std::string command = std::string("'") + PLUGIN_SORT_BINARY + "' " + arguments + " <'" +
                                input + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, TestSupport::readFile(out),
            TestSupport::readFile(err)};
}

// One input and all that the tool must answer: status 0 with the order on `out`, 1 for a set that
// cannot be sorted, 2 for malformed input, the last two with a message on `err`.
struct Case {
    const char* what;
    std::string content;
    int status;
    std::string out;
    std::string err; // with FILE standing for the input's path
};

std::string withPath(std::string text, const std::string& path) {
    // Each search starts again at the front of the text, so `path` must not contain FILE itself,
    // or the loop would never end.
    for (std::string::size_type at; (at = text.find("FILE")) != std::string::npos;)
        text.replace(at, 4, path);
    return text;
}

} // namespace

TEST(PluginSort, SortsOrFailsAsTheGraphDoes) {
    // Begins with the quote that closes the feature list. Each listed feature is followed by a
    // blank, hence "cache " in front of it below.
    const std::string missing = "\" - not provided by any known plugin\n";
    const Case cases[] = {
        {"registration order among ready plugins",
         "alpha\t\tx\nbeta\tx\t\ngamma\ty\t\ndelta\t\ty\n", 0, "beta\nalpha\ngamma\ndelta\n", ""},
        {"comments, blank lines and a last line without line feed",
         "# plugins\n\nQ\t\tx y\n \t \n#P\tz\t\nP\tx  y\t", 0, "P\nQ\n", ""},
        {"blank-separated feature lists, names kept as they are",
         "web app\t\tdb  cache\ndb\tdb\t\ncache\tcache\t\n", 0, "db\ncache\nweb app\n", ""},
        {"an empty file", "", 0, "", ""},
        {"a shared provision", "R\tz\tx\nS\tz\t\n", 1, "",
         "plugin-sort: R and S provide same features?\n"},
        {"an unresolved requirement", "W\t\tdb cache\nD\tdb\t\n", 1, "",
         "plugin-sort: W requires \"cache " + missing},
        {"cyclic requirements", "a\tx\ty\nb\ty\tx\n", 1, "",
         "plugin-sort: Plugins have cyclic requirements\n"},
        {"one tab", "ok\t\t\nbad\tx\n", 2, "",
         "plugin-sort: FILE:2: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n"},
        {"three tabs", "# c\n\nbad\tx\ty\tz\n", 2, "",
         "plugin-sort: FILE:3: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n"},
        {"no tab", "lonely\n", 2, "",
         "plugin-sort: FILE:1: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n"},
        {"an empty name", "a\t\t\n\tx\t\n", 2, "", "plugin-sort: FILE:2: empty plugin name\n"},
        {"malformed input is reported before any sort", "a\t\tmissing\nb\n", 2, "",
         "plugin-sort: FILE:2: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n"},
    };
    TestSupport::TempDir dir("plugin-sort");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("plugins.txt", c.content);
        const Outcome run = pluginSort(dir, "'" + path + "'");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, withPath(c.err, path));
    }
}

TEST(PluginSort, NamesAndFeaturesKeepEveryByteAndPrintEscaped) {
    using namespace std::string_literals;
    const std::string missing = "\" - not provided by any known plugin\n";
    // The s suffix keeps the bytes after a NUL; a plain literal would end there when made a
    // string. Expected texts double the backslash because the tool prints the escape as visible
    // characters. In the last case the features are listed as b 0x01, b NUL, b and reported as b,
    // b NUL, b 0x01: a prefix comes first, then the lower byte.
    const Case cases[] = {
        {"names that could forge or hide a line",
         "a\0b\t\t\nc\rforged\t\t\nnel\xc2\x85"
         "x\t\t\nls\xe2\x80\xa8"
         "y\t\t\nesc\x1b[2K\t\t\n"s,
         0, "a\\x00b\nc\\rforged\nnel\\xc2\\x85x\nls\\xe2\\x80\\xa8y\nesc\\x1b[2K\n", ""},
        {"names alike up to a NUL are two plugins", "a\0c\t\tf\na\0b\tf\t\n"s, 0,
         "a\\x00b\na\\x00c\n", ""},
        {"a NUL and a 0x01 are no other bytes' lookalikes",
         "a\x01\x01\t\tz\na\0\tz\t\na\x01\x02\t\t\n"s, 0, "a\\x00\na\\x01\\x01\na\\x01\\x02\n", ""},
        {"features alike up to a NUL are two features", "P\tf\0g\t\nQ\t\tf\0h\n"s, 1, "",
         "plugin-sort: Q requires \"f\\x00h " + missing},
        {"a feature with a NUL meets its equal", "Q\t\tf\0g\nP\tf\0g\t\n"s, 0, "P\nQ\n", ""},
        {"names in a shared provision", "R\0x\tz\ty\nS\x01\tz\t\nY\ty\t\n"s, 1, "",
         "plugin-sort: R\\x00x and S\\x01 provide same features?\n"},
        {"unresolved features in byte order", "W\x1b\t\tb\x01 b\0 b\n"s, 1, "",
         "plugin-sort: W\\x1b requires \"b b\\x00 b\\x01 " + missing},
    };
    TestSupport::TempDir dir("plugin-sort");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("plugins.txt", c.content);
        const Outcome run = pluginSort(dir, "'" + path + "'");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        // No withPath here, since no message expected in this table quotes the input's path.
        EXPECT_EQ(run.err, c.err);
    }

    // The input's own name, as messages quote it.
    const std::string forgedPath = dir.write("in\nput\xc2\x9b", "no tabs\n");
    // A raw line feed in the file name would split the message in two, so it must come out as a
    // backslash and an n.
    const Outcome malformed = pluginSort(dir, "'" + forgedPath + "'");
    EXPECT_EQ(malformed.status, 2);
    EXPECT_EQ(malformed.err,
              "plugin-sort: " + dir.path() +
                  "/in\\nput\\xc2\\x9b:1: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n");
    const Outcome unopened = pluginSort(dir, "'" + dir.path() + "/no\x1bsuch'");
    EXPECT_EQ(unopened.status, 2);
    EXPECT_EQ(unopened.err, "plugin-sort: cannot open " + dir.path() +
                                "/no\\x1bsuch: No such file or directory\n");
}

TEST(PluginSort, ReadsStandardInputForDash) {
    TestSupport::TempDir dir("plugin-sort");
    const std::string path = dir.write("plugins.txt", "user\t\tx\nprovider\tx\t\nbad");
    const Outcome run = pluginSort(dir, "-", path);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "plugin-sort: -:3: expected NAME<TAB>PROVIDES<TAB>REQUIRES\n");

    dir.write("plugins.txt", "user\t\tx\nprovider\tx\t\n");
    EXPECT_EQ(pluginSort(dir, "-", path).out, "provider\nuser\n");
}

TEST(PluginSort, LinesSpanningReadBlocksArriveWhole) {
    // A chain registered backwards, each plugin requiring the next one's feature, with names
    // long enough that many lines straddle a read block.
    const int count = 3000;
    std::string content;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(40, 'n') + std::to_string(i);
        // Plugin i provides feature i and requires feature i + 1; the last one requires nothing.
        content += name + "\tf" + std::to_string(i) + "\t" +
                   (i + 1 < count ? "f" + std::to_string(i + 1) : "") + "\n";
        // Prepending reverses the registration order. With a count of 3, plugin 0 waits for 1 and
        // 1 for 2, so the output is 2, 1, 0.
        expected = name + "\n" + expected;
    }
    TestSupport::TempDir dir("plugin-sort");
    const Outcome run = pluginSort(dir, "'" + dir.write("chain.txt", content) + "'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);

    // This one name is longer than the whole chain file, which comes to about 168,000 bytes.
    const std::string longName(200000, 'x');
    const Outcome longLine =
        pluginSort(dir, "'" + dir.write("long.txt", longName + "\t\t\n") + "'");
    EXPECT_EQ(longLine.status, 0);
    EXPECT_EQ(longLine.out, longName + "\n");

    // Names before and after it keep their places around it.
    const Outcome between = pluginSort(
        dir, "'" + dir.write("between.txt", "a\t\t\n" + longName + "\t\t\nz\t\t\n") + "'");
    // None of the three requires anything, so they must come out as registered.
    EXPECT_EQ(between.out, "a\n" + longName + "\nz\n");
}

TEST(PluginSort, UsageAndUnreadableInputExitWith2) {
    TestSupport::TempDir dir("plugin-sort");
    const std::string usage = "usage: plugin-sort FILE\n";
    struct UsageCase {
        std::string arguments;
        int status;
        std::string err;
    };
    // The directory case differs from the missing file: opening succeeds and the first read fails,
    // so the message says "cannot read".
    const UsageCase cases[] = {
        {"", 2, usage},
        {"a b", 2, usage},
        {"--bogus", 2, usage},
        {"'" + dir.path() + "/missing'", 2,
         "plugin-sort: cannot open " + dir.path() + "/missing: No such file or directory\n"},
        {"'" + dir.path() + "'", 2,
         "plugin-sort: cannot read " + dir.path() + ": Is a directory\n"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome run = pluginSort(dir, c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }

    const Outcome help = pluginSort(dir, "--help");
    EXPECT_EQ(help.status, 0);
    // Help goes to standard output with status 0, unlike the usage errors above. Only the start is
    // compared, so more text may follow the usage line.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}
