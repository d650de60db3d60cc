// The directory scan: list and directory mode, the dot rule, the change-time limit, the
// plugin list's admission check, and one event per failing entry.
#include "support/LoaderFixture.h"
#include "support/SystemFaults.h"

#include "guard/Guard.h"
#include "support/Regex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <iomanip>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using TestSupport::ctimeOf;
using TestSupport::exactText;

namespace {

// Formats one change time as the traces are expected to print it, so that the file's time and the
// limit in an expected line go through the same helper.
std::string fixedCtime(double seconds) {
    return TestSupport::fixed12(seconds);
}

} // namespace

// Most tests here call createGraphNodesForDirectory directly, so that they see the nodes, events
// and exceptions of the scan alone; those that go through load() also see which plugins were
// initialised.
class DirectoryScan : public LoaderFixture {
protected:
    // Holds the replaceable system calls (readDirectory, openLibrary, statFile) and counts the
    // calls made through them. GoogleTest builds a new fixture for each test, so hooks and counts
    // start afresh.
    SystemFaults faults_;
};

TEST_F(DirectoryScan, DotNamesAreDroppedSilentlyInBothModes) {
    const std::string dir = makePluginDir("p", {"libAlpha.so"});
    // A copy of a real plugin, so that opening it by mistake would succeed and show up as a second
    // init.
    TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), dir + "/.hidden.so");
    load("p");
    EXPECT_THAT(inits(), ElementsAre("init:alpha"));
    EXPECT_THAT(recorder_.events, IsEmpty());

    recorder_.clear();
    // Both names begin with a dot, even "./libAlpha.so", which would lead to an existing plugin.
    // The rule looks at the text of the name, not at the file it reaches.
    loader().createGraphNodesForDirectory(dir, "./libAlpha.so .hidden.so");
    EXPECT_THAT(recorder_.events, IsEmpty());
    // A refused file leaves a "Skipping plugin" trace at this level; a dropped dot name does not
    // even get that.
    EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"), IsEmpty());
}

TEST_F(DirectoryScan, ListModeOpensEachNameOnceInAscendingOrder) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libLone.so", "libGamma.so"});
    // The list is out of order, repeats a name and mixes two blanks with a tab. It comes down to
    // libAlpha.so and libLone.so, in that order; libGamma.so is in the directory but not listed,
    // so it gives no node.
    loader().createGraphNodesForDirectory(dir, "libLone.so  libAlpha.so\tlibAlpha.so");
    ASSERT_EQ(loader().pluginGraph_.nodes_.size(), 2u);
    EXPECT_EQ(loader().pluginGraph_.nodes_.front().name_, "alpha");
    EXPECT_EQ(loader().pluginGraph_.nodes_.back().name_, "lone");
}

TEST_F(DirectoryScan, BlanksOnlyMeanTheWholeDirectory) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libLone.so"});
    // The text is not empty but holds no name, and that selects directory mode just as an empty
    // list does.
    loader().createGraphNodesForDirectory(dir, " \t ");
    EXPECT_EQ(loader().pluginGraph_.nodes_.size(), 2u);
}

TEST_F(DirectoryScan, ListModeStopsAtTheFirstFailure) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    try {
        // libA.so does not exist and sorts before libLone.so, so the failure comes while a good
        // plugin is still waiting.
        loader().createGraphNodesForDirectory(dir, "libA.so libLone.so");
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        const std::string message = e.what();
        // The path appears twice: first from the loader's own prefix, then as the start of the
        // dynamic linker's text. Only this start is compared; the system's reason is looked for
        // separately, which leaves the linker's wording in between open.
        const std::string start = " Cannot open library: " + dir + "/libA.so " + dir + "/libA.so";
        EXPECT_EQ(message.substr(0, start.size()), start);
        EXPECT_NE(message.find("No such file or directory"), std::string::npos);
    }
    EXPECT_TRUE(loader().pluginGraph_.nodes_.empty()) << "libLone.so must not be tried";
    // In list mode the exception is the whole report; the same failure is not sent as an event
    // too.
    EXPECT_THAT(recorder_.events, IsEmpty());
}

