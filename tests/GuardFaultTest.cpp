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

// Names are listed without their directory, in whatever order the system gives them. A directory
// that cannot be opened yields an empty list, because the error code overload then returns the end
// iterator. Hidden files are listed too, so a temporary beginning with a dot would also show.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// The listing itself holds a descriptor open while it counts, so the result is one too high; it is
// meant to be compared with another call, not read alone.
std::size_t openDescriptors() {
    return entriesOf("/proc/self/fd").size();
}

// `root_` stands first because the environment values below are built from its path, and members
// are built in order and destroyed in reverse. The guard switch is process-wide, so each case
// turns it off again.
class GuardFaults : public ::testing::Test {
protected:
    void SetUp() override { Plugin::Impl::setGuardEnabled(true); }
    void TearDown() override { Plugin::Impl::setGuardEnabled(false); }

    std::string place(const std::string& fixture) {
        return TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root_ / "p/" + fixture);
    }
    std::string cacheDir() const { return root_ / "cache"; }
    std::string cacheFile() const { return root_ / "cache/guard.cache"; }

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
    // The replacement returns the error number itself, which must come out as the system's text at
    // the end of the verdict's reason.
    faults_->spawnWithChannel = [&spawns](const std::string&, const std::vector<std::string>&, int,
                                          int, System::ProcessId&) {
        ++spawns;
        return EAGAIN;
    };
    // Counted after the copies are made; an equal count after the failed call means that both ends
    // of its channel were closed.
    const std::size_t descriptors = openDescriptors();
    const std::vector<GuardVerdict> failed = Plugin::Impl::guardLibraries(paths);
    // Two files, one attempt: a scanner that cannot start is not tried again for the next file.
    EXPECT_EQ(spawns, 1);
    EXPECT_EQ(openDescriptors(), descriptors);
    ASSERT_EQ(failed.size(), paths.size());
    for (const GuardVerdict& verdict : failed) {
        EXPECT_TRUE(verdict.blamed);
        EXPECT_FALSE(verdict.fromCache);
        EXPECT_EQ(verdict.reason, std::string("it could not be scanned: cannot start ") +
                                      PLUGIN_SCAN_PATH + ": Resource temporarily unavailable");
    }

    faults_->spawnWithChannel = nullptr;
    for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries(paths)) {
        EXPECT_FALSE(verdict.blamed) << verdict.reason;
        EXPECT_FALSE(verdict.fromCache);
    }
}

TEST_F(GuardFaults, AShortWriteOfTheCacheLeavesTheOldCacheWholeAndNoTemporary) {
    const std::string alpha = place("libAlpha.so");
    const std::string beta = place("libBeta.so");
    // Leaves a cache holding alpha alone, the old state that the failing write must not touch.
    Plugin::Impl::guardLibraries({alpha});
    const std::string before = TestSupport::readFile(cacheFile());
    ASSERT_NE(before, "");

    int writes = 0;
    // The first call succeeds but takes half the bytes, which a write may do, so the writer has to
    // come back for the rest; that second call fails as a full disk does.
    faults_->writeSome = [&writes](int fd, const void* from, std::size_t length) -> std::int64_t {
        if (writes++ == 0)
            return System::realWriteSome(fd, from, length / 2);
        errno = ENOSPC;
        return -1;
    };
    TestSupport::Recorder recorder(1);
    for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries({alpha, beta}))
        EXPECT_FALSE(verdict.blamed) << verdict.reason;
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(TestSupport::readFile(cacheFile()), before);
    EXPECT_EQ(entriesOf(cacheDir()), std::vector<std::string>{"guard.cache"});
    const std::vector<std::string> messages = recorder.messages(1, "guardLibraries");
    ASSERT_EQ(messages.size(), 1u);
    // The temporary's name goes on after ".tmp.", so the message is checked only at its beginning
    // and end.
    const std::string prefix =
        "Guard: the verdict cache was not written: cannot write " + cacheFile() + ".tmp.";
    const std::string suffix = ": No space left on device";
    EXPECT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << messages[0];
    // A message shorter than the suffix would make the unsigned subtraction below wrap.
    ASSERT_GT(messages[0].size(), suffix.size());
    EXPECT_EQ(messages[0].substr(messages[0].size() - suffix.size()), suffix) << messages[0];

    faults_->writeSome = nullptr;
    // Alpha is still vouched for by the old cache; beta's verdict was lost with the failed write,
    // so it is scanned again.
    const std::vector<GuardVerdict> after = Plugin::Impl::guardLibraries({alpha, beta});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0].fromCache);
    EXPECT_FALSE(after[1].fromCache);
}

} // namespace
