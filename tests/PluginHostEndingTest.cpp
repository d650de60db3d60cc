// plugin-host over a plugin whose init ends the process, or a library whose opening does: the
// plugin or the file is named, the process ends as the plugin made it end, and the report
// outputs are written cut short or not at all.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <Vorn/ErrorLine.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::JsonValue;

struct Ending {
    const char* stem;
    const char* plugin;
    int status; ///< -1: ended by `signal`
    int signal;
    const char* how; ///< the JSON's cutShort.how; null: no document is left
};

const Ending Endings[] = {
    {"Quitter", "quitter", 0, 0, "exit"},
    {"QuickQuitter", "quickquitter", 3, 0, "quick_exit"},
    {"Crasher", "crasher", -1, SIGSEGV, nullptr},
    // The name is escaped in place on the signal path, as on the exit path.
    {"ControlCrasher",
     "crasher\n\xc2\x85\xe2\x80\xa8\x7f"
     "x",
     -1, SIGSEGV, nullptr},
};

/// A sanitizer of the test build must let the fault reach the watch, and a process that ends
/// inside a load has nothing to report as leaked.
std::vector<std::string> letSignalsThrough() {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* existing = std::getenv(name);
        env.push_back(std::string(name) + "=" + (existing ? std::string(existing) + ":" : "") +
                      "handle_segv=0:detect_leaks=0");
    }
    return env;
}