TEST_F(DirectoryScan, InDirectoryModeEachBadEntryIsOneEventAndTheScanGoesOn) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    root_.mkdir("p/sub");
    // The 200 filler bytes make the file longer than an ELF header, so the linker gets as far as
    // rejecting the header instead of finding the file too short.
    root_.write("p/notes.so", std::string(200, '#') + " not a library\n");
    loader().createGraphNodesForDirectory(dir, "");
    EXPECT_EQ(loader().pluginGraph_.nodes_.size(), 1u);
    // The order of the events follows readdir, which promises none, so they are matched in any
    // order.
    EXPECT_THAT(recorder_.eventArgs(),
                UnorderedElementsAre("sub| Cannot open library: " + dir + "/sub " + dir +
                                         "/sub: cannot read file data: Is a directory",
                                     "notes.so| Cannot open library: " + dir + "/notes.so " + dir +
                                         "/notes.so: invalid ELF header"));
    for (const Vorn::EventRecord& event : recorder_.events)
        EXPECT_EQ(event.identifier, "SYS_PLUGIN_LOAD_FAILED");
}

TEST_F(DirectoryScan, AnUnopenableDirectoryIsAnErrorOnlyInDirectoryMode) {
    const std::string dir = root_ / "gone";
    try {
        loader().createGraphNodesForDirectory(dir, "");
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open directory: " + dir + " No such file or directory");
    }
    // In list mode the directory itself is never opened: the failure is the library's.
    EXPECT_THROW(loader().createGraphNodesForDirectory(dir, "libLone.so"), Plugin::Exception);
    // The count covers both calls: the failed open ended the first before any read, and list mode
    // reads no directory.
    EXPECT_EQ(faults_->readCalls, 0);
}

TEST_F(DirectoryScan, ReadsThatKeepFailingEndTheScanWithEvents) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    // Each read fails with EIO and leaves the entry and the flag untouched, so a scan that waited
    // only for the end of the directory would never return. The bound on readCalls below checks
    // that it gives up by itself.
    faults_->readDirectory = [](Plugin::Impl::System::Directory*,
                                Plugin::Impl::System::DirectoryEntry&, bool&) { return EIO; };
    loader().createGraphNodesForDirectory(dir, "");
    ASSERT_FALSE(recorder_.events.empty());
    EXPECT_EQ(recorder_.eventArgs().front(), dir + "| readdir_r failed ");
    EXPECT_LT(faults_->readCalls, 1000);
    EXPECT_EQ(recorder_.messages(0, "createGraphNodesForDirectory").size(), 1u);
}

// One limit and its expected outcome. The limit is either computed from the copied file's own
// change time or given literally.
struct CtimeCase {
    const char* name;
    // The limit relative to the file's change time, or an absolute text when set.
    double offset;
    // When this is set, offset is ignored.
    const char* text;
    // Whether the library must end up opened, not merely traced.
    bool admitted;
};

