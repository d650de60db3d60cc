// Secure execution: a set-user-ID host run by another user ignores every environment variable
// the library reads, says so once, and finds its scanner without them; through the seam's flag
// and through a real set-user-ID copy of plugin-host run as "nobody".
#include "plugins/Recorder.h"
#include "support/SystemFaults.h"
#include "support/TestSupport.h"

#include "guard/Guard.h"
#include "support/Environment.h"
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::EnvGuard;
using TestSupport::TempDir;

const char* const Notice = "libPluginLoader: secure execution: ignoring the environment "
                           "variables V9_CURRENT_PACKAGE TEST_PLUGIN_JSON_FPATH "
                           "FWK_PLUGIN_CTIME_LIMIT PLUGIN_LOADER_GUARD_CACHE "
                           "PLUGIN_LOADER_SCANNER HOME\n";

/// A plugin root with alpha and lone, a list that admits lone alone, a root-only file, and a
/// "scanner" that leaves a mark when it runs; the environment that names them.
class Planted {
public:
    Planted() {
        const std::string dir = root_.mkdir("p");
        for (const char* fixture : {"libAlpha.so", "libLone.so"})
            TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir + "/" + fixture);
        root_.write("list.json", R"({"p": ["libLone.so"]})");
        root_.write("secret", "root only\n");
        ::chmod((root_ / "secret").c_str(), 0600);
        root_.write("scanner", "#!/bin/sh\ntouch " + root_ / "scanner-ran" + "\n");
        ::chmod((root_ / "scanner").c_str(), 0755);
        ::chmod(root_.path().c_str(), 0755);
    }
    /// NAME=VALUE items: the list, a change-time limit that would skip every file, the
    /// root-only file as the cache, the marking scanner and a home below the root.
    std::vector<std::string> environment() const {
        return {"V9_CURRENT_PACKAGE=pkg",
                "TEST_PLUGIN_JSON_FPATH=" + root_ / "list.json",
                "FWK_PLUGIN_CTIME_LIMIT=0",
                "PLUGIN_LOADER_GUARD_CACHE=" + root_ / "secret",
                "PLUGIN_LOADER_SCANNER=" + root_ / "scanner",
                "HOME=" + root_ / "home"};
    }
    /// Nothing the environment named was run, read into a trace or written.
    void expectUntouched() const {
        EXPECT_NE(::access((root_ / "scanner-ran").c_str(), F_OK), 0);
        EXPECT_NE(::access((root_ / "home").c_str(), F_OK), 0);
        EXPECT_EQ(TestSupport::readFile(root_ / "secret"), "root only\n");
        struct stat status;
        ASSERT_EQ(::stat((root_ / "secret").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    const TempDir& root() const { return root_; }

private:
    TempDir root_{"secure"};
};

TEST(SecureExecution, EveryVariableReadsAsUnsetAndOneNoticeNamesThoseSet) {
    Planted planted;
    std::vector<std::unique_ptr<EnvGuard>> cleared;
    // Every variable the library reads is cleared, then some are set.
    for (const char* const* name = Plugin::Impl::EnvironmentVariables; *name; ++name)
        cleared.emplace_back(new EnvGuard(*name));
    std::vector<std::unique_ptr<EnvGuard>> set;
    for (const std::string& item : planted.environment())
        set.emplace_back(
            new EnvGuard(item.substr(0, item.find('=')), item.substr(item.find('=') + 1)));
    SystemFaults faults;
    faults->secureExecution = [] { return true; };

    ::testing::internal::CaptureStderr();
    for (const char* key : {"first", "second"}) {
        SCOPED_TRACE(key);
        FixtureRecorder::records().clear();
        Plugin::Impl::LoaderImpl::loadPlugins("test", "p", "", planted.root().path(), "");
        std::vector<std::string> inits = FixtureRecorder::records();
        std::sort(inits.begin(), inits.end());
        if (std::string(key) == "first") {
            EXPECT_EQ(inits, (std::vector<std::string>{"init:alpha", "init:lone"}));
        }
    }
    EXPECT_EQ(Plugin::Impl::guardCachePath(), "");
    EXPECT_NE(Plugin::Impl::guardScannerPath(), planted.root() / "scanner");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), Notice);
    planted.expectUntouched();
}

