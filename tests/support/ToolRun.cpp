// Runs a tool as a child process with posix_spawn, its output captured into temporary files.
#include "support/ToolRun.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace TestSupport {

namespace {

/// The file actions that set up the child's standard streams, destroyed on every way out.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    // A copy would destroy the same file actions a second time.
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The '=' check keeps longer names apart: "V9_MOCK=1" matches V9_MOCK, "V9_MOCKS=1" does not.
// Reading entry[length] stays in range because the preceding comparison found that many
// characters.
bool isLoadVariable(const char* entry) {
    for (const char* name : LoadVariables) {
        const std::size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

} // namespace

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    // The directory goes away when this function returns, so both files are read into the result
    // before that.
    TempDir capture("tool-run");
    const std::string outPath = capture / "out";
    const std::string errPath = capture / "err";

    // The program name becomes argv[0]. Pointers are taken once the vector is complete, since
    // growing it would move the strings, and the storage must live until the spawn call returns.
    std::vector<std::string> argStorage{program};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStorage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    // A variable `env` sets replaces the test's own, which would otherwise be found first.
    const auto setHere = [&env](const char* entry) {
        // Comparing with the '=' included stops "PATH" from matching an item such as "PATHS=x".
        const std::string name(entry, std::strcspn(entry, "="));
        for (const std::string& item : env)
            if (item.compare(0, name.size() + 1, name + "=") == 0)
                return true;
        return false;
    };
    std::vector<std::string> envStorage;
    for (char** entry = environ; *entry; ++entry)
        if (!isLoadVariable(*entry) && !setHere(*entry))
            envStorage.push_back(*entry);
    // These are added after the filter, so a test can still set one of LoadVariables on purpose.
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
    // The spawn call returns an error number directly, so success is 0.
    if (posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data()) !=
        0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    // A signal handled by the test process can interrupt the wait; without the retry the status
    // would be read before the child ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    // Since output goes to files and not pipes, a child that writes a lot cannot block while the
    // parent waits for it.
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// `args` must hold at least the program's path, because argv[0] is what gets started, without a
// PATH search. Unlike runProgram, this passes the environment on unfiltered, LoadVariables
// included. The directory of `capture` has to exist and last until finishProgram has read the
// files.
pid_t startProgram(const std::vector<std::string>& args, const std::string& capture) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, (capture + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, (capture + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) == 0 ? pid : -1;
}

ToolRun finishProgram(pid_t pid, const std::string& capture) {
    ToolRun run;
    int status = 0;
    // The pid check matters when startProgram returned -1: waitpid would take that as any child
    // and could reap another run. Such a run keeps status -1 and signal 0.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            run.signal = WTERMSIG(status);
    }
    run.out = readFile(capture + ".out");
    run.err = readFile(capture + ".err");
    return run;
}

} // namespace TestSupport
