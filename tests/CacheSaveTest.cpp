// Saving the verdict and metadata caches when the file cannot be written: a real plugin-host
// under a file-size limit, and writes that fail or throw midway through the fault-injecting
// seam. The host lives, its plugins initialise, the old cache stays whole and no temporary is
// left.
#include "plugins/Recorder.h"
#include "support/SystemFaults.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "guard/Guard.h"
#include <Orto/PluginLoader/PluginLoader.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Two routes lead to the same checks: one forks plugin-host under a lowered RLIMIT_FSIZE and reads
// its output through a pipe, the other runs the loader in process with writeSome replaced. Both
// first load only libChain0.so, so that a small cache exists, then load the whole directory so
// that it has to be rewritten, and compare the file with its earlier bytes. The Modes table drives
// both routes, choosing the cache to watch and how many plugins must initialise. The seeding load
// has to come before the limit or the fault, or there would be no old cache to keep.
extern char** environ;

namespace {

namespace System = Plugin::Impl::System;
using ::testing::HasSubstr;
using TestSupport::EnvGuard;
using TestSupport::TempDir;
using TestSupport::ToolRun;

const char* const Fixtures[] = {
    "libAlpha.so",      "libBeta.so",         "libGamma.so",  "libLone.so",
    "libEarlyExtra.so", "libZetaProvider.so", "libChain0.so", "libChain1.so",
    "libChain2.so",     "libChain3.so",       "libChain4.so", "libChain5.so",
    "libChain6.so",     "libChain7.so",       "libChain8.so", "libChain9.so"};
// Not derived from the list: it must equal the number of libChain entries above, since the lazy
// mode expects that many initialisations.
const std::size_t ChainPlugins = 10;

/// The limit the host runs under: more than a cache of one file takes, less than one of all.
const rlim_t FileSizeLimit = 1024;

// A directory that cannot be opened gives an empty list, not an exception. Sorted, because
// directory order is unspecified and callers compare whole vectors.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// Runs plugin-host with `args` under a file-size limit of `limit` bytes, its output and error
/// through one pipe (a pipe has no size limit), in the test's environment less the load
/// variables plus `env`.
ToolRun runUnderFileSizeLimit(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, rlim_t limit) {
    // argv points into these strings, so the vector must be filled before any pointer is taken and
    // must outlive the fork.
    std::vector<std::string> argStorage{PLUGIN_HOST_PATH};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStorage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envStorage;
    for (char** entry = environ; *entry; ++entry) {
        // The name is what precedes the equals sign, "A" for "A=b", and must match a load variable
        // exactly to be dropped.
        const std::string name(*entry, std::strcspn(*entry, "="));
        if (std::none_of(std::begin(TestSupport::LoadVariables),
                         std::end(TestSupport::LoadVariables),
                         [&name](const char* load) { return name == load; }))
            envStorage.push_back(*entry);
    }
    // Appended after the filter, so a load variable passed in `env` still reaches the host.
    envStorage.insert(envStorage.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& entry : envStorage)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    ToolRun run;
    int output[2];
    if (::pipe(output) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    // Argument and environment arrays are built by now, so the child allocates nothing between
    // fork and execve.
    const pid_t child = ::fork();
    if (child == 0) {
        struct rlimit fileSize;
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        // Only the soft limit is lowered, and only in the child; it carries over execve into the
        // host.
        fileSize.rlim_cur = limit;
        // Exit status 126 means the limit could not be set, 127 that the host could not be
        // executed.
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            ::_exit(126);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close(output[0]);
        ::close(output[1]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    char buffer[4096];
    // Reads to end of file before waiting: a host blocked on a full pipe would never exit. The end
    // arrives only because the parent has closed its own write end.
    for (;;) {
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    // After a failed fork `child` is -1, which waitpid would take as any child; the checks on
    // `child` skip the wait and both status macros.
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child > 0 && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (child > 0 && WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& word) {
    std::size_t found = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++found;
    return found;
}

/// A plugin directory of sixteen fixtures and the caches in a directory of their own.
class CacheSave : public ::testing::Test {
protected:
    CacheSave() {
        for (const char* fixture : Fixtures)
            TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir_ + "/" + fixture);
    }
    std::string cacheDir() const { return root_ / "cache"; }
    std::string guardCache() const { return root_ / "cache/guard.cache"; }
    std::string metadataCache() const { return root_ / "cache/metadata.cache"; }
    // Both caches are named whatever the mode, so a mode that also wrote the other one would show
    // up as a second entry in the cache directory.
    std::vector<std::string> environment() const {
        return {std::string(Plugin::Impl::GuardCacheEnvVar) + "=" + guardCache(),
                "PLUGIN_LOADER_METADATA_CACHE=" + metadataCache(),
                std::string(Plugin::Impl::ScannerEnvVar) + "=" + PLUGIN_SCAN_PATH};
    }

    // Must stay declared before dir_, whose initialiser creates a directory in it; the constructor
    // body then copies into dir_.
    TempDir root_{"cache-save"};
    std::string dir_ = root_.mkdir("p");
};

/// A guarded load and a lazy one, each saving one cache.
struct Mode {
    const char* name;
    std::vector<std::string> options;
    bool guarded; ///< saves the verdict cache, else the metadata cache
    // Initialisations expected when the whole directory is loaded: 16 for the guarded mode, 10 for
    // the lazy one.
    std::size_t initialised;
};
// Fault cases keep pointers into this table, so it has to live as long as the tests.
const Mode Modes[] = {
    {"guarded", {"--guard"}, true, std::size(Fixtures)},
    {"lazy", {"--lazy", "--group", "chain"}, false, ChainPlugins},
};

TEST_F(CacheSave, AFileSizeLimitLeavesTheOldCacheAndTheHostLoadsOn) {
    for (const Mode& mode : Modes) {
        SCOPED_TRACE(mode.name);
        const std::string cache = mode.guarded ? guardCache() : metadataCache();
        std::vector<std::string> args{"--key", "test", "--search-path", root_.path(), "--report"};
        args.insert(args.end(), mode.options.begin(), mode.options.end());
        std::vector<std::string> one = args;
        one.insert(one.end(), {"--files", "libChain0.so", "p"});
        ASSERT_EQ(TestSupport::runProgram(PLUGIN_HOST_PATH, one, environment()).status, 0);
        const std::string before = TestSupport::readFile(cache);
        ASSERT_NE(before, "");
        // Together with the final size check this brackets the limit: the seed is under 1024 bytes
        // and the full cache over it.
        ASSERT_LT(before.size(), FileSizeLimit);

        std::vector<std::string> all = args;
        all.insert(all.end(), {"--trace", "1", "p"});
        const ToolRun limited = runUnderFileSizeLimit(all, environment(), FileSizeLimit);
        // A write past the limit raises SIGXFSZ, which kills by default, so no signal here shows
        // that the host was not killed by it.
        EXPECT_EQ(limited.signal, 0);
        EXPECT_EQ(limited.status, 0) << limited.out;
        EXPECT_EQ(count(limited.out, ": initialised in "), mode.initialised) << limited.out;
        // Stops before the byte count, which is not pinned; the next matcher resumes right after
        // it.
        const std::string why = "cannot write " + cache + ": File too large: its ";
        EXPECT_THAT(limited.out,
                    HasSubstr(mode.guarded ? "Guard: the verdict cache was not written: " + why
                                           : "Lazy load: the metadata cache " + cache +
                                                 " is not written: " + why));
        EXPECT_THAT(limited.out, HasSubstr(" bytes are more than the process's file-size limit "
                                           "of 1024 bytes\n"));
        EXPECT_EQ(TestSupport::readFile(cache), before);
        EXPECT_EQ(entriesOf(cacheDir()),
                  std::vector<std::string>{cache.substr(cache.rfind('/') + 1)});

        // Without the limit the same load writes it, larger than the limit.
        ASSERT_EQ(TestSupport::runProgram(PLUGIN_HOST_PATH, all, environment()).status, 0);
        EXPECT_GT(TestSupport::readFile(cache).size(), FileSizeLimit);
        // Both modes share one root: a guard.cache left here would be a second entry when the lazy
        // mode lists the directory.
        std::filesystem::remove(cache);
    }
}

/// How a write of the cache fails midway, after half of its first write went to the disk.
struct WriteFault {
    const char* name;
    int error;         ///< errno of the failed write, or 0 for a throw
    const char* trace; ///< the end of the level-1 trace, or empty for none
};
const WriteFault WriteFaults[] = {
    {"file too large", EFBIG, ": File too large"},
    {"no space", ENOSPC, ": No space left on device"},
    {"an exception", 0, ""},
};

/// One mode and one fault, in process through the fault-injecting seam.
struct FaultCase {
    const Mode* mode;
    const WriteFault* fault;
};

// Two modes times three faults give six cases.
std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> cases;
    for (const Mode& mode : Modes)
        for (const WriteFault& fault : WriteFaults)
            cases.push_back(FaultCase{&mode, &fault});
    return cases;
}

class CacheSaveFaults : public CacheSave, public ::testing::WithParamInterface<FaultCase> {
protected:
    // These settings belong to the process, not to the fixture, so no EnvGuard restores them; left
    // on, they would reach later tests.
    void TearDown() override {
        Plugin::Impl::setGuardEnabled(false);
        Plugin::setLazyLoading("test", false);
    }
    void load(const std::string& files, const std::string& group) {
        // Drops the seeding load's record; otherwise the guarded case would count 1 + 16 = 17.
        FixtureRecorder::records().clear();
        Plugin::Impl::LoaderImpl::loadPlugins("test", "p", files, root_.path(), group);
    }

    // The base class is already constructed, so guardCache() can use root_ here.
    EnvGuard guardCache_{Plugin::Impl::GuardCacheEnvVar, guardCache()};
    EnvGuard metadataCache_{"PLUGIN_LOADER_METADATA_CACHE", metadataCache()};
    EnvGuard scanner_{Plugin::Impl::ScannerEnvVar, PLUGIN_SCAN_PATH};
    EnvGuard trace_{"VORN_TRACE"};
    EnvGuard noCtime_{"FWK_PLUGIN_CTIME_LIMIT"};
    EnvGuard noPackage_{"V9_CURRENT_PACKAGE"};
    SystemFaults faults_;
};

TEST_P(CacheSaveFaults, AWriteThatFailsOrThrowsMidwayLeavesTheOldCacheAndNoTemporary) {
    const Mode& mode = *GetParam().mode;
    const WriteFault& fault = *GetParam().fault;
    const std::string cache = mode.guarded ? guardCache() : metadataCache();
    const std::string group = mode.guarded ? "" : "chain";
    Plugin::Impl::setGuardEnabled(mode.guarded);
    Plugin::setLazyLoading("test", !mode.guarded);
    load("libChain0.so", group);
    const std::string before = TestSupport::readFile(cache);
    ASSERT_NE(before, "");

    int writes = 0;
    // Captures locals by reference, so it must be removed before they go out of scope.
    faults_->writeSome = [&writes, &fault](int fd, const void* from,
                                           std::size_t length) -> std::int64_t {
        // A short write: of 1000 bytes, 500 really reach the file and 500 is returned, so the
        // caller has to come back for the rest and meets the fault.
        if (writes++ == 0)
            return System::realWriteSome(fd, from, length / 2);
        if (!fault.error)
            throw std::runtime_error("a write that throws");
        errno = fault.error;
        return -1;
    };
    TestSupport::Recorder recorder(1);
    load("", group);
    faults_->writeSome = nullptr;
    // One short write and one failing: a count of 1 would mean the short write passed for
    // complete, 3 that the failure was retried.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(FixtureRecorder::records().size(), mode.initialised);
    EXPECT_EQ(TestSupport::readFile(cache), before);
    EXPECT_EQ(entriesOf(cacheDir()), std::vector<std::string>{cache.substr(cache.rfind('/') + 1)});
    std::vector<std::string> notWritten;
    // "written: " is common to both modes' messages, and the match stops at ".tmp." because the
    // rest of the temporary's name is not pinned.
    for (const std::string& message : recorder.messages(1))
        if (message.find("written: cannot write " + cache + ".tmp.") != std::string::npos)
            notWritten.push_back(message);
    // The throwing case expects no such message, so there is none to index below.
    if (!*fault.trace) {
        EXPECT_EQ(notWritten, std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(notWritten.size(), 1u);
    const std::string& message = notWritten[0];
    // Keeps the subtraction below from wrapping round, which would make substr throw.
    ASSERT_GT(message.size(), std::strlen(fault.trace));
    EXPECT_EQ(message.substr(message.size() - std::strlen(fault.trace)), fault.trace);
}

INSTANTIATE_TEST_SUITE_P(, CacheSaveFaults, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string name =
                                 std::string(info.param.mode->name) + "_" + info.param.fault->name;
                             // Test names may not contain spaces: "guarded" with "file too large"
                             // becomes guarded_file_too_large.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

} // namespace
