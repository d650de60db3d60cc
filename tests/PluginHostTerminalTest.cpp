// plugin-host with standard error on a terminal: a load that skipped or failed files,
// initialised nothing or warned ends with one summary line, unless --quiet.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Checks the summary line that plugin-host writes when its standard error is a terminal.
// onTerminal gives the child a pseudo-terminal, collects what it writes until the last writer has
// gone, then reaps it and returns the text. The test stages three plugin directories under one
// temporary root and passes a table of loads through onTerminal. It compares the end of each text
// with the expected line, or makes sure that no summary was shown.
extern char** environ;

namespace {

/// Runs plugin-host with `args`, standard error on a pseudo-terminal, standard output and
/// input on /dev/null; returns what the terminal showed.
std::string onTerminal(const std::vector<std::string>& args, const std::string& env = "") {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return "";
    }
    // The terminal is set up before the child starts, so its first byte already passes through
    // unchanged; the summaries below are compared byte for byte, line feed included.
    termios raw;
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw); // line feeds as written, no carriage returns added
    ::tcsetattr(slave, TCSANOW, &raw);

    // argv will point into these strings, so the vector is filled completely before a pointer is
    // taken; growing it later could move the strings and leave dangling pointers.
    std::vector<std::string> argStorage{PLUGIN_HOST_PATH};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStorage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // A value inherited from the developer's shell would change what is shown, so both variables
    // are dropped; 23 and 11 are the lengths of the names with their equals sign.
    std::vector<std::string> envStorage;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "FWK_PLUGIN_CTIME_LIMIT=", 23) != 0 &&
            std::strncmp(*entry, "VORN_TRACE=", 11) != 0)
            envStorage.push_back(*entry);
    if (!env.empty())
        envStorage.push_back(env);
    std::vector<char*> envp;
    for (std::string& entry : envStorage)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's own slave descriptor is closed before the read loop; while it stayed open, the
    // reads would never learn that the last writer has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    std::string shown;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    } else {
        char buffer[4096];
        // The terminal is drained before waitpid, since a child blocked on a full terminal buffer
        // would never exit.
        for (;;) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) // EIO once the last writer has gone
                break;
            shown.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return shown;
}

TEST(PluginHostTerminal, ALoadThatLeftSomethingOutEndsWithOneSummaryLine) {
    TestSupport::TempDir root("terminal");
    root.mkdir("p");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    root.mkdir("clean");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "clean/libAlpha.so");
    root.write("p/README.txt", "not a library\n");
    root.mkdir("throws");
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "throws/libAlpha.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libThrowsPluginException.so"),
                          root / "throws/libThrowsPluginException.so");
    const std::vector<std::string> load{"--key", "test", "--search-path", root.path()};
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* env;
        const char* summary; ///< the last line shown, or null for none
    };
    // In p, libAlpha.so loads and README.txt cannot, hence 2 files, 1 failed and 1 plugin. A
    // change-time limit of 1 lies before the change time of the file just staged, so that file is
    // skipped.
    const Case cases[] = {
        {"a failed file",
         {"p"},
         "",
         "plugin-host: 2 files, 1 failed, 1 plugin initialised, 1 warning; --report tells more\n"},
        {"every file skipped",
         {"clean"},
         "FWK_PLUGIN_CTIME_LIMIT=1",
         "plugin-host: 1 file, 1 skipped (changed after the limit), 0 plugins initialised, 2 "
         "warnings; --report tells more\n"},
        {"an init that threw, after one that returned",
         {"--files", "libAlpha.so libThrowsPluginException.so", "throws"},
         "",
         "plugin-host: 2 files, 1 plugin initialised, 0 warnings, the init of plugin thrower "
         "threw; --report tells more\n"},
        {"quiet", {"--quiet", "p"}, "", nullptr},
        {"a clean load", {"clean"}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = load;
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string shown = onTerminal(args, c.env);
        const std::string::size_type at = shown.find("plugin-host: ");
        const bool summarised = shown.find(" plugins initialised") != std::string::npos ||
                                shown.find(" plugin initialised") != std::string::npos;
        if (!c.summary) {
            EXPECT_FALSE(summarised) << shown;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << shown;
        const std::string summary = c.summary;
        // The substr below starts at the difference of the two sizes, which would wrap around if
        // the text were shorter than the summary.
        ASSERT_GE(shown.size(), summary.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - summary.size()), summary) << shown;
        EXPECT_EQ(shown.find(summary), shown.size() - summary.size()) << "once only:\n" << shown;
    }
}

} // namespace
