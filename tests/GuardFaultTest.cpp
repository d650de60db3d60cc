// Guarded loading when the system fails it: a scanner that cannot be started and a verdict
// cache that cannot be written whole, through the fault-injecting seam.
#include "support/SystemFaults.h"
#include "support/TestSupport.h"

#include "guard/Guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace System = Plugin::Impl::System;
using Plugin::Impl::GuardVerdict;
using TestSupport::EnvGuard;
using TestSupport::TempDir;

// The error_code overload yields no entries for a directory that cannot be opened, so such a
// directory reads as empty here. The order of the names is whatever the file system gives;
// comparing the result with a list is reliable only for a single name.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// The count includes the descriptor that the directory walk itself holds open. Two calls carry the
// same extra one, so only the difference between them means something, not the number itself.
std::size_t openDescriptors() {
    return entriesOf("/proc/self/fd").size();
}

// Turns the guard on for the length of one test and points its cache, scanner and timeout at this
// test's own values. Members are destroyed in reverse order, so `faults_` goes first and `root_`
// last.
class GuardFaults : public ::testing::Test {
protected:
    void SetUp() override { Plugin::Impl::setGuardEnabled(true); }
    void TearDown() override { Plugin::Impl::setGuardEnabled(false); }

    std::string place(const std::string& fixture) {
        return TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root_ / "p/" + fixture);
    }
    std::string cacheDir() const { return root_ / "cache"; }
    std::string cacheFile() const { return root_ / "cache/guard.cache"; }

    // Declared before `cache_`, whose initialiser already builds a path from it.
    TempDir root_{"guard-faults"};
    EnvGuard cache_{Plugin::Impl::GuardCacheEnvVar, root_ / "cache/guard.cache"};
    EnvGuard scanner_{Plugin::Impl::ScannerEnvVar, PLUGIN_SCAN_PATH};
    EnvGuard timeout_{Plugin::Impl::GuardTimeoutEnvVar, "5"};
    EnvGuard trace_{"VORN_TRACE"};
    SystemFaults faults_;
};

TEST_F(GuardFaults, AScannerThatCannotStartBlamesTheUnprovenFilesWithoutRememberingIt) {
    const std::vector<std::string> paths = {place("libAlpha.so"), place("libBeta.so")};
    int spawns = 0;
    // The hook reports failure by returning the error number, with 0 meaning started, and it
    // leaves the process id unset.
    faults_->spawnWithChannel = [&spawns](const std::string&, const std::vector<std::string>&, int,
                                          int, System::ProcessId&) {
        ++spawns;
        return EAGAIN;
    };
    // Counted before the call, so a channel end left open after the failed start would make the
    // later count higher.
    const std::size_t descriptors = openDescriptors();
    const std::vector<GuardVerdict> failed = Plugin::Impl::guardLibraries(paths);
    // One failed start settles both files; it is not tried again for each of them.
    EXPECT_EQ(spawns, 1);
    EXPECT_EQ(openDescriptors(), descriptors);
    ASSERT_EQ(failed.size(), paths.size());
    for (const GuardVerdict& verdict : failed) {
        EXPECT_TRUE(verdict.blamed);
        EXPECT_FALSE(verdict.fromCache);
        EXPECT_EQ(verdict.reason, std::string("it could not be scanned: cannot start ") +
                                      PLUGIN_SCAN_PATH + ": Resource temporarily unavailable");
    }

    // With the hook cleared, the same two unchanged files are scanned for real. Had the failure
    // been remembered, they would come back blamed or with `fromCache` set.
    faults_->spawnWithChannel = nullptr;
    for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries(paths)) {
        EXPECT_FALSE(verdict.blamed) << verdict.reason;
        EXPECT_FALSE(verdict.fromCache);
    }
}

