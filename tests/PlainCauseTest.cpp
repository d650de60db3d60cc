// Why a file did not load, in plain words that plugin-host's report and plugin-inspect share:
// a file the user may not read, a dangling link, a directory, a named pipe.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/// The user the tools run as: nobody when the test runs as root, who may read anything.
const unsigned NobodyUid = 65534;

TEST(PlainCause, EachToolSaysWhyAFileCannotBeOpenedInTheSameWords) {
    TestSupport::TempDir root("plain");
    ::chmod(root.path().c_str(), 0755);
    const std::string dir = root.mkdir("p");
    ::chmod(dir.c_str(), 0755);
    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), dir + "/libAlpha.so");
    TestSupport::copyFile(TestSupport::fixturePlugin("libBeta.so"), dir + "/libSecret.so");
    ASSERT_EQ(::chmod((dir + "/libSecret.so").c_str(), 0), 0);
    ASSERT_EQ(::symlink((root / "gone/libGone.so").c_str(), (dir + "/libLink.so").c_str()), 0);
    root.mkdir("p/libDir.so");
    ASSERT_EQ(::mkfifo((dir + "/libPipe.so").c_str(), 0644), 0);

    const bool asRoot = ::geteuid() == 0;
    const unsigned uid = asRoot ? NobodyUid : ::geteuid();
    const std::vector<std::string> causes = {
        "not readable (permission denied for uid " + std::to_string(uid) + ")",
        "dangling symbolic link to " + root / "gone/libGone.so",
        "not a regular file (a directory)",
        "not a regular file (a named pipe)",
    };
    for (const auto& tool : {std::vector<std::string>{PLUGIN_HOST_PATH, "--report"},
                             std::vector<std::string>{PLUGIN_INSPECT_PATH}}) {
        SCOPED_TRACE(tool[0]);
        std::vector<std::string> args = tool;
        args.insert(args.end(), {"--key", "test", "--search-path", root.path(), "p"});
        std::string program = tool[0];
        if (asRoot) {
            args.insert(args.begin(), {"--reuid=" + std::to_string(NobodyUid),
                                       "--regid=" + std::to_string(NobodyUid), "--clear-groups"});
            program = "setpriv";
        } else {
            args.erase(args.begin());
        }
        const TestSupport::ToolRun run = TestSupport::runProgram(program, args);
        const std::string shown = run.out + run.err;
        for (const std::string& cause : causes)
            EXPECT_NE(shown.find(cause), std::string::npos) << cause << "\n" << shown;
        EXPECT_EQ(shown.find("damaged"), std::string::npos) << shown;
    }
}

} // namespace
