// plugin-inspect against real loads: over the same plugin directories, its predicted order and
// error must be what plugin-host prints after loading them, and it must run no plugin code.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

/// Variables that change a load or its output; a run starts without them unless it sets them.
const char* const LoadVariables[] = {"VORN_TRACE",
                                     "VORN_LOG_RATE_LIMIT_SECONDS",
                                     "FWK_PLUGIN_CTIME_LIMIT",
                                     "V9_CURRENT_PACKAGE",
                                     "CPP_PLUGIN_LOADING_FROM_DEPS",
                                     "MORVEL_PROFILES_PLUGIN_LOADING_FROM_DEPS",
                                     "TEST_PLUGIN_JSON_FPATH",
                                     "V9_MOCK",
                                     "PLUGIN_WITNESS_FILE"};

struct ToolRun {
    int status = -1; ///< exit status; -1 when the tool did not exit normally
    int signal = 0;  ///< the signal that ended it, if one did
    std::string out;
    std::string err;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

bool isLoadVariable(const char* entry) {
    for (const char* name : LoadVariables) {
        const std::size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

/// Runs `tool` with `args` and the test's environment, less the load variables, plus `env`
/// ("NAME=VALUE" items). Standard input is /dev/null.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
    TestSupport::TempDir capture("plugin-inspect-run");
    const std::string outPath = capture / "out";
    const std::string errPath = capture / "err";

    std::vector<std::string> argStorage{tool};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStorage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    for (char** entry = environ; *entry; ++entry)
        if (!isLoadVariable(*entry))
            envStorage.push_back(*entry);
    envStorage.insert(envStorage.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& entry : envStorage)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, tool.c_str(), actions.get(), nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << tool;
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    run.out = TestSupport::readFile(outPath);
    run.err = TestSupport::readFile(errPath);
    return run;
}

ToolRun inspect(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runTool(PLUGIN_INSPECT_PATH, args, env);
}

/// The lines of `err` that begin with `prefix`, without it.
std::string linesAfter(const std::string& err, const std::string& prefix) {
    std::string out;
    std::string::size_type start = 0;
    while (start < err.size()) {
        std::string::size_type end = err.find('\n', start);
        if (end == std::string::npos)
            end = err.size();
        const std::string line = err.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0)
            out += line.substr(prefix.size()) + "\n";
        start = end + 1;
    }
    return out;
}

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

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// One plugin set: the fixture libraries staged (file, name in the directory), how the load
/// chooses them and what the real load is expected to do, so that the case tests something.
struct PredictionCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool listMode = true;
    std::vector<std::string> options = {};
    /// "NAME=VALUE"; @ROOT@ is the search root, @CTIME0@ the change time of the first file.
    std::vector<std::string> env = {};
    std::string list = {}; ///< the plugin list's text, written to @ROOT@/list.json
    std::string dirName = "p";
    std::string searchPath = "@ROOT@";
    std::string key = "test";
    std::string expectedOrder = {};
    std::string expectedError = {}; ///< a part of the load's error; empty: it succeeds
};

std::pair<std::string, std::string> fixture(const std::string& stem) {
    return {"lib" + stem + ".so", "lib" + stem + ".so"};
}

std::vector<std::pair<std::string, std::string>>
fixtures(std::initializer_list<const char*> stems) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* stem : stems)
        out.push_back(fixture(stem));
    return out;
}

