// The scan process as the reaper of what the files it opens start: a helper that leaves the
// scan's process group (a session of its own, a double fork), alone or before a crash of the
// process that opened it, does not outlive the guard's call or a guarded load.
#include "Recorder.h"
#include "support/TestSupport.h"

#include "guard/Guard.h"
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Plugin::Impl::GuardVerdict;
using TestSupport::EnvGuard;
using TestSupport::TempDir;

const char* const CrashReason =
    "opening it in a scan process ended with signal 11 (Segmentation fault)";

/// A fixture whose constructor starts a helper that escapes the scan's process group, and
/// whether it then crashes the process that opened it.
struct Escape {
    const char* fixture;
    int effect; ///< the fixture's number, in the name of the file its helpers write their ids to
    bool crash;
};

const Escape Escapes[] = {
    {"libGuardSetsid.so", 13, false},
    {"libGuardDoubleFork.so", 14, false},
    {"libGuardSetsidCrash.so", 15, true},
    {"libGuardDoubleForkCrash.so", 16, true},
};

class GuardReaperTest : public ::testing::Test {
protected:
    void SetUp() override { Plugin::Impl::setGuardEnabled(true); }
    void TearDown() override { Plugin::Impl::setGuardEnabled(false); }

    std::string place(const std::string& dir, const std::string& fixture, const std::string& name) {
        root_.mkdir(dir);
        return TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root_ / dir + "/" + name);
    }
    /// The ids of the helpers `escape`'s opens started, one per open.
    std::vector<pid_t> helpers(const Escape& escape) const {
        std::istringstream lines(
            TestSupport::readFile(root_ / "escape-" + std::to_string(escape.effect) + ".pid"));
        std::vector<pid_t> pids;
        for (long pid; lines >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
    void expectHelpersGone(const Escape& escape) const {
        const std::vector<pid_t> pids = helpers(escape);
        EXPECT_FALSE(pids.empty()) << "no helper of " << escape.fixture << " started";
        for (const pid_t pid : pids)
            EXPECT_TRUE(TestSupport::processGone(pid))
                << "helper " << pid << " of " << escape.fixture;
    }

    TempDir root_{"reaper"};
    EnvGuard cache_{Plugin::Impl::GuardCacheEnvVar, root_ / "cache/guard.cache"};
    EnvGuard timeout_{Plugin::Impl::GuardTimeoutEnvVar, "5"};
    EnvGuard scanner_{Plugin::Impl::ScannerEnvVar};
    EnvGuard helperDir_{"GUARD_FIXTURE_ESCAPE_DIR", root_.path()};
    EnvGuard trace_{"VORN_TRACE"};
};

TEST_F(GuardReaperTest, AHelperThatLeftTheScansGroupEndsWithTheScanEvenAfterACrash) {
    int index = 0;
    for (const Escape& escape : Escapes) {
        SCOPED_TRACE(escape.fixture);
        const std::string dir = "case" + std::to_string(index++);
        const std::vector<std::string> paths = {place(dir, "libAlpha.so", "libAlpha.so"),
                                                place(dir, escape.fixture, "libEscape.so"),
                                                place(dir, "libBeta.so", "libBeta.so")};
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(verdicts.size(), 3u);
        EXPECT_FALSE(verdicts[0].blamed) << verdicts[0].reason;
        EXPECT_EQ(verdicts[1].reason, escape.crash ? CrashReason : "");
        EXPECT_FALSE(verdicts[2].blamed) << verdicts[2].reason;
        expectHelpersGone(escape);
    }
}

TEST_F(GuardReaperTest, NoHelperOfAScanOutlivesAGuardedLoad) {
    // The helpers start in scans only: the host's own opens see the variable set.
    EnvGuard guard(Plugin::Impl::GuardEnvVar, "1");
    place("p", "libAlpha.so", "libAlpha.so");
    place("p", "libBeta.so", "libBeta.so");
    for (const Escape& escape : Escapes)
        place("p", escape.fixture, escape.fixture);
    TestSupport::Recorder recorder(0);
    FixtureRecorder::records().clear();
    EXPECT_NO_THROW(Plugin::Impl::LoaderImpl::loadPlugins("test", "p", "", root_.path(), ""));
    std::vector<std::string> blamed;
    for (const std::string& event : recorder.eventArgs())
        if (event.find(CrashReason) != std::string::npos)
            blamed.push_back(event.substr(0, event.find('|')));
    EXPECT_EQ(blamed,
              (std::vector<std::string>{"libGuardDoubleForkCrash.so", "libGuardSetsidCrash.so"}));
    EXPECT_EQ(FixtureRecorder::records(), (std::vector<std::string>{"init:alpha", "init:beta"}));
    for (const Escape& escape : Escapes) {
        SCOPED_TRACE(escape.fixture);
        expectHelpersGone(escape);
    }
}

/// True when this process has no child at all, living or ended.
bool noChildLeft() {
    siginfo_t child{};
    return ::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST_F(GuardReaperTest, NoProcessOfAScanIsLeftForTheHostToReap) {
    // The scan's reaper may finish its work after the guard's call, but never as a child of the
    // host: a host that reaps orphans itself would be given it.
    for (const bool reapsOrphans : {false, true}) {
        SCOPED_TRACE(reapsOrphans ? "a host that reaps orphans" : "a host that does not");
        if (reapsOrphans) {
            ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        }
        const std::string dir = reapsOrphans ? "reaping" : "plain";
        const std::vector<std::string> paths = {place(dir, "libAlpha.so", "libAlpha.so"),
                                                place(dir, "libGuardDoubleFork.so", "libEscape.so"),
                                                place(dir, "libBeta.so", "libBeta.so")};
        for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries(paths))
            EXPECT_FALSE(verdict.blamed) << verdict.reason;
        EXPECT_TRUE(noChildLeft());
        expectHelpersGone(Escapes[1]);
        EXPECT_TRUE(noChildLeft());
    }
}

TEST_F(GuardReaperTest, AnOpenerThatLeftTheScansGroupIsEndedWithTheScan) {
    // Killing the scan's group no longer reaches a process that left it: the scan must end its
    // opener then, or the guard's call would wait for a stalled open to end by itself.
    EnvGuard timeout(Plugin::Impl::GuardTimeoutEnvVar, "1");
    const std::vector<std::string> paths = {place("p", "libAlpha.so", "libAlpha.so"),
                                            place("p", "libGuardSetsidStall.so", "libStall.so")};
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_FALSE(verdicts[0].blamed) << verdicts[0].reason;
    EXPECT_EQ(verdicts[1].reason, "opening it in a scan process did not finish within 1 s");
    EXPECT_NE(::access((root_ / "stall-18.done").c_str(), F_OK), 0)
        << "the guard's call lasted until the stalled open ended by itself";
}

} // namespace
