// Output that hostile names, texts and exceptions try to break, through the real loader and
// tools: lines forged by plugin names, events whose hashes collide, a what() that is null.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <Orto/PluginLoader/PluginLoader.h>
#include <Vorn/Log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

/// Takes the load variables out of this process's environment, for the loads made here.
class WithoutLoadVariables {
public:
    WithoutLoadVariables() {
        for (const char* name : TestSupport::LoadVariables)
            guards_.push_back(std::make_unique<TestSupport::EnvGuard>(name));
    }

private:
    std::vector<std::unique_ptr<TestSupport::EnvGuard>> guards_;
};

using TestSupport::ToolRun;

/// Runs plugin-host with `args`, standard input /dev/null.
ToolRun pluginHost(const std::vector<std::string>& args) {
    return TestSupport::runProgram(PLUGIN_HOST_PATH, args);
}

/// A plugin directory "p" under a fresh root holding the hostile fixture `stem`.
struct HostileDir {
    explicit HostileDir(const std::string& stem) {
        TestSupport::copyFile(std::string(HOSTILE_PLUGIN_DIR) + "/libHostile" + stem + ".so",
                              root.mkdir("p") + "/libHostile" + stem + ".so");
    }
    TestSupport::TempDir root{"hostile"};
};

/// Two plugin directory names whose load-failure events, with the sort's cyclic text, hash
/// alike: a birthday search over "dir N" (about 80,000 tries for 32 bits).
std::pair<std::string, std::string> collidingDirectories(const std::string& reason) {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (int i = 0; i < (1 << 22); ++i) {
        const std::string dir = "dir " + std::to_string(i);
        Vorn::LogString args(2);
        args.strIs(0, "from directory " + dir);
        args.strIs(1, reason);
        const auto tried = seen.emplace(Vorn::Impl::logArgsHash(args, 2), dir);
        if (!tried.second)
            return {tried.first->second, dir};
    }
    ADD_FAILURE() << "no collision found";
    return {"a", "b"};
}

} // namespace

TEST(HostileInput, PluginHostPrintsNamesGroupsAndFeaturesEscaped) {
    // "evil (g)" + LF + "forged" in group "g" would print the line "forged (g)".
    const HostileDir dir("ForgedNames");
    const ToolRun run = pluginHost(
        {"--key", "hostile", "--search-path", dir.root.path(), "--order", "--dump", "p"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Node \n"
                       "------------------------------\n"
                       "Name: sep\\xe2\\x80\\xa8line\n"
                       "    provides: f\\x1b[0m \n"
                       "    requires: \n"
                       "    Nodes before me: \n"
                       "    Nodes after me: evil (g)\\nforged \n"
                       "Node \n"
                       "------------------------------\n"
                       "Name: evil (g)\\nforged\n"
                       "    provides: \n"
                       "    requires: f\\x1b[0m \n"
                       "    Nodes before me: sep\\xe2\\x80\\xa8line \n"
                       "    Nodes after me: \n"
                       "sep\\xe2\\x80\\xa8line (g\\rX)\n"
                       "evil (g)\\nforged (g)\n");

    const ToolRun order =
        pluginHost({"--key", "hostile", "--search-path", dir.root.path(), "--order", "p"});
    EXPECT_EQ(order.status, 0);
    EXPECT_EQ(order.out, "sep\\xe2\\x80\\xa8line (g\\rX)\nevil (g)\\nforged (g)\n");

    const ToolRun usage = pluginHost({"--evil\nplugin-host: forged", "p"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.substr(0, usage.err.find("usage:")),
              "plugin-host: unknown option --evil\\nplugin-host: forged\n");
}

TEST(HostileInput, NullWhatIsAnEmptyText) {
    const struct {
        const char* stem;
        std::string err;
    } cases[] = {
        // Not a Plugin::Exception: it passes the front door without an event.
        {"NullWhat", "plugin-host: \n"},
        // A Plugin::Exception: the front door's event carries the empty text.
        {"NullWhatPluginException",
         "event SYS_PLUGIN_LOAD_FAILED: Unable to load plugin from directory p, \n"
         "plugin-host: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const HostileDir dir(c.stem);
        const ToolRun run =
            pluginHost({"--key", "hostile", "--search-path", dir.root.path(), "--explain", "p"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(HostileInput, LoadFailuresWhoseEventsHashAlikeAreBothReported) {
    const WithoutLoadVariables clean;
    const std::string cyclic = "Plugins have cyclic requirements";
    const auto [first, second] = collidingDirectories(cyclic);
    // The first directory holds a cycle; the second adds nothing, so the key's graph, still
    // unsorted, fails again with the same text.
    TestSupport::TempDir root("collide");
    for (const char* library : {"libCycleP.so", "libCycleQ.so"})
        TestSupport::copyFile(TestSupport::fixturePlugin(library),
                              root.mkdir(first) + "/" + library);
    root.mkdir(second);

    TestSupport::Recorder recorder(0);
    for (const std::string& dir : {first, second, first})
        EXPECT_THROW(Plugin::Impl::LoaderImpl::loadPlugins("test", dir, "", root.path(), ""),
                     Plugin::Exception);
    // The third load repeats the first within the window and is dropped.
    EXPECT_EQ(recorder.eventArgs(),
              (std::vector<std::string>{"from directory " + first + "|" + cyclic,
                                        "from directory " + second + "|" + cyclic}));
}
