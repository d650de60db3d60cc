// Runs a built tool as a child process, its standard output and error captured, for the tests
// that check the tools as their users run them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

/// Variables that change a load or its output; a run starts without them unless it sets them.
inline constexpr const char* LoadVariables[] = {"VORN_TRACE",
                                                "VORN_LOG_RATE_LIMIT_SECONDS",
                                                "FWK_PLUGIN_CTIME_LIMIT",
                                                "V9_CURRENT_PACKAGE",
                                                "CPP_PLUGIN_LOADING_FROM_DEPS",
                                                "MORVEL_PROFILES_PLUGIN_LOADING_FROM_DEPS",
                                                "TEST_PLUGIN_JSON_FPATH",
                                                "V9_MOCK",
                                                "PLUGIN_LOADER_PREFETCH",
                                                "PLUGIN_WITNESS_FILE",
                                                "PLUGIN_LOADER_LAZY",
                                                "PLUGIN_LOADER_METADATA_CACHE"};

/// What a finished child left behind.
struct ToolRun {
    int status = -1; ///< exit status; -1 when the program did not exit normally
    int signal = 0;  ///< the signal that ended it, if one did
    std::string out;
    std::string err;
};

/// Runs `program` (searched on PATH when it has no slash) with `args` and the test's
/// environment, less LoadVariables, plus `env` ("NAME=VALUE" items, each replacing the test's own),
/// and waits for it.
/// Standard input is /dev/null. A program that cannot be started adds a test failure and
/// yields a run with status -1 and no output.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

/// Starts `argv` (the program's path first) with the test's own environment, not waiting for
/// it: standard input /dev/null, output and error into the files `capture`.out and
/// `capture`.err. The pid, or -1 when it cannot be started.
pid_t startProgram(const std::vector<std::string>& argv, const std::string& capture);

/// Waits for `pid`, from startProgram with `capture`, and reads what it wrote.
ToolRun finishProgram(pid_t pid, const std::string& capture);

} // namespace TestSupport