class PluginInspectPrediction : public ::testing::Test {
protected:
    /// Stages the case's files in a fresh root and returns the arguments of both tools.
    std::vector<std::string> stage(const PredictionCase& c, std::vector<std::string>& env) {
        const std::string root = root_.mkdir("root" + std::to_string(++roots_));
        std::string names;
        std::string firstPath;
        std::string lastPath;
        for (const auto& file : c.files) {
            lastPath = TestSupport::copyFile(TestSupport::fixturePlugin(file.first),
                                             root + "/" + c.dirName + "/" + file.second);
            if (firstPath.empty())
                firstPath = lastPath;
            names += (names.empty() ? "" : " ") + file.second;
        }
        if (!c.list.empty())
            TestSupport::copyFile(root_.write("list" + std::to_string(roots_), c.list),
                                  root + "/list.json");
        for (const std::string& item : c.env) {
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
        std::vector<std::string> args{"--key", c.key};
        if (!c.searchPath.empty())
            args.insert(args.end(), {"--search-path", replaced(c.searchPath, "@ROOT@", root)});
        if (c.listMode)
            args.insert(args.end(), {"--files", names});
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("--order");
        args.push_back(c.dirName);
        return args;
    }

    TestSupport::TempDir root_{"plugin-inspect"};
    int roots_ = 0;
};

} // namespace

