// Bad inputs through real loads, in tables: each gives the event or exception that the loader
// promises for it, and the host goes on loading.
#include "support/LoaderFixture.h"
#include "support/SystemFaults.h"

#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A 32-bit stat or readdir_r fails with EOVERFLOW on large inode numbers and on change times
// after 2038; every target is built with 64-bit ones.
static_assert(sizeof(ino_t) == 8, "64-bit inode numbers");
static_assert(sizeof(off_t) == 8, "64-bit file offsets");
static_assert(sizeof(time_t) == 8, "64-bit times");

namespace {

// A file of this name gets a made-up status: a change time in the year 2100 and an inode
// number beyond 32 bits, neither of which a 32-bit stat could report.
const char* const FutureFile = "libFuture.so";
// A signed 32-bit count of seconds ends at 2147483647, so this value cannot fit in one. With the
// half second of FutureNanoseconds the time is 4102444800.5, which a double holds exactly, so
// limits can be compared with it without rounding.
const time_t FutureSeconds = 4102444800;
const long FutureNanoseconds = 500000000;

// While not empty: the directory removed right after its next successful stat.
std::string removeAfterStat;

// nftw stops at the first nonzero return, so handing back the result of remove ends the walk at
// the first entry that cannot be deleted.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// Needs a slash right before the name: for "/p/libFuture.so" the lengths are 15 and 12, so the
// character tested is at index 2. A bare file name does not match. The length comparison comes
// first because the unsigned subtraction would wrap for a shorter path.
bool hasBaseName(const char* path, const char* name) {
    const std::size_t length = std::strlen(path);
    const std::size_t nameLength = std::strlen(name);
    return length > nameLength && path[length - nameLength - 1] == '/' &&
           std::strcmp(path + length - nameLength, name) == 0;
}

// A stat for the seam: the made-up status of FutureFile, and the removal after resolution.
bool fakeStat(const std::string& path, Plugin::Impl::System::FileStatus& status) {
    using Plugin::Impl::System::FileStatus;
    if (hasBaseName(path.c_str(), FutureFile)) {
        status = FileStatus();
        status.type = Plugin::Impl::System::FileType::Regular;
        // The value is 1099511627776, past the 4294967295 that 32 bits can hold. The cast has to
        // come before the shift, since shifting a 32-bit int by 40 is undefined.
        status.inode = static_cast<std::uint64_t>(1) << 40;
        status.ctimeSeconds = FutureSeconds;
        status.ctimeNanoseconds = FutureNanoseconds;
        return true;
    }
    const bool found = Plugin::Impl::System::realStatFile(path, status);
    // The status is taken before the removal, so the caller is told that the directory exists when
    // it is already gone. The path must equal the armed string exactly; another spelling of the
    // same directory does not trigger it.
    if (found && !removeAfterStat.empty() && removeAfterStat == path) {
        // Disarmed before deleting, so one arming removes one tree. FTW_DEPTH visits the contents
        // ahead of the directory itself, which must be empty to be removed, and FTW_PHYS keeps the
        // walk from following symbolic links out of the tree.
        removeAfterStat.clear();
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return found;
}

// Every case sees the seam's stat replaced.
class FaultTableFixture : public LoaderFixture {
protected:
    FaultTableFixture() { faults_->statFile = fakeStat; }
    SystemFaults faults_;
};

// Builds the exact message, leading space included. The path appears twice, once from the loader's
// prefix and once at the start of the linker's own text: for /d/x.so it gives " Cannot open
// library: /d/x.so /d/x.so: file too short".
std::string cannotOpen(const std::string& path, const std::string& linkerText) {
    return " Cannot open library: " + path + " " + path + ": " + linkerText;
}

// A bad file in a plugin directory.
struct BadLibrary {
    const char* name;
    const char* fileName;
    /// Creates the file at `path`; false when this build cannot make one.
    bool (*make)(const std::string& path);
    /// What the dynamic linker says after the path and ": ".
    const char* linkerText;
};

// Names the case in test names and failure messages.
void PrintTo(const BadLibrary& bad, std::ostream* out) {
    *out << bad.name;
}

// Returns void because the ASSERT macros return from the function they stand in. A failure here is
// therefore recorded against the test but does not stop the caller. Empty content passes, as
// fwrite then returns 0 and the size is 0 too.
void writeFile(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// Longer than an ELF header, so the linker gets past its length check and rejects the first bytes
// instead. That sets this case apart from the empty file, which fails with "file too short".
const char* const LinkerScript =
    "/* GNU ld script: a text file that a package may install under a library's name */\n"
    "GROUP ( libc.so.6 libc_nonshared.a )\n";

const BadLibrary badLibraries[] = {
    {"EmptyFile", "libEmpty.so",
     [](const std::string& path) {
         writeFile(path, "");
         return true;
     },
     "file too short"},
    {"TextFile", "libText.so",
     [](const std::string& path) {
         writeFile(path, LinkerScript);
         return true;
     },
     "invalid ELF header"},
    {"OtherWordSize", "libOtherWordSize.so",
     [](const std::string& path) {
         // False here turns into a skip in the test. The macro has to be a string literal, because
         // linkerText below joins it to the text before it at compile time.
         if (std::strlen(OTHER_WORD_SIZE_CLASS) == 0)
             return false;
         TestSupport::copyFile(TestSupport::fixturePlugin("libOtherWordSize.so"), path);
         return true;
     },
     "wrong ELF class: " OTHER_WORD_SIZE_CLASS},
    {"UndefinedSymbol", "libUndefined.so",
     [](const std::string& path) {
         TestSupport::copyFile(TestSupport::fixturePlugin("libUndefined.so"), path);
         return true;
     },
     "undefined symbol: fixtureSymbolThatNobodyDefines"},
    {"ControlCharactersInTheName", "lib\nevent:forged\x1b.so",
     [](const std::string& path) {
         // The file name holds a newline and an escape byte. The expected texts are built from the
         // same bytes, so the case passes when the loader reports the name unaltered.
         writeFile(path, "");
         return true;
     },
     "file too short"},
};

class FaultTableLibrary : public FaultTableFixture,
                          public ::testing::WithParamInterface<BadLibrary> {};

// Makes the same bad file twice, in separate directories, because the two kinds of load differ:
// naming the file makes its failure fatal to the load, while a scan of the whole directory reports
// it and carries on.
TEST_P(FaultTableLibrary, FailsAListedLoadAndIsOneEventOfADirectoryWideOne) {
    const BadLibrary& bad = GetParam();
    const std::string listed = root_.mkdir("listed") + "/" + bad.fileName;
    if (!bad.make(listed))
        GTEST_SKIP() << "the compiler builds no shared object of the other word size";

    // Listed: the load fails, the event is raised and the host gets the exception.
    const std::string reason = cannotOpen(listed, bad.linkerText);
    try {
        load("listed", bad.fileName);
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        EXPECT_EQ(e.what(), reason);
    }
    // The event names the directory, not the file, since the listed load fails as a whole. The
    // directory-wide event further down starts with the file name instead.
    EXPECT_THAT(recorder_.eventArgs(), ElementsAre("from directory listed|" + reason));
    EXPECT_THAT(inits(), IsEmpty());

    // Directory-wide: one event for the file, and the plugin beside it loads.
    recorder_.clear();
    const std::string dir = makePluginDir("whole", {"libLone.so"});
    ASSERT_TRUE(bad.make(dir + "/" + bad.fileName));
    // Without a file list the whole directory is scanned. An exception here would escape the test
    // body and fail the test, so no try block is needed.
    load("whole");
    EXPECT_THAT(recorder_.eventArgs(),
                ElementsAre(bad.fileName + std::string("|") +
                            cannotOpen(dir + "/" + bad.fileName, bad.linkerText)));
    EXPECT_THAT(inits(), ElementsAre("init:lone"));
}

INSTANTIATE_TEST_SUITE_P(BadFiles, FaultTableLibrary, ::testing::ValuesIn(badLibraries),
                         [](const ::testing::TestParamInfo<BadLibrary>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name field is used here; the file names have dots and, in one case,
                             // control characters.
                             return std::string(info.param.name);
                         });

using FaultTablePlugin = FaultTableFixture;

// Exactly one init:twice is expected beside the event: the repeated registration is reported, yet
// the plugin's first one stands and the load does not throw.
TEST_F(FaultTablePlugin, ASecondRegistrationOfItsNameIsOneEventAndTheListedLoadGoesOn) {
    makePluginDir("p", {"libTwice.so", "libLone.so"});
    load("p", "libTwice.so libLone.so");
    EXPECT_THAT(recorder_.eventArgs(),
                ElementsAre("twice|Plugin twice is already being registered."));
    // Listed names open in ascending order: lone registers first.
    EXPECT_THAT(inits(), ElementsAre("init:lone", "init:twice"));
}

// A plugin list that the loader cannot use, or uses up to a NUL.
struct BadListFile {
    const char* name;
    /// The list file's bytes; a directory stands in for the file when null.
    const char* content;
    // Kept apart from the content because the bytes may include a NUL, at which strlen would stop.
    std::size_t size;
    /// The parse error on standard error and in the level-0 trace; null when the list is read.
    const char* parseError;
    /// The pattern of "testPlugins" when the list is read.
    const char* pattern;
};

void PrintTo(const BadListFile& bad, std::ostream* out) {
    *out << bad.name;
}

// Expands to two initialisers, the bytes and their count. sizeof also counts embedded NULs, and
// the subtraction drops the terminator. The argument must be a literal or an array; with a
// pointer, sizeof would give the pointer's size.
#define LIST(text) text, sizeof(text) - 1

const BadListFile badListFiles[] = {
    {"ADirectory", nullptr, 0, "Error parsing JSON at offset 0: The document is empty.", nullptr},
    {"NulEndsAName", LIST(R"({"testPlugins\u0000evil": ["libLone.so"]})"), nullptr,
     "^(libLone.so)$"},
    {"NamesEqualUpToANul",
     LIST(R"({"testPlugins\u0000a": ["libLone.so"], "testPlugins\u0000b": ["libAlpha.so"]})"),
     nullptr, "^(libLone.so)$"},
    {"NulEndsAPath", LIST(R"({"testPlugins": ["libLone.so\u0000|libAlpha.so"]})"), nullptr,
     "^(libLone.so)$"},
    {"NulStartsAPath", LIST(R"({"testPlugins": ["\u0000libAlpha.so", "libLone.so"]})"), nullptr,
     "^(libLone.so)$"},
    {"RawNulInAString", LIST("{\"testPlugins\": [\"lib\0Alpha.so\"]}"),
     "Error parsing JSON at offset 21: Missing a closing quotation mark in string.", nullptr},
};

// A package whose list is read from TEST_PLUGIN_JSON_FPATH, reported when it does not open.
class ListFileFixture : public FaultTableFixture {
protected:
    // As members these guards last for the whole test. TEST_PLUGIN_JSON_FPATH is set in the test
    // bodies instead, where the path of the list is known.
    TestSupport::EnvGuard package_{"V9_CURRENT_PACKAGE", "pkg"};
    TestSupport::EnvGuard noMock_{"V9_MOCK"};
    TestSupport::EnvGuard noSwitch_{"CPP_PLUGIN_LOADING_FROM_DEPS"};
};

class FaultTableListFile : public ListFileFixture,
                           public ::testing::WithParamInterface<BadListFile> {};

// An unusable list does not block anything: both plugins load and the error is printed. A list
// that can be read admits just libLone.so, so the set of initialised plugins shows which of the
// two happened.
TEST_P(FaultTableListFile, AdmitsEverythingWhenUnreadableAndReadsTextsUpToANul) {
    const BadListFile& bad = GetParam();
    const std::string dir = makePluginDir("testPlugins", {"libAlpha.so", "libLone.so"});
    const std::string list = bad.content
                                 ? root_.write("list.json", std::string(bad.content, bad.size))
                                 : root_.mkdir("list.json");
    TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH", list);

    ::testing::internal::CaptureStderr();
    load("testPlugins");
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The parser is a static member of SorterLoader, so what the load left in it can be examined
    // after the load has returned.
    const Plugin::JsonPluginFileParser& parser = Plugin::Impl::SorterLoader::jsonPluginFileParser_;
    if (bad.parseError) {
        EXPECT_EQ(err, std::string(bad.parseError) + "\n");
        EXPECT_THAT(recorder_.messages(0, "parse"), ElementsAre(bad.parseError));
        EXPECT_FALSE(parser.parsed_);
        EXPECT_THAT(inits(), UnorderedElementsAre("init:alpha", "init:lone"));
    } else {
        EXPECT_EQ(err, "");
        EXPECT_TRUE(parser.parsed_);
        // Exactly one entry must remain. For NamesEqualUpToANul this shows that both keys were cut
        // to testPlugins and that the second did not replace or extend the first.
        EXPECT_THAT(parser.pluginMap_, ElementsAre(std::make_pair(std::string("testPlugins"),
                                                                  std::string(bad.pattern))));
        EXPECT_THAT(inits(), ElementsAre("init:lone"));
        EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"),
                    ElementsAre("Skipping plugin: " + dir +
                                "/libAlpha.so not present in /bld/deps/<pkg>/CppPlugin.json"));
    }
    // Holds for both branches: neither a bad list nor a plugin skipped because of the list raises
    // an event.
    EXPECT_THAT(recorder_.events, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(BadLists, FaultTableListFile, ::testing::ValuesIn(badListFiles),
                         [](const ::testing::TestParamInfo<BadListFile>& info) {
                             return std::string(info.param.name);
                         });

using FaultTableListFileAccess = ListFileFixture;

// The child's exit status when it cannot make the list unreadable to itself.
const int CannotDropPrivileges = 77;

// The child judges the load by hand and passes its verdict through the exit status, because
// assertions recorded in its copy of memory would not reach the parent.
TEST_F(FaultTableListFileAccess, AnUnreadableListIsReportedAndEveryFileIsAdmitted) {
    makePluginDir("testPlugins", {"libAlpha.so", "libLone.so"});
    const std::string list = root_.write("list.json", R"({"testPlugins": ["libLone.so"]})");
    ASSERT_EQ(::chmod(list.c_str(), 0), 0);
    // The plugins stay readable to the unprivileged child.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH", list);

    // Root reads every file, so the load runs in a child that has become "nobody".
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _Exit on each path. That skips destructors and exit handlers, so it
    // does not tear down fixture objects such as root_, whose directory the parent still uses.
    if (child == 0) {
        // The user id goes last: once the process has given up user 0 it may no longer change its
        // groups. A run that is not root skips the change, since mode 0 already shuts it out.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            std::_Exit(CannotDropPrivileges);
        // Checks the outcome rather than trusting the calls above, as a process with extra
        // capabilities can read a file of mode 0. access tests the real user id, which setresuid
        // changed along with the effective one.
        if (::access(list.c_str(), R_OK) == 0)
            std::_Exit(CannotDropPrivileges);
        const std::string expected = "Unable to open file: " + list;
        ::testing::internal::CaptureStderr();
        // An exception must not leave the child's branch, or it would unwind into the test runner
        // and a second process would go on running tests. The capture is ended first, so that the
        // report reaches the real standard error.
        try {
            load("testPlugins");
        } catch (const std::exception& e) {
            ::testing::internal::GetCapturedStderr();
            std::fprintf(stderr, "child: the load threw: %s\n", e.what());
            std::_Exit(1);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Sorted because a directory scan has no fixed order and the comparison below is element
        // by element.
        std::vector<std::string> loaded = inits();
        std::sort(loaded.begin(), loaded.end());
        const bool ok = err == expected + "\n" &&
                        recorder_.messages(0, "parse") == std::vector<std::string>{expected} &&
                        loaded == std::vector<std::string>{"init:alpha", "init:lone"} &&
                        recorder_.events.empty();
        // Standard error is unbuffered, so the report gets out even though _Exit does not flush
        // the streams.
        if (!ok)
            std::fprintf(stderr, "child: standard error \"%s\", %zu plugins initialised\n",
                         err.c_str(), loaded.size());
        std::_Exit(ok ? 0 : 1);
    }

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must come before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with status " << status;
    if (WEXITSTATUS(status) == CannotDropPrivileges)
        GTEST_SKIP() << "running as root without the right to become nobody (65534): no file "
                        "can be made unreadable to the loader";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's report is above";
}

using FaultTableDirectory = FaultTableFixture;

// Runs the same race for both kinds of load. Each resolves the directory with a stat, loses it at
// that moment, and then fails at its next step: the scan when no files are listed, the open of
// libLone.so when it is.
TEST_F(FaultTableDirectory, ARemovalBetweenResolutionAndScanFailsTheLoadAndTheHostGoesOn) {
    struct Case {
        const char* pluginDir;
        const char* pluginFiles;
    } cases[] = {{"wholeDir", ""}, {"listedDir", "libLone.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pluginDir);
        recorder_.clear();
        const std::string dir = makePluginDir(c.pluginDir, {"libLone.so"});
        // An empty file list has a NUL as its first character, which selects the directory
        // message. That one has no leading space, unlike the text from cannotOpen.
        const std::string expected =
            *c.pluginFiles ? cannotOpen(dir + "/libLone.so",
                                        "cannot open shared object file: No such file or directory")
                           : "Cannot open directory: " + dir + " No such file or directory";
        // Armed after the directory is made and just before the load, so the load's own stat is
        // the one that sets off the removal.
        removeAfterStat = dir;
        try {
            load(c.pluginDir, c.pluginFiles);
            ADD_FAILURE() << "no exception";
        } catch (const Plugin::Exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
        // The string is cleared when the removal fires. Were it still set, the expected failure
        // could not have come from the race.
        EXPECT_TRUE(removeAfterStat.empty()) << "the directory was never resolved";
        EXPECT_THAT(recorder_.eventArgs(),
                    ElementsAre("from directory " + std::string(c.pluginDir) + "|" + expected));
    }
    makePluginDir("again", {"libLone.so"});
    load("again");
    EXPECT_THAT(inits(), ElementsAre("init:lone"));
}

// Ten good plugins and 9990 junk entries, 1998 of each of the five kinds. The hidden ones give no
// event, which leaves 4 * 1998 = 7992 expected events.
TEST_F(FaultTableDirectory, TenThousandEntriesOfWhichAllButTenAreJunk) {
    const std::string dir = root_.mkdir("crowded");
    for (int i = 0; i < 10; ++i) {
        const std::string file = "libChain" + std::to_string(i) + ".so";
        TestSupport::copyFile(TestSupport::fixturePlugin(file), dir + "/" + file);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 9990; ++i) {
        char number[16];
        // Four digits are enough, as the largest value is 9989. For example 7 % 5 is 2, which
        // makes .hidden0007.so, and 13 % 5 is 3, which makes the directory sub0013.
        std::snprintf(number, sizeof number, "%04d", i);
        std::string name;
        const char* linkerText = nullptr;
        switch (i % 5) {
        case 0:
            name = std::string("junk") + number + ".so";
            root_.write("crowded/" + name, "");
            linkerText = "file too short";
            break;
        case 1:
            name = std::string("text") + number + ".so";
            root_.write("crowded/" + name, LinkerScript);
            linkerText = "invalid ELF header";
            break;
        case 2:
            // linkerText stays null, so no event is expected. The file is empty and would fail if
            // opened, so a missing event shows that it was passed over.
            name = std::string(".hidden") + number + ".so";
            root_.write("crowded/" + name, "");
            break;
        case 3:
            // The name has no .so ending and still gets an event: the scan hands subdirectories to
            // the linker too, which can open one but not read it.
            name = std::string("sub") + number;
            root_.mkdir("crowded/" + name);
            linkerText = "cannot read file data: Is a directory";
            break;
        default:
            // The digits are added at run time. Written in the same literal after \x01 they would
            // be taken as part of the hex escape.
            name = std::string("ctl\x01") + number + "\n.so";
            root_.write("crowded/" + name, "");
            linkerText = "file too short";
            break;
        }
        if (linkerText)
            expected.push_back(name + "|" + cannotOpen(dir + "/" + name, linkerText));
    }

    load("crowded");

    EXPECT_THAT(inits(), ElementsAre("init:chain0", "init:chain1", "init:chain2", "init:chain3",
                                     "init:chain4", "init:chain5", "init:chain6", "init:chain7",
                                     "init:chain8", "init:chain9"));
    std::vector<std::string> events = recorder_.eventArgs();
    std::sort(events.begin(), events.end());
    std::sort(expected.begin(), expected.end());
    // Must stop the test on a difference, because the three-iterator mismatch below reads as many
    // elements from the second range as the first one has.
    ASSERT_EQ(events.size(), expected.size()) << "one event per junk entry without a leading dot";
    // Reports the first differing pair instead of printing thousands of events. The message
    // dereferences both iterators, which is valid because it is evaluated only on failure, when
    // neither is at the end.
    const auto mismatch = std::mismatch(events.begin(), events.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == events.end())
        << "event " << *mismatch.first << "\nexpected " << *mismatch.second;
}

using FaultTableChangeTime = FaultTableFixture;

TEST_F(FaultTableChangeTime, AnEqualLimitAdmitsNonIntegralChangeTimesToTheLastBit) {
    // Distinct change times: each file is touched until its time differs from the last one.
    const int FileCount = 16;
    std::vector<std::string> files;
    std::vector<double> ctimes;
    int nonIntegral = 0;
    for (int i = 0; i < FileCount; ++i) {
        const std::string file = root_.write("p/f" + std::to_string(i) + ".so", "");
        // chmod updates the change time even when the mode stays the same. The clock behind it
        // advances in ticks, so several calls may be needed; the bound ends the loop where the
        // time does not move. The first file has nothing to differ from.
        for (int spins = 0;
             !ctimes.empty() && TestSupport::ctimeOf(file) == ctimes.back() && spins < 1000000;
             ++spins)
            ::chmod(file.c_str(), 0644);
        files.push_back(file);
        ctimes.push_back(TestSupport::ctimeOf(file));
        nonIntegral += ctimes.back() != std::floor(ctimes.back());
    }
    if (nonIntegral == 0)
        GTEST_SKIP() << "this file system keeps change times in whole seconds";

    struct Case {
        const char* limit;
        double direction; // the limit is the next double in this direction, or the time itself
        bool admitted;
    } cases[] = {{"the change time itself", 0.0, true},
                 {"one step below", -INFINITY, false},
                 {"one step above", INFINITY, true}};
    const std::string dir = root_ / "p";
    for (int i = 0; i < FileCount; ++i) {
        for (const Case& c : cases) {
            // nextafter gives the neighbouring double. For a time near 1.7e9 seconds that is a
            // step of 2^-22, about 0.24 microseconds, so a comparison in lower precision would
            // admit or refuse the wrong cases.
            const double limit =
                c.direction == 0.0 ? ctimes[i] : std::nextafter(ctimes[i], c.direction);
            SCOPED_TRACE(std::string(c.limit) + " of " + files[i] + ": " +
                         TestSupport::exactText(limit));
            // The limit reaches the loader as text, so the case holds only if that text converts
            // back to the very same double.
            TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", TestSupport::exactText(limit));
            recorder_.clear();
            bool opened = false;
            try {
                // Called directly rather than through load, so one file is judged at a time and
                // the exception arrives here. It doubles as the signal that the limit let the file
                // through to the open.
                loader().createGraphNodeForLibrary(dir, "f" + std::to_string(i) + ".so");
            } catch (const Plugin::Exception& e) {
                // Admitted: the empty file fails only at the open.
                EXPECT_EQ(e.what(), cannotOpen(files[i], "file too short"));
                opened = true;
            }
            EXPECT_EQ(opened, c.admitted);
            const std::string detail = files[i] + " fileCtime: " + TestSupport::fixed12(ctimes[i]) +
                                       " ctimeLimit: " + TestSupport::fixed12(limit);
            // The level 3 message is expected for admitted and refused files alike; the level 1
            // message below comes only with a refusal.
            EXPECT_THAT(recorder_.messages(3, "createGraphNodeForLibrary"),
                        ElementsAre("Plugin: " + detail));
            if (!c.admitted) {
                EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"),
                            ElementsAre("Skipping plugin: " + detail));
            }
        }
    }
}

TEST_F(FaultTableChangeTime, ChangeTimesAfter2038AndInodesBeyond32BitsReachTheLimit) {
    const std::string dir = root_.mkdir("p");
    const std::string path =
        TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), dir + "/" + FutureFile);
    // The file's time is 4102444800.5, so a limit a quarter second lower refuses it and an equal
    // one admits it. The refusal has to run first, because the library stays loaded once it has
    // been admitted.
    struct Case {
        const char* limit;
        bool admitted;
    } cases[] = {{"4102444800.25", false}, {"4102444800.5", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        TestSupport::EnvGuard env("FWK_PLUGIN_CTIME_LIMIT", c.limit);
        recorder_.clear();
        loader().createGraphNodeForLibrary(dir, FutureFile);
        const std::string detail = path + " fileCtime: 4102444800.500000000000 ctimeLimit: " +
                                   TestSupport::fixed12(std::strtod(c.limit, nullptr));
        EXPECT_THAT(recorder_.messages(3, "createGraphNodeForLibrary"),
                    ElementsAre("Plugin: " + detail));
        // RTLD_NOLOAD returns a handle only for a library that is already loaded, so this tells
        // whether the call above opened the file without opening it itself.
        EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr, c.admitted);
        if (!c.admitted) {
            EXPECT_THAT(recorder_.messages(1, "createGraphNodeForLibrary"),
                        ElementsAre("Skipping plugin: " + detail));
        }
    }
    // The file was copied from libLone.so under another name, and the plugin is still recorded as
    // lone: the key comes from its registration, not from the file name.
    EXPECT_EQ(loader().pluginInfos_.count("lone"), 1u);
}

} // namespace
