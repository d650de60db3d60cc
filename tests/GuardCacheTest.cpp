// The guard's verdict cache through real fixtures and the real scanner: which caches are
// trusted, what a save keeps when hosts and threads write at once, and forgetting.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "guard/Guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Plugin::Impl::GuardVerdict;
using TestSupport::EnvGuard;
using TestSupport::TempDir;

// The refusal texts in the table below spell this number out, so the two must change together.
const uid_t Nobody = 65534;

/// Runs `work`, ending the test process when it does not return within a minute: a cache
/// that blocks the guard must fail the test, not hang it.
void withinAMinute(const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The work runs on its own thread because a blocked system call, such as opening a pipe that
    // has no writer, cannot be given a time limit from outside.
    std::thread worker([&] {
        work();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fprintf(stderr, "the guard did not return within a minute\n");
        // Ends the process at once: the stuck thread cannot be joined, and destroying a thread
        // object that is still joinable would call std::terminate.
        std::_Exit(1);
    }
    // The thread refers to this function's locals, so it has to finish before they go out of
    // scope.
    worker.join();
}

class GuardCacheTest : public ::testing::Test {
protected:
    // The switch lives outside the fixture object, so TearDown has to turn it off again for the
    // tests that follow in this process.
    void SetUp() override { Plugin::Impl::setGuardEnabled(true); }
    void TearDown() override { Plugin::Impl::setGuardEnabled(false); }

    // Copies a fixture plugin to a directory below root_ under a name of the caller's choice and
    // returns the path of the copy. Tests call it repeatedly with the same directory.
    std::string place(const std::string& dir, const std::string& fixture, const std::string& name) {
        root_.mkdir(dir);
        return TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root_ / dir + "/" + name);
    }
    /// True when every path is vouched for by the cache alone.
    bool allFromCache(const std::vector<std::string>& paths) {
        // With the scanner pointed at a path that does not exist, no new scan can vouch for a
        // file, so a good verdict has to come from the cache. The guard restores the variable on
        // return.
        EnvGuard missing(Plugin::Impl::ScannerEnvVar, root_ / "no-such-scanner");
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
        return std::all_of(verdicts.begin(), verdicts.end(),
                           [](const GuardVerdict& verdict) { return verdict.fromCache; });
    }

    // Has to be declared before cache_, whose initialiser uses it; members are initialised in
    // order of declaration.
    TempDir root_{"guardcache"};
    EnvGuard cache_{Plugin::Impl::GuardCacheEnvVar, root_ / "cache/guard.cache"};
    EnvGuard timeout_{Plugin::Impl::GuardTimeoutEnvVar, "5"};
    EnvGuard scanner_{Plugin::Impl::ScannerEnvVar};
    EnvGuard trace_{"VORN_TRACE"};
};