TEST(PluginHostEnding, AnInitThatEndsTheProcessIsNamedAndItsEndingKept) {
    for (const Ending& ending : Endings) {
        SCOPED_TRACE(ending.plugin);
        TestSupport::TempDir root("ending");
        root.mkdir("p");
        for (const std::string stem : {"Alpha", ending.stem})
            TestSupport::copyFile(TestSupport::fixturePlugin("lib" + stem + ".so"),
                                  root / ("p/lib" + stem + ".so"));
        const std::string json = root / "report.json";
        const std::string events = root / "events.json";
        const TestSupport::ToolRun run =
            TestSupport::runProgram(PLUGIN_HOST_PATH,
                                    {"--key", "test", "--search-path", root.path(), "--report",
                                     "--json", json, "--trace-events", events, "p"},
                                    letSignalsThrough());

        const std::string named = "plugin-host: the init of plugin " +
                                  Vorn::escapeControl(ending.plugin) + " ended the process with ";
        if (ending.status >= 0) {
            EXPECT_EQ(run.status, ending.status);
            EXPECT_NE(run.err.find(named + "exit status " + std::to_string(ending.status) + "\n"),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(run.signal, ending.signal);
            EXPECT_NE(run.err.find(named + "signal " + std::to_string(ending.signal) + "\n"),
                      std::string::npos)
                << run.err;
        }

        if (!ending.how) {
            // Only write(2) is safe on the signal path: the outputs are removed, not left torn.
            EXPECT_NE(::access(json.c_str(), F_OK), 0);
            EXPECT_NE(::access(events.c_str(), F_OK), 0);
            continue;
        }
        EXPECT_NE(run.out.find("result: cut short: the init of plugin " +
                               std::string(ending.plugin) + " ended the process with exit status " +
                               std::to_string(ending.status)),
                  std::string::npos)
            << run.out;
        try {
            const JsonValue doc = TestSupport::parseJson(TestSupport::readFile(json));
            EXPECT_EQ(doc["result"].string, "failed");
            EXPECT_EQ(doc["cutShort"]["plugin"].string, ending.plugin);
            EXPECT_EQ(doc["cutShort"]["how"].string, ending.how);
            EXPECT_EQ(doc["cutShort"]["status"].number, ending.status);
            std::vector<std::string> statuses;
            for (const JsonValue& plugin : doc["plugins"].items)
                statuses.push_back(plugin["name"].string + " " + plugin["status"].string);
            EXPECT_EQ(statuses,
                      (std::vector<std::string>{"alpha initialised",
                                                std::string(ending.plugin) + " not-initialised"}));
            EXPECT_TRUE(doc["cutShort"]["file"].isNull());
            // The plugin had an init, and it ended the process: no "initialised nothing".
            for (const JsonValue& warning : doc["warnings"].items)
                EXPECT_EQ(warning["text"].string.find("initialised nothing"), std::string::npos)
                    << warning["text"].string;
            TestSupport::parseJson(TestSupport::readFile(events));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

struct OpenEnding {
    const char* stem;
    const char* copyAs; ///< the name the library is loaded under
    const char* plugin; ///< what it registered before the ending; null: nothing
    int status;         ///< -1: ended by `signal`
    int signal;
    const char* how; ///< the JSON's cutShort.how; null: no document is left
};

const OpenEnding OpenEndings[] = {
    {"OpenQuitter", "libOpenQuitter.so", nullptr, 3, 0, "exit"},
    {"OpenQuickQuitter", "libOpenQuickQuitter.so", "openquickquitter", 4, 0, "quick_exit"},
    {"OpenAborter", "libOpenAborter.so", nullptr, -1, SIGABRT, nullptr},
    {"OpenCrasher", "libOpenCrasher.so", nullptr, -1, SIGSEGV, nullptr},
    // The path is escaped alike on the exit path and on the signal path, where it is escaped
    // in place: a line feed, a C1 control, U+2028 and DEL.
    {"OpenQuitter",
     "libOpen\n\xc2\x85\xe2\x80\xa8\x7f"
     "Quitter.so",
     nullptr, 3, 0, "exit"},
    {"OpenCrasher",
     "libOpen\n\xc2\x85\xe2\x80\xa8\x7f"
     "Crasher.so",
     nullptr, -1, SIGSEGV, nullptr},
};

TEST(PluginHostEnding, AFileWhoseOpeningEndsTheProcessIsNamedAndItsEndingKept) {
    for (const OpenEnding& ending : OpenEndings) {
        SCOPED_TRACE(ending.copyAs);
        TestSupport::TempDir root("ending");
        root.mkdir("p");
        TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
        const std::string file = root / ("p/" + std::string(ending.copyAs));
        TestSupport::copyFile(TestSupport::fixturePlugin("lib" + std::string(ending.stem) + ".so"),
                              file);
        const std::string json = root / "report.json";
        const std::string events = root / "events.json";
        // A list opens in byte order: libAlpha.so first, then the one that ends the process.
        const TestSupport::ToolRun run =
            TestSupport::runProgram(PLUGIN_HOST_PATH,
                                    {"--key", "test", "--search-path", root.path(), "--files",
                                     std::string("libAlpha.so ") + ending.copyAs, "--report",
                                     "--json", json, "--trace-events", events, "p"},
                                    letSignalsThrough());

        const std::string ended = ending.status >= 0
                                      ? "exit status " + std::to_string(ending.status)
                                      : "signal " + std::to_string(ending.signal);
        const std::string line = Vorn::escapeControl("plugin-host: opening " + file +
                                                     " ended the process with " + ended);
        if (ending.status >= 0)
            EXPECT_EQ(run.status, ending.status);
        else
            EXPECT_EQ(run.signal, ending.signal);
        const std::string::size_type at = run.err.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("ended the process", at + line.size()), std::string::npos)
            << run.err;

        if (!ending.how) {
            EXPECT_NE(::access(json.c_str(), F_OK), 0);
            EXPECT_NE(::access(events.c_str(), F_OK), 0);
            continue;
        }
        EXPECT_NE(run.out.find(
                      "result: cut short: " +
                      Vorn::escapeControl("opening " + file + " ended the process with " + ended)),
                  std::string::npos)
            << run.out;
        try {
            const JsonValue doc = TestSupport::parseJson(TestSupport::readFile(json));
            EXPECT_EQ(doc["result"].string, "failed");
            const JsonValue& cut = doc["cutShort"];
            EXPECT_EQ(cut["file"].string, file);
            if (ending.plugin)
                EXPECT_EQ(cut["plugin"].string, ending.plugin);
            else
                EXPECT_TRUE(cut["plugin"].isNull());
            EXPECT_EQ(cut["how"].string, ending.how);
            EXPECT_EQ(cut["status"].number, ending.status);
            std::vector<std::string> files;
            for (const JsonValue& entry : doc["files"].items)
                files.push_back(entry["path"].string + " " + entry["outcome"].string + " " +
                                (entry["plugins"].size() ? entry["plugins"][0].string : "-"));
            EXPECT_EQ(files, (std::vector<std::string>{root / "p/libAlpha.so opened alpha",
                                                       file + " failed " +
                                                           (ending.plugin ? ending.plugin : "-")}));
            std::vector<std::string> plugins;
            for (const JsonValue& plugin : doc["plugins"].items)
                plugins.push_back(plugin["name"].string + " " + plugin["status"].string + " " +
                                  plugin["file"].string);
            std::vector<std::string> expected{"alpha not-initialised " + root / "p/libAlpha.so"};
            if (ending.plugin)
                expected.push_back(std::string(ending.plugin) + " not-initialised " + file);
            EXPECT_EQ(plugins, expected);
            TestSupport::parseJson(TestSupport::readFile(events));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
