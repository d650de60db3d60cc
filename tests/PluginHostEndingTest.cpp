// plugin-host over a plugin whose init ends the process: the plugin is named, the process ends
// as the plugin made it end, and the report outputs are written cut short or not at all.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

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

        const std::string named = "plugin-host: the init of plugin " + std::string(ending.plugin) +
                                  " ended the process with ";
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
            TestSupport::parseJson(TestSupport::readFile(events));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