TEST(SecureExecution, TheNoticeNamesEveryVariableTheLibraryReads) {
    Planted planted;
    // A file that fails to open, so that the report runs the model of the dynamic linker.
    TestSupport::copyFile(TestSupport::fixturePlugin("libUndefined.so"),
                          planted.root() / "p/libUndefined.so");
    // Every variable the notice may name is set: one the library reads and the notice leaves
    // out is then a name read that the notice does not cover.
    std::vector<std::unique_ptr<EnvGuard>> set;
    for (const char* const* name = Plugin::Impl::EnvironmentVariables; *name; ++name)
        set.emplace_back(new EnvGuard(*name, ""));
    SystemFaults faults;
    faults->secureExecution = [] { return true; };

    ::testing::internal::CaptureStderr();
    const std::string root = planted.root().path();
    {
        Plugin::LoadRecorder report;
        Plugin::LoadRecorder::Installed installed(report);
        Plugin::Impl::LoaderImpl::loadPlugins("test", "p", "", root, "");
        std::ostringstream json;
        Plugin::writeReportJson(json, report.report());
        EXPECT_EQ(report.report().listScope.reason,
                  "none: the environment is ignored under secure execution, so every file is "
                  "admitted");
    }
    Plugin::Impl::setGuardEnabled(true);
    Plugin::Impl::LoaderImpl::loadPlugins("guarded", "p", "", root, "");
    Plugin::Impl::setGuardEnabled(false);
    Plugin::setLazyLoading("lazy", true);
    Plugin::Impl::LoaderImpl::loadPlugins("lazy", "p", "", root, "core");
    Plugin::setLazyLoading("lazy", false);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string opening = "libPluginLoader: secure execution: ignoring the environment "
                                "variables ";
    const std::size_t at = err.find(opening);
    ASSERT_NE(at, std::string::npos) << err;
    std::istringstream named(
        err.substr(at + opening.size(), err.find('\n', at) - at - opening.size()));
    std::set<std::string> ignored;
    for (std::string name; named >> name;)
        ignored.insert(name);
    const std::vector<std::string> read = Plugin::Impl::environmentNamesRead();
    // The loads reached the lazy load's cache and the model of the linker.
    for (const char* name : {"PLUGIN_LOADER_METADATA_CACHE", "GLIBC_TUNABLES",
                             Plugin::Impl::GuardCacheEnvVar, "PLUGIN_LOADER_LAZY"})
        EXPECT_NE(std::find(read.begin(), read.end(), name), read.end()) << name;
    for (const std::string& name : read)
        EXPECT_EQ(ignored.count(name), 1u) << name << " is read but not named: " << err;
}

const int CannotRun = 77;

TEST(SecureExecution, ASetUidHostRunByAnotherUserIgnoresItsCallersEnvironment) {
    Planted planted;
    const std::string host = planted.root().mkdir("bin") + "/plugin-host";
    TestSupport::copyFile(PLUGIN_HOST_PATH, host);
    const bool setUid = ::geteuid() == 0 && ::chown(host.c_str(), 0, 0) == 0 &&
                        ::chmod(host.c_str(), 04755) == 0 &&
                        ::chmod(planted.root().mkdir("out").c_str(), 0777) == 0;

    std::vector<std::string> environment = planted.environment();
    environment.push_back("PATH=/usr/bin:/bin");
    environment.push_back("VORN_TRACE=PluginLoader=5");
    // A sanitizer's leak check cannot stop the threads of a set-user-ID process.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& item : environment)
        envp.push_back(&item[0]);
    envp.push_back(nullptr);
    std::string args[] = {
        host, "--guard", "--key", "test", "--order", "--search-path", planted.root().path(), "p"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const std::string out = planted.root() / "out/out";
    const std::string err = planted.root() / "out/err";

    const pid_t child = setUid ? ::fork() : -1;
    if (child == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::access(host.c_str(), X_OK) != 0)
            std::_Exit(CannotRun);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execve(host.c_str(), argv.data(), envp.data());
        std::_Exit(CannotRun);
    }
    int status = 0;
    if (child > 0) {
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    if (child <= 0 || (WIFEXITED(status) && WEXITSTATUS(status) == CannotRun)) {
        const std::string why = "cannot run a set-user-ID root copy of plugin-host as nobody "
                                "(65534) in a temporary directory: this test needs root";
        if (std::getenv("PLUGINLOADER_CI"))
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    const std::string errText = TestSupport::readFile(err);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ", standard error: " << errText;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errText;
    // Both plugins, guarded by the scanner beside the library: no list, no change-time limit,
    // no trace, and the notice alone on standard error.
    EXPECT_EQ(TestSupport::readFile(out), "lone ()\nalpha (core)\n");
    EXPECT_EQ(errText, std::string(Notice).insert(std::string(Notice).size() - 1, " VORN_TRACE"));
    planted.expectUntouched();
}

} // namespace