TEST_F(GuardCacheTest, AFileTimePastTheYear2262KeepsItsSecondsAndNanoseconds) {
    const std::string file = place("p", "libAlpha.so", "libAlpha.so");
    // A signed 64-bit count of nanoseconds ends at about 9223372036 seconds, in the year 2262.
    // These 10000000000 seconds would need 10^19 nanoseconds and overflow it, so the time survives
    // only if seconds and nanoseconds are kept apart.
    const timespec times[2] = {{10000000000, 123456789}, {10000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The first call finds no cache and scans; its save is what the next line reads back.
    EXPECT_FALSE(Plugin::Impl::guardLibraries({file})[0].fromCache);
    EXPECT_TRUE(allFromCache({file}));
    const std::string content = TestSupport::readFile(root_ / "cache/guard.cache");
    EXPECT_NE(content.find("\t10000000000\t123456789\t"), std::string::npos) << content;
}

TEST_F(GuardCacheTest, ACacheOrDirectoryThatOthersControlIsNotUsed) {
    const std::string alpha = place("p", "libAlpha.so", "libAlpha.so");
    // A genuine cache vouching for alpha, to plant where it must not be trusted.
    {
        EnvGuard genuine(Plugin::Impl::GuardCacheEnvVar, root_ / "genuine/guard.cache");
        Plugin::Impl::guardLibraries({alpha});
    }
    const std::string genuine = TestSupport::readFile(root_ / "genuine/guard.cache");
    // Without a good verdict in the planted bytes, a cache that is refused and one that merely
    // says nothing about the file would look the same.
    ASSERT_NE(genuine.find("\tproven\t"), std::string::npos);

    enum class Plant { File, Link, Fifo, Huge };
    struct Case {
        const char* name;
        Plant plant;
        uid_t fileOwner; ///< 0: this user
        mode_t fileMode;
        uid_t dirOwner;
        mode_t dirMode;
        // DIR stands for the case's directory, whose path is known only at run time and is put in
        // before the comparison.
        const char* refused; ///< null: the cache is used
    };
    const Case cases[] = {
        {"a trusted cache", Plant::File, 0, 0600, 0, 0700, nullptr},
        {"a file of another user", Plant::File, Nobody, 0600, 0, 0700,
         "it is not trusted: it belongs to user 65534"},
        {"a file others can write", Plant::File, 0, 0666, 0, 0700,
         "it is not trusted: its group or others can write it"},
        {"a file its group can write", Plant::File, 0, 0620, 0, 0700,
         "it is not trusted: its group or others can write it"},
        {"a symbolic link to a genuine cache", Plant::Link, 0, 0600, 0, 0700,
         "it is a symbolic link"},
        {"a named pipe", Plant::Fifo, 0, 0600, 0, 0700, "it is not a regular file"},
        {"a sparse file of 8 GiB", Plant::Huge, 0, 0600, 0, 0700,
         "it is larger than 67108864 bytes"},
        {"a directory of another user", Plant::File, 0, 0600, Nobody, 0700,
         "the directory DIR is not trusted: it belongs to user 65534"},
        {"a directory others can write", Plant::File, 0, 0600, 0, 0777,
         "the directory DIR is not trusted: its group or others can write it"},
        {"a sticky directory others can write", Plant::File, 0, 0600, 0, 01777,
         "the directory DIR is not trusted: its group or others can write it"},
    };
    std::vector<std::string> notRun;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory, c0, c1 and so on, so that a cache file saved by one case
        // cannot affect the next.
        const std::string dir = root_.mkdir("c" + std::to_string(index++));
        const std::string file = dir + "/guard.cache";
        switch (c.plant) {
        case Plant::File:
            // write takes a path relative to root_, so the root and its slash are cut off: with
            // root /tmp/x, substr(7) of /tmp/x/c0/guard.cache is c0/guard.cache.
            root_.write(file.substr(root_.path().size() + 1), genuine);
            break;
        case Plant::Link:
            ASSERT_EQ(::symlink((root_ / "genuine/guard.cache").c_str(), file.c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            break;
        case Plant::Huge:
            root_.write(file.substr(root_.path().size() + 1), genuine);
            // Extends the file to 8589934592 bytes without using disk blocks for the added part.
            // The genuine content stays at the front, so the size alone is the ground for refusal.
            // The ll suffix is needed because 8 << 30 does not fit in a 32-bit int.
            ASSERT_EQ(::truncate(file.c_str(), 8ll << 30), 0);
            break;
        }
        // chmod follows symbolic links and would act on the genuine cache instead of the link.
        if (c.plant != Plant::Link) {
            ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        }
        ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
        // Ownership is changed only in the cases that ask for it. Giving a file away needs
        // privileges, so without them these cases are noted as not run and the rest still go on.
        if ((c.fileOwner && ::lchown(file.c_str(), c.fileOwner, c.fileOwner) != 0) ||
            (c.dirOwner && ::chown(dir.c_str(), c.dirOwner, c.dirOwner) != 0)) {
            notRun.push_back(c.name);
            continue;
        }

        EnvGuard cache(Plugin::Impl::GuardCacheEnvVar, file);
        TestSupport::Recorder recorder(1);
        std::vector<GuardVerdict> verdicts;
        withinAMinute([&] { verdicts = Plugin::Impl::guardLibraries({alpha}); });
        ASSERT_EQ(verdicts.size(), 1u);
        // A refused cache must not count against the library: it is scanned afresh and passes.
        EXPECT_FALSE(verdicts[0].blamed);
        EXPECT_EQ(verdicts[0].fromCache, c.refused == nullptr);
        if (!c.refused)
            continue;
        std::string refused = c.refused;
        if (refused.find("DIR") != std::string::npos)
            refused.replace(refused.find("DIR"), 3, dir);
        const std::vector<std::string> traces = recorder.messages(1, "guardLibraries");
        EXPECT_NE(std::find(traces.begin(), traces.end(),
                            "Guard: the verdict cache " + file + " is not used: " + refused),
                  traces.end())
            << ::testing::PrintToString(traces);

        struct stat status;
        // lstat does not follow links, so a symbolic link still in place would show up as one and
        // fail the regular file check below.
        ASSERT_EQ(::lstat(file.c_str(), &status), 0);
        // 022 picks the write bits of group and others, which are set in 0777 and 01777 but not in
        // 0700.
        if (c.dirOwner || (c.dirMode & 022)) {
            // Nothing is written into a directory others control.
            EXPECT_EQ(TestSupport::readFile(file), genuine);
            EXPECT_EQ(status.st_uid, c.dirOwner ? 0 : ::geteuid());
        } else {
            // In a trusted directory, what was there is replaced by a private cache file.
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(status.st_uid, ::geteuid());
            // The call above also saved its fresh verdict, so the replacement file now vouches for
            // alpha although the planted one was refused.
            EXPECT_TRUE(allFromCache({alpha}));
        }
    }
    if (!notRun.empty()) {
        const std::string why = "cannot give a file to user 65534 (this test needs root): " +
                                ::testing::PrintToString(notRun) + " not run";
        // With this variable set, cases that could not run are a failure instead of a skip, so
        // they cannot go unnoticed there.
        if (std::getenv("PLUGINLOADER_CI"))
            FAIL() << why;
        GTEST_SKIP() << why;
    }
}

/// Starts plugin-host with `args`, its output into files beside `capture`.
pid_t startHost(const std::vector<std::string>& args, const std::string& capture) {
    std::vector<std::string> argv{PLUGIN_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::startProgram(argv, capture);
}

// Ten hosts with two libraries each and eight threads with three each make 44 verdicts in one
// cache file. No two writers share a path, so a save that overwrote another's work instead of
// merging it would lose verdicts that nobody else writes.
TEST_F(GuardCacheTest, HostsAndThreadsSavingAtOnceKeepEveryVerdict) {
    const int Hosts = 10;
    const int Threads = 8;
    std::vector<std::string> all;
    for (int i = 0; i < Hosts; ++i)
        for (const char* fixture : {"libAlpha.so", "libBeta.so"})
            all.push_back(place("h" + std::to_string(i), fixture, fixture));
    std::vector<std::vector<std::string>> threadPaths(Threads);
    for (int i = 0; i < Threads; ++i) {
        const std::string dir = "t" + std::to_string(i);
        // The crashing fixture goes last so that its verdict is at index 2, which is checked
        // below.
        threadPaths[i] = {place(dir, "libAlpha.so", "libAlpha.so"),
                          place(dir, "libBeta.so", "libBeta.so"),
                          place(dir, "libGuardCrash.so", "libCrash.so")};
        all.insert(all.end(), threadPaths[i].begin(), threadPaths[i].end());
    }

    std::vector<pid_t> hosts;
    for (int i = 0; i < Hosts; ++i)
        hosts.push_back(startHost(
            {"--guard", "--key", "test", "--search-path", root_.path(), "h" + std::to_string(i)},
            root_ / ("host" + std::to_string(i))));
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized while they run. Each thread assigns its own
    // element, so no lock is needed, and the index is captured by value because the loop goes on
    // changing it.
    std::vector<std::vector<GuardVerdict>> threadVerdicts(Threads);
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back(
            [&, i] { threadVerdicts[i] = Plugin::Impl::guardLibraries(threadPaths[i]); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Hosts; ++i) {
        SCOPED_TRACE(i);
        int status = -1;
        ASSERT_EQ(::waitpid(hosts[i], &status, 0), hosts[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << TestSupport::readFile(root_ / ("host" + std::to_string(i) + ".err"));
    }
    for (const std::vector<GuardVerdict>& verdicts : threadVerdicts) {
        ASSERT_EQ(verdicts.size(), 3u);
        EXPECT_TRUE(verdicts[2].blamed);
    }
    // Runs after all writers have finished and covers the crashing copies too, so blamed verdicts
    // must survive in the cache just like good ones.
    for (const std::string& path : all) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(allFromCache({path}));
    }
}

TEST_F(GuardCacheTest, AVerdictWhoseFileIsGoneOrChangedIsDropped) {
    const std::string kept = place("p", "libAlpha.so", "libAlpha.so");
    const std::string gone = place("p", "libBeta.so", "libBeta.so");
    const std::string changed = place("p", "libLone.so", "libLone.so");
    Plugin::Impl::guardLibraries({kept, gone, changed});
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    // The content stays the same and only the times move, to 2001: a different file time is enough
    // to make a verdict stale.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
    // A save for another file merges the cache and drops what no longer matches.
    Plugin::Impl::guardLibraries({place("q", "libGamma.so", "libGamma.so")});
    const std::string content = TestSupport::readFile(root_ / "cache/guard.cache");
    // The tabs on both sides make this match the whole path field, not a part of a longer path.
    EXPECT_NE(content.find("\t" + kept + "\t"), std::string::npos) << content;
    EXPECT_EQ(content.find("\t" + gone + "\t"), std::string::npos) << content;
    EXPECT_EQ(content.find("\t" + changed + "\t"), std::string::npos) << content;
    EXPECT_TRUE(allFromCache({kept, root_ / "q/libGamma.so"}));
}

// The directory is empty, and a plain remove would delete an empty directory, so the tool has to
// look at what the path is before removing it.
TEST_F(GuardCacheTest, ForgettingWhenTheCacheVariableNamesADirectoryKeepsTheDirectory) {
    const std::string dir = root_.mkdir("cachedir");
    EnvGuard cache(Plugin::Impl::GuardCacheEnvVar, dir);
    const TestSupport::ToolRun run = TestSupport::runProgram(PLUGIN_HOST_PATH, {"--guard-forget"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "plugin-host: cannot remove " + dir + ": it is a directory, not a verdict cache\n");
    struct stat status;
    EXPECT_EQ(::stat(dir.c_str(), &status), 0);
}

} // namespace

TEST_F(GuardCacheTest, TemporariesLeftByAKilledProcessOfTheSameIdDoNotStopASave) {
    // A host killed during a save leaves its temporary; in a container the next host has the
    // same process id, and its saves must still be written.
    root_.mkdir("cache");
    // Takes serials 0 to 63 under this process's own id, so a save that starts numbering its
    // temporaries at 0 meets names that are already in use.
    for (int serial = 0; serial < 64; ++serial) {
        const std::string stale = root_ / "cache/guard.cache.tmp." + std::to_string(::getpid()) +
                                  "." + std::to_string(serial);
        // O_EXCL makes the open fail if the name exists, so each leftover is known to have been
        // made here.
        const int fd = ::open(stale.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << stale;
        ::close(fd);
    }
    const std::string alpha = place("p", "libAlpha.so", "libAlpha.so");
    EXPECT_FALSE(Plugin::Impl::guardLibraries({alpha})[0].blamed);
    EXPECT_TRUE(allFromCache({alpha}));
}