TEST_F(DirectoryScan, TheChangeTimeLimitAdmitsUpToAndIncludingTheLimit) {
    // A file is skipped only if its change time is greater than the limit. Equal times therefore
    // pass, "abc" reads as 0 and refuses a file changed after 1970, and NaN passes because a
    // comparison with it is false.
    const CtimeCase cases[] = {
        {"equal", 0.0, nullptr, true},
        {"a second later", 1.0, nullptr, true},
        {"a second earlier", -1.0, nullptr, false},
        {"not a number text reads as 0", 0.0, "abc", false},
        {"nan admits everything", 0.0, "nan", true},
    };
    for (const CtimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy, so that a library left open by an earlier case cannot
        // answer for this one when dlopen is asked below.
        TestSupport::TempDir tmp;
        const std::string file =
            TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), tmp / "libLone.so");
        const double ctime = ctimeOf(file);
        // The computed limit has to survive the trip through text unchanged: losing the last
        // digits could put the "equal" case on the wrong side of the comparison.
        const std::string limit = c.text ? c.text : exactText(ctime + c.offset);
        TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", limit);
        recorder_.clear();
        loader().createGraphNodeForLibrary(tmp.path(), "libLone.so");
        // RTLD_NOLOAD gives a handle only if the library is already in memory, so this asks
        // whether the loader opened the file without opening it here.
        const bool opened = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
        // Parsed as the loader is expected to parse it, so the trace shows 0 for "abc" and a NaN
        // for "nan".
        const double limitValue = std::strtod(limit.c_str(), nullptr);
        const std::string detail =
            file + " fileCtime: " + fixedCtime(ctime) + " ctimeLimit: " + fixedCtime(limitValue);
        // The comparison is traced at level 3 whatever its outcome; the level 1 line checked below
        // appears only for a skipped file.
        EXPECT_THAT(recorder_.messages(3, "createGraphNodeForLibrary"),
                    ElementsAre("Plugin: " + detail));
        EXPECT_EQ(opened, c.admitted);
        if (c.admitted) {
            EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"), IsEmpty());
        } else {
            EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"),
                        ElementsAre("Skipping plugin: " + detail));
        }
    }
}

TEST_F(DirectoryScan, AnOutOfRangeLimitFailsEveryFile) {
    const std::string dir = makePluginDir("p", {"libLone.so", "libAlpha.so"});
    // 1e999 is beyond the largest double, about 1.8e308, so strtod reports ERANGE. Text that is no
    // number is accepted as 0, but an overflow is an error.
    TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", "1e999");
    loader().createGraphNodesForDirectory(dir, "");
    const std::string reason =
        "Cannot strtod: FWK_PLUGIN_CTIME_LIMIT=1e999: " + std::string(std::strerror(ERANGE));
    // The bad limit fails each file on its own, as one event, and does not end the scan at the
    // first.
    EXPECT_THAT(recorder_.eventArgs(),
                UnorderedElementsAre("libLone.so|" + reason, "libAlpha.so|" + reason));
}

TEST_F(DirectoryScan, ADanglingLinkFailsAtStatWithALimitAndAtTheOpenWithout) {
    const std::string dir = root_.mkdir("p");
    ASSERT_EQ(::symlink((root_ / "nothing.so").c_str(), (dir + "/libDangling.so").c_str()), 0);
    {
        // The guard lives only in this block, so the second scan runs without a limit. The value
        // itself does not matter, since stat follows the link and fails before there is a time to
        // compare.
        TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", "2000000000");
        loader().createGraphNodesForDirectory(dir, "");
    }
    loader().createGraphNodesForDirectory(dir, "");
    const std::string path = dir + "/libDangling.so";
    // One event from each scan, in the order the scans ran: the stat failure first, then the
    // failed open.
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.eventArgs()[0],
              "libDangling.so|Cannot stat: " + path + " No such file or directory");
    EXPECT_EQ(recorder_.eventArgs()[1].rfind("libDangling.so| Cannot open library: " + path, 0),
              0u);
}

TEST_F(DirectoryScan, WithoutALimitNoChangeTimeIsTraced) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    loader().createGraphNodesForDirectory(dir, "");
    EXPECT_THAT(recorder_.messages(3, "createGraphNodeForLibrary"), IsEmpty());
}

