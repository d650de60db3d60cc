// What a load passes over without a word unless its report says so: a change-time limit that
// is not a number, the digits of a change time, a plugin list that governs another directory.
// The real plugin-host over fixture plugins.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using TestSupport::JsonValue;
using TestSupport::ToolRun;

/// plugin-host --report --json over ROOT/DIR holding libAlpha.so, with `env`.
class PluginHostIgnored : public ::testing::Test {
protected:
    // Runs the tool once and leaves its parsed report in `doc_`, which warnings() and the tests
    // read afterwards, so each call replaces the result of the one before. The exit status is left
    // to the caller, since a --strict run is expected to fail.
    ToolRun host(const std::vector<std::string>& env, const std::vector<std::string>& options = {},
                 const std::string& dir = "p") {
        struct stat status;
        // The directory is filled only on its first use. A later call in the same test, such as
        // the --strict rerun, loads the same copy with the same change time, so only the
        // environment and options differ between runs.
        if (::stat((root_ / dir).c_str(), &status) != 0) {
            root_.mkdir(dir);
            TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"),
                                  root_ / (dir + "/libAlpha.so"));
        }
        std::vector<std::string> args{"--key",  "test", "--search-path", root_.path(), "--report",
                                      "--json", json_};
        args.insert(args.end(), options.begin(), options.end());
        // The directory goes after `options`, as the one argument that is not an option or an
        // option's value.
        args.push_back(dir);
        ToolRun run = TestSupport::runProgram(PLUGIN_HOST_PATH, args, env);
        // A report that is absent or malformed fails the test without ending it. The assignment is
        // then not reached, so `doc_` still holds the previous run's report, or an empty value
        // after a first run.
        try {
            doc_ = TestSupport::parseJson(TestSupport::readFile(json_));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        return run;
    }

    // Texts of the last report's warnings of exactly this kind, in report order. Comparing the
    // whole vector therefore also catches a warning given twice.
    std::vector<std::string> warnings(const char* kind) const {
        std::vector<std::string> texts;
        for (const JsonValue& warning : doc_["warnings"].items)
            if (warning["kind"].string == kind)
                texts.push_back(warning["text"].string);
        return texts;
    }

    // `root_` is the search path and `out_` takes the report, so the output never lands among the
    // searched directories. `out_` has to stay declared before `json_`, whose initialiser uses it.
    TestSupport::TempDir root_{"ignored"};
    TestSupport::TempDir out_{"ignored-out"};
    std::string json_ = out_ / "report.json";
    JsonValue doc_;
};