TEST_F(PluginInspectPrediction, OrderAndErrorAreThoseOfTheRealLoad) {
    const std::string examples = EXAMPLES_DIR;
    const PredictionCase cases[] = {
        {"the examples, the whole directory",
         {},
         false,
         {},
         {},
         {},
         "demo",
         examples,
         "demo",
         "config (core)\nlog (core)\nnet (core)\nmetrics (services)\nhttp (services)\n"
         "dashboard (services)\n"},
        {"the examples, one group",
         {},
         false,
         {"--group", "services"},
         {},
         {},
         "demo",
         examples,
         "demo",
         "config (core)\nlog (core)\nnet (core)\nmetrics (services)\nhttp (services)\n"
         "dashboard (services)\n"},
        {"fixtures listed",
         fixtures({"Gamma", "Beta", "Lone", "Alpha"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "alpha (core)\nbeta (core)\ngamma (extra)\nlone ()\n"},
        {"fixtures, the whole directory",
         fixtures({"Gamma", "Beta", "Lone", "Alpha", "Chain0", "Chain1", "Chain2"}), false},
        {"a chain behind a diamond", fixtures({"Chain3", "Chain2", "Chain1", "Chain0", "Alpha"})},
        {"a cycle of two",
         fixtures({"CycleP", "CycleQ", "Alpha"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "Plugins have cyclic requirements"},
        {"a cycle of three behind a plugin",
         fixtures({"TriA", "TriB", "TriC", "Alpha"}),
         false,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "Plugins have cyclic requirements"},
        {"two cycles through one plugin",
         fixtures({"Hub", "Spoke1", "Spoke2"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "Plugins have cyclic requirements"},
        {"a missing requirement",
         fixtures({"Alpha", "Needy"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "nothere"},
        {"its own feature does not count",
         fixtures({"SelfNeedy"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "elsewhere"},
        {"a clash of providers",
         fixtures({"Alpha", "DupA", "DupB"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "provide same features?"},
        {"a duplicate name: the first file stands",
         {fixture("Beta"), fixture("Alpha"), {"libAlpha.so", "libAlpha2.so"}},
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "alpha (core)\nbeta (core)\n"},
        {"a duplicate name in the whole directory",
         {{"libAlpha.so", "libAlpha.so"}, {"libAlpha.so", "libAlphaCopy.so"}, fixture("Beta")},
         false,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "alpha (core)\nbeta (core)\n"},
        {"a key mismatch",
         fixtures({"KeyedA", "KeyedB", "Alpha"}),
         true,
         {},
         {},
         {},
         "p",
         "@ROOT@",
         "keyA",
         "keyeda ()\n"},
        {"plugins of another key only", fixtures({"KeyedA", "KeyedB"}), false},
        {"group split, the first group",
         fixtures({"Alpha", "Beta", "Gamma", "Behind"}),
         true,
         {"--group", "core"},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "requires \"p \" - not provided"},
        {"group split, a dependency across groups",
         fixtures({"Alpha", "Beta", "Gamma"}),
         true,
         {"--group", "extra"},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "alpha (core)\nbeta (core)\ngamma (extra)\n"},
        {"a plugin list",
         fixtures({"Alpha", "Beta", "Lone"}),
         false,
         {},
         {"V9_CURRENT_PACKAGE=pkg", "TEST_PLUGIN_JSON_FPATH=@ROOT@/list.json"},
         R"({"testPlugins": ["libAl*.so", "libB?ta.so"]})",
         "testPlugins",
         "@ROOT@",
         "test",
         "alpha (core)\nbeta (core)\n"},
        {"a plugin list, listed files",
         fixtures({"Alpha", "Beta", "Lone"}),
         true,
         {},
         {"V9_CURRENT_PACKAGE=pkg", "TEST_PLUGIN_JSON_FPATH=@ROOT@/list.json"},
         R"({"testPlugins": ["libBeta.so", "libLone.so"]})",
         "testPlugins",
         "@ROOT@",
         "test",
         "",
         "beta requires \"x \" - not provided"},
        {"a change-time limit",
         fixtures({"Alpha", "Lone"}),
         true,
         {},
         {"FWK_PLUGIN_CTIME_LIMIT=@CTIME0@"},
         {},
         "p",
         "@ROOT@",
         "test",
         "alpha (core)\n"},
        {"a change-time limit that is not a number",
         fixtures({"Alpha", "Lone"}),
         false,
         {},
         {"FWK_PLUGIN_CTIME_LIMIT=abc"}},
        {"a change-time limit out of range",
         fixtures({"Alpha", "Lone"}),
         true,
         {},
         {"FWK_PLUGIN_CTIME_LIMIT=1e999"},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "Cannot strtod: FWK_PLUGIN_CTIME_LIMIT=1e999: "},
        {"a search path, the second prefix exists",
         fixtures({"Alpha"}),
         true,
         {},
         {},
         {},
         "p",
         "/nonexistent-plugin-inspect:@ROOT@",
         "test",
         "alpha (core)\n"},
        {"a search path where no prefix exists",
         fixtures({"Alpha"}),
         true,
         {},
         {},
         {},
         "p",
         "/nonexistent-plugin-inspect",
         "test",
         "",
         "Cannot find plugin directory p anywhere in /nonexistent-plugin-inspect"},
        {"the default root without the directory",
         {},
         false,
         {},
         {},
         {},
         "nonexistent-plugin-inspect-dir",
         "",
         "test",
         ""},
        {"a listed file that is not there",
         {fixture("Alpha")},
         true,
         {"--files", "libNone.so"},
         {},
         {},
         "p",
         "@ROOT@",
         "test",
         "",
         "libNone.so"},
    };
    for (const PredictionCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env;
        const std::vector<std::string> args = stage(c, env);
        ToolRun host = runTool(PLUGIN_HOST_PATH, args, env);
        // The examples' inits print a line each; only the order is the load's.
        host.out = withoutInitLines(host.out);
        const ToolRun inspected = inspect(args, env);

        ASSERT_EQ(host.signal, 0);
        ASSERT_EQ(inspected.signal, 0);
        if (!c.expectedOrder.empty()) {
            EXPECT_EQ(host.out, c.expectedOrder);
        }
        if (c.expectedError.empty()) {
            EXPECT_EQ(host.status, 0) << host.err;
        } else {
            EXPECT_TRUE(contains(linesAfter(host.err, "plugin-host: "), c.expectedError))
                << host.err;
        }

        EXPECT_EQ(inspected.out, host.out);
        if (c.what != std::string("a listed file that is not there")) {
            EXPECT_EQ(inspected.status, host.status) << inspected.err;
            EXPECT_EQ(linesAfter(inspected.err, "plugin-inspect: "),
                      linesAfter(host.err, "plugin-host: "));
        } else {
            // The dynamic linker's words are not known without it; the path and the cause are.
            EXPECT_EQ(inspected.status, 1);
            EXPECT_TRUE(contains(inspected.err, "plugin-inspect:  Cannot open library: "))
                << inspected.err;
            EXPECT_TRUE(contains(inspected.err, "No such file or directory")) << inspected.err;
        }
    }
}