TEST_F(DirectoryScan, TheListAdmitsOnlyItsFilesBelowATestPluginsDirectory) {
    const std::string dir = makePluginDir("testPlugins", {"libAlpha.so", "libLone.so"});
    // The wildcard covers libAlpha.so but not libLone.so, so one load shows both answers.
    const std::string list = root_.write("list.json", R"({"testPlugins": ["libAl*.so"]})");
    TestSupport::EnvGuard package("V9_CURRENT_PACKAGE", "pkg");
    TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH", list);
    load("testPlugins");
    EXPECT_THAT(inits(), ElementsAre("init:alpha"));
    EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"),
                ElementsAre("Skipping plugin: " + dir +
                            "/libLone.so not present in /bld/deps/<pkg>/CppPlugin.json"));
    EXPECT_THAT(recorder_.messages(1, "canLoad"),
                UnorderedElementsAre("Allowed to load Plugin: testPlugins/libAlpha.so",
                                     "Not allowed to load Plugin: testPlugins/libLone.so"));
}

TEST_F(DirectoryScan, AnInvalidListPatternPassesAsARegexError) {
    const std::string dir = makePluginDir("testPlugins", {"libLone.so"});
    // The parenthesis is never closed, so the pattern cannot be compiled.
    const std::string list = root_.write("list.json", R"({"testPlugins": ["lib(.so"]})");
    TestSupport::EnvGuard package("V9_CURRENT_PACKAGE", "pkg");
    TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH", list);
    // Unlike a file that fails to open, a broken list is not turned into an event per entry, even
    // in directory mode; the exception leaves the load.
    EXPECT_THROW(load("testPlugins"), std::regex_error);
    EXPECT_THAT(recorder_.events, IsEmpty());
}

TEST_F(DirectoryScan, ANamedPipeIsRefusedInsteadOfBlockingTheLoad) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    const std::string pipe = dir + "/libPipe.so";
    // Opening a named pipe for reading waits for a writer, and none ever comes here, so a loader
    // that tried would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string reason =
        " Cannot open library: " + pipe + " " + pipe + ": not a regular file";

    loader().createGraphNodesForDirectory(dir, "");
    EXPECT_THAT(recorder_.eventArgs(), ElementsAre("libPipe.so|" + reason));
    EXPECT_EQ(loader().pluginGraph_.nodes_.size(), 1u);

    // With a change-time limit the file's status is known in list mode too.
    TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", "nan");
    // A limit of "nan" lets every change time pass, so the refusal can rest only on the file's
    // type.
    try {
        loader().createGraphNodesForDirectory(dir, "libPipe.so");
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        EXPECT_EQ(e.what(), reason);
    }
}