TEST_F(PluginHostIgnored, AChangeTimeLimitThatIsNotANumberIsNamedAndMakesStrictFail) {
    struct Case {
        const char* limit;
        const char* warning; ///< null: none
        const char* traced;  ///< the limit as the level-3 trace shows it
    };
    const Case cases[] = {
        {"yesterday",
         "the change-time limit FWK_PLUGIN_CTIME_LIMIT=\"yesterday\" is not a number (no digits "
         "were read), so it was read as 0",
         "0.000000000000"},
        {"12abc\n",
         "the change-time limit FWK_PLUGIN_CTIME_LIMIT=\"12abc\\u000a\" is not a number (text "
         "follows "
         "the number \"12\"), so it was read as 12",
         "12.000000000000"},
        {"",
         "the change-time limit FWK_PLUGIN_CTIME_LIMIT=\"\" is not a number (no digits were "
         "read), so it was read as 0",
         "0.000000000000"},
        {" 12 ", nullptr, "12.000000000000"},
        {"4102444800", nullptr, "4102444800.000000000000"},
        {"nan", nullptr, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::vector<std::string> env{std::string("FWK_PLUGIN_CTIME_LIMIT=") + c.limit,
                                           "VORN_TRACE=PluginLoader=3"};
        ToolRun run = host(env);
        EXPECT_EQ(run.status, 0);
        // The value in use is checked for every case, including those without a warning, as the
        // trace is the only place here that shows how an accepted limit was read.
        EXPECT_THAT(run.err, HasSubstr(" ctimeLimit: " + std::string(c.traced) + "\n"));
        const std::vector<std::string> found = warnings("ctime-limit-not-a-number");
        if (!c.warning) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        EXPECT_EQ(found, std::vector<std::string>{c.warning});
        EXPECT_THAT(run.out, HasSubstr("  ctime-limit-not-a-number: " + std::string(c.warning)));
        // The same environment again, so the change from status 0 to 1 can come only from
        // --strict.
        run = host(env, {"--strict"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("plugin-host: warning: ctime-limit-not-a-number: " +
                                       std::string(c.warning) + "\n"));
    }
}

TEST_F(PluginHostIgnored, TheSkipReasonGivesTheFileSystemsNineDigitsAndTheTraceItsTwelve) {
    // The limit of 1000 seconds is 16 minutes 40 seconds after the epoch. The library has just
    // been copied, so its change time is far later and the file is skipped.
    ToolRun run = host({"FWK_PLUGIN_CTIME_LIMIT=1000", "VORN_TRACE=PluginLoader=1"});
    struct stat status;
    ASSERT_EQ(::stat((root_ / "p/libAlpha.so").c_str(), &status), 0);
    char exact[48];
    // The nanoseconds are padded to nine digits: 5000000 must give ".005000000", as ".5000000"
    // would read as half a second.
    std::snprintf(exact, sizeof exact, "%" PRId64 ".%09ld",
                  static_cast<std::int64_t>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec);
    // Stays empty if the report has no entry for the file, and the check below then fails.
    std::string reason;
    for (const JsonValue& file : doc_["files"].items)
        if (file["path"].string == root_ / "p/libAlpha.so")
            reason = file["reason"].string;
    EXPECT_THAT(reason, HasSubstr(" (fileCtime " + std::string(exact) +
                                  "), the limit 1970-01-01 00:16:40 UTC (ctimeLimit "
                                  "1000.000000000)"));
    EXPECT_THAT(run.out, HasSubstr(reason));
    // The trace prints a double, so the expected text is built through a double too. For
    // present-day times neighbouring doubles lie about 0.00000024 seconds apart, so the twelve
    // digits shown need not agree with the exact nanoseconds above.
    const double traced = static_cast<double>(status.st_ctim.tv_nsec) / 1e9 +
                          static_cast<double>(status.st_ctim.tv_sec);
    EXPECT_THAT(run.err, HasSubstr("Skipping plugin: " + root_ / "p/libAlpha.so" +
                                   " fileCtime: " + TestSupport::fixed12(traced) +
                                   " ctimeLimit: 1000.000000000000\n"));
}

TEST_F(PluginHostIgnored, TheReportSaysWhichPluginListGovernsTheDirectoryOrWhyNoneDoes) {
    const std::string list = root_ / "list.json";
    {
        std::FILE* file = std::fopen(list.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // There is deliberately no "testPluginsX" entry: that directory's path contains
        // "testPlugins", so the list governs it, yet nothing in it is admitted.
        std::fputs("{\"testPlugins\": [\"libAlpha.so\"], \"jdir\": [\"libAlpha.so\"]}", file);
        std::fclose(file);
    }
    const std::string testList = "TEST_PLUGIN_JSON_FPATH=" + list;
    // `governs` and `listed` are separate because a list can govern a directory it has no entry
    // for. `entry` then still names the entry looked up, and is null only where no list governs.
    struct Case {
        const char* dir;
        std::vector<std::string> env;
        bool governs;
        const char* entry; ///< null: none
        bool listed;
        std::string reason;
        const char* outcome; ///< libAlpha.so's
    };
    const Case cases[] = {
        // A test-mode list naming the files of jdir, which it does not govern.
        {"jdir",
         {"V9_CURRENT_PACKAGE=pkg", testList},
         false,
         nullptr,
         false,
         "none governs this directory: " + list +
             " governs only directories whose path contains testPlugins (TEST_PLUGIN_JSON_FPATH "
             "is set), so every file is admitted",
         "opened"},
        {"testPlugins",
         {"V9_CURRENT_PACKAGE=pkg", testList},
         true,
         "testPlugins",
         true,
         list + " governs this directory through its entry \"testPlugins\"",
         "opened"},
        {"testPluginsX",
         {"V9_CURRENT_PACKAGE=pkg", testList},
         true,
         "testPluginsX",
         false,
         list + " governs this directory through its entry \"testPluginsX\", which it does not "
                "have, so no file is admitted",
         "skipped"},
        {"jdir",
         {testList},
         false,
         nullptr,
         false,
         "none: V9_CURRENT_PACKAGE is not set, so every file is admitted",
         "opened"},
        {"jdir",
         {"V9_CURRENT_PACKAGE=pkg", testList, "CPP_PLUGIN_LOADING_FROM_DEPS=0"},
         false,
         nullptr,
         false,
         "none: CPP_PLUGIN_LOADING_FROM_DEPS is 0, so every file is admitted",
         "opened"},
        {"jdir",
         {"V9_CURRENT_PACKAGE=pkg", "TEST_PLUGIN_JSON_FPATH=" + root_ / "none.json", "V9_MOCK=1"},
         false,
         nullptr,
         false,
         "none: " + root_ / "none.json" +
             " was not read (it does not open: No such file or directory), so every file is "
             "admitted",
         "opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Status 0 is expected even where the only library is skipped by the list. The four jdir
        // cases share one copy of it, made by the first.
        const ToolRun run = host(c.env, {}, c.dir);
        EXPECT_EQ(run.status, 0);
        const JsonValue& scope = doc_["listScope"];
        EXPECT_EQ(scope["governs"].boolean, c.governs);
        EXPECT_EQ(scope["entry"].isNull(), c.entry == nullptr);
        if (c.entry) {
            EXPECT_EQ(scope["entry"].string, c.entry);
        }
        EXPECT_EQ(scope["entryListed"].boolean, c.listed);
        EXPECT_EQ(scope["reason"].string, c.reason);
        for (const JsonValue& file : doc_["files"].items)
            if (file["path"].string == root_ / (std::string(c.dir) + "/libAlpha.so")) {
                EXPECT_EQ(file["outcome"].string, c.outcome);
            }
        // A list that was not read has its own line already.
        if (doc_["list"].isNull())
            EXPECT_THAT(run.out, HasSubstr("\nplugin list: " + c.reason + "\n"));
        else
            EXPECT_THAT(run.out, Not(HasSubstr("plugin list: none")));
    }
}

} // namespace