TEST_F(GuardFaults, AShortWriteOfTheCacheLeavesTheOldCacheWholeAndNoTemporary) {
    const std::string alpha = place("libAlpha.so");
    const std::string beta = place("libBeta.so");
    // Writes a cache that knows alpha only. This is the old content that the failing write below
    // must leave in place.
    Plugin::Impl::guardLibraries({alpha});
    const std::string before = TestSupport::readFile(cacheFile());
    // An empty cache would let the later comparison with `before` pass without showing anything.
    ASSERT_NE(before, "");

    int writes = 0;
    // Acts like a disk that fills up. The first call takes half of what it is given and returns
    // that short count, so for 200 bytes it writes 100; each later call fails with ENOSPC.
    faults_->writeSome = [&writes](int fd, const void* from, std::size_t length) -> std::int64_t {
        if (writes++ == 0)
            return System::realWriteSome(fd, from, length / 2);
        errno = ENOSPC;
        return -1;
    };
    TestSupport::Recorder recorder(1);
    // Failing to save the cache must not change what the scan found, so both files still come back
    // unblamed.
    for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries({alpha, beta}))
        EXPECT_FALSE(verdict.blamed) << verdict.reason;
    // Two calls show that the short count led to an attempt at the remaining bytes, and that the
    // error then ended the writing.
    EXPECT_EQ(writes, 2);
    // The old bytes survive because the new content goes to a temporary name beside the cache, as
    // the message checked below shows.
    EXPECT_EQ(TestSupport::readFile(cacheFile()), before);
    EXPECT_EQ(entriesOf(cacheDir()), std::vector<std::string>{"guard.cache"});
    const std::vector<std::string> messages = recorder.messages(1, "guardLibraries");
    ASSERT_EQ(messages.size(), 1u);
    // Stops after ".tmp." so that the test does not depend on how the rest of the temporary's name
    // is formed.
    const std::string prefix =
        "Guard: the verdict cache was not written: cannot write " + cacheFile() + ".tmp.";
    const std::string suffix = ": No space left on device";
    EXPECT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << messages[0];
    // Sizes are unsigned: for a message shorter than the suffix the subtraction in the next check
    // would wrap around and substr would throw, so the test has to stop here.
    ASSERT_GT(messages[0].size(), suffix.size());
    EXPECT_EQ(messages[0].substr(messages[0].size() - suffix.size()), suffix) << messages[0];

    faults_->writeSome = nullptr;
    // Alpha is vouched for by the old cache. Beta was proven in the failed round but never saved,
    // so it has to be scanned again.
    const std::vector<GuardVerdict> after = Plugin::Impl::guardLibraries({alpha, beta});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0].fromCache);
    EXPECT_FALSE(after[1].fromCache);
}

// Until a process is reaped, its id cannot be given to another one. Killing its group before
// reaping therefore reaches the right group, while killing afterwards could hit an unrelated one
// that took over the number.
TEST_F(GuardFaults, NoScanProcessGroupIsKilledOnceItsProcessWasReaped) {
    struct Case {
        const char* what;
        const char* fixture;
        const char* scanner;
        const char* mode;
        const char* timeout;
        std::string reason; ///< empty: proven
    };
    const Case cases[] = {
        {"it ends by itself", "libAlpha.so", PLUGIN_SCAN_PATH, "", "5", ""},
        {"it crashes", "libGuardCrash.so", PLUGIN_SCAN_PATH, "", "5",
         "opening it in a scan process ended with signal 11 (Segmentation fault)"},
        {"it is killed on a timeout", "libBeta.so", FAKE_SCANNER_PATH, "linger", "0.5", ""},
    };
    std::vector<System::ProcessId> spawned;
    // Both lists are filled by the hooks through references while guardLibraries runs, and they
    // keep the order in which things happened.
    std::vector<std::pair<char, System::ProcessId>> events; // 'k' group killed, 'r' reaped
    faults_->spawnWithChannel = [&spawned](const std::string& program,
                                           const std::vector<std::string>& arguments, int channel,
                                           int channelFd, System::ProcessId& pid) {
        const int error = System::realSpawnWithChannel(program, arguments, channel, channelFd, pid);
        // A start that failed left no process to kill or reap, so it must not be expected to show
        // any events.
        if (error == 0)
            spawned.push_back(pid);
        return error;
    };
    faults_->waitProcess = [&events](System::ProcessId pid, bool block, System::ProcessEnd& end) {
        const System::ProcessId done = System::realWaitProcess(pid, block, end);
        // A poll that finds the process still running returns something other than its id and is
        // no reaping, so it records nothing.
        if (done == pid)
            events.emplace_back('r', pid);
        return done;
    };
    faults_->killProcessGroup = [&events](System::ProcessId pid) {
        events.emplace_back('k', pid);
        System::realKillProcessGroup(pid);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard scanner(Plugin::Impl::ScannerEnvVar, c.scanner);
        EnvGuard mode("FAKE_SCANNER_MODE", c.mode);
        EnvGuard timeout(Plugin::Impl::GuardTimeoutEnvVar, c.timeout);
        // Each case starts with empty lists, so a process id reused from an earlier case cannot
        // add events to this one.
        spawned.clear();
        events.clear();
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries({place(c.fixture)});
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_EQ(verdicts[0].reason, c.reason);
        // Without a recorded process the loop below would check nothing and the case would pass.
        ASSERT_FALSE(spawned.empty());
        for (const System::ProcessId pid : spawned) {
            // Its group is killed, what stayed in it with it, and only before it is reaped.
            std::string order;
            // Picks one process out of the mixed sequence: from k100, k101, r100, r101 it gives
            // "kr" for process 100.
            for (const auto& event : events)
                if (event.second == pid)
                    order += event.first;
            // Exactly one kill followed by one reap. "r" would mean the group was never killed,
            // and "rk" or "krk" that it was signalled after its id had become free. This holds
            // even for a scan that ended by itself.
            EXPECT_EQ(order, "kr") << "process " << pid;
        }
    }
}

} // namespace