TEST_F(DirectoryScan, NoNamedPipeSocketOrDeviceReachesTheOpenWhateverTheEntrySays) {
    // Outside the plugin directory, reached through links whose entries say "link".
    const std::string pipe = root_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string socketPath = root_ / "socket";
    // Binding is enough to create the socket's file; nothing listens or connects.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array, and the copy below includes the closing NUL, so the path
    // must be strictly shorter.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string dir = root_.mkdir("p");
    ASSERT_EQ(::mkfifo((dir + "/libPipe.so").c_str(), 0644), 0);
    struct Special {
        const char* name;
        std::string target; ///< the link's target, or empty: the entry itself
    };
    // One pipe lies in the directory itself, where the entry tells its type; the other three are
    // reached through links, so the type has to come from the target.
    const Special specials[] = {
        {"libPipe.so", ""},
        {"libPipeLink.so", pipe},
        {"libSocketLink.so", socketPath},
        {"libNullLink.so", "/dev/null"},
    };
    for (const Special& special : specials) {
        if (!special.target.empty()) {
            ASSERT_EQ(::symlink(special.target.c_str(), (dir + "/" + special.name).c_str()), 0);
        }
    }
    const std::string subdir = root_.mkdir("p/sub.so");
    const std::string dirLink = dir + "/libDirLink.so";
    ASSERT_EQ(::symlink(subdir.c_str(), dirLink.c_str()), 0);
    auto refusal = [&dir](const char* name) {
        const std::string path = dir + "/" + name;
        return " Cannot open library: " + path + " " + path + ": not a regular file";
    };

    // The refusals must read the same with the guard on and off.
    for (const bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "guarded" : "unguarded");
        Plugin::Impl::setGuardEnabled(guarded);
        for (const Special& special : specials) {
            SCOPED_TRACE(special.name);
            try {
                // Naming one file at a time selects list mode, where the first failure throws, so
                // each refusal is seen separately.
                loader().createGraphNodesForDirectory(dir, special.name);
                ADD_FAILURE() << "no exception";
            } catch (const Plugin::Exception& e) {
                EXPECT_EQ(e.what(), refusal(special.name));
            }
        }
        if (guarded)
            continue;
        // A directory still reaches the open, and fails with the dynamic linker's text.
        try {
            loader().createGraphNodesForDirectory(dir, "libDirLink.so");
            ADD_FAILURE() << "no exception";
        } catch (const Plugin::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(" Cannot open library: " + dirLink + " " +
                                                      dirLink + ": cannot read file data",
                                                  0),
                      0u)
                << e.what();
        }
    }
    // The switch is not part of the fixture, so the test turns it off itself before the last scan.
    Plugin::Impl::setGuardEnabled(false);
    ::close(listening);

    // The listed scans above left records and type look-ups behind; both are reset so that the
    // checks below count only the directory scan.
    recorder_.clear();
    faults_->typeCalls = 0;
    loader().createGraphNodesForDirectory(dir, "");
    std::vector<std::string> expected;
    for (const Special& special : specials)
        expected.push_back(std::string(special.name) + "|" + refusal(special.name));
    std::vector<std::string> events = recorder_.eventArgs();
    std::sort(events.begin(), events.end());
    std::sort(expected.begin(), expected.end());
    // Four refused specials plus sub.so and libDirLink.so make six events.
    ASSERT_EQ(events.size(), expected.size() + 2); // and the two directories
    for (const std::string& line : expected)
        EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
    // Only the links were looked at; the entries that tell their type were not.
    EXPECT_EQ(faults_->typeCalls, 4);
}

TEST_F(DirectoryScan, AnInjectedOpenFailureIsOneEventInDirectoryModeAndEndsAListedScan) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libLone.so"});
    const std::string refused = dir + "/libAlpha.so";
    // Only one path is refused; any other goes to the real open, so libLone.so still loads. The
    // made-up reason shows that the error text is passed on unchanged.
    faults_->openLibrary = [&](const std::string& path, std::string& error) {
        if (path != refused)
            return Plugin::Impl::System::realOpenLibrary(path, error);
        error = "injected: no such luck";
        return false;
    };
    const std::string text = " Cannot open library: " + refused + " injected: no such luck";

    loader().createGraphNodesForDirectory(dir, "");
    EXPECT_THAT(recorder_.eventArgs(), ElementsAre("libAlpha.so|" + text));
    EXPECT_EQ(loader().pluginInfos_.count("lone"), 1u) << "the scan goes on";

    try {
        // libAlpha.so sorts first, so its failure ends the scan before libLone.so is reached.
        loader().createGraphNodesForDirectory(dir, "libAlpha.so libLone.so");
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST_F(DirectoryScan, AnInjectedStatFailureUnderTheChangeTimeLimit) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    // A limit this far ahead would admit the file, so only the failing stat can keep it out.
    TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", "1e12");
    // The reason travels in errno, which the hook must set before it returns false; the event
    // shows it as "Permission denied".
    faults_->statFile = [](const std::string&, Plugin::Impl::System::FileStatus&) {
        errno = EACCES;
        return false;
    };
    loader().createGraphNodesForDirectory(dir, "");
    EXPECT_THAT(recorder_.eventArgs(),
                ElementsAre("libLone.so|Cannot stat: " + dir + "/libLone.so Permission denied"));
    // A file whose change time cannot be read is not opened on the chance that it would pass.
    EXPECT_EQ(faults_->openCalls, 0);
}
