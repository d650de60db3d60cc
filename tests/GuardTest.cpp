// Guarded loading through real fixture libraries: the verdicts of guardLibraries with the cache
// cold and warm, damaged caches, hosts sharing one cache, forgetting, and loads in both modes.
#include "Recorder.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "guard/Guard.h"
#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks the guard at three levels: guardLibraries called directly, the loader called in this
// process, and the plugin-host program run as a child with its output captured. Environment
// variables held by EnvGuard choose the cache file, the scanner and the time limit. A first call
// with new files is cold and fills the cache; a second one is warm. To show that a verdict needed
// no scan, a case points the scanner variable at a path that does not exist, since a file needing
// a scan is then blamed with another reason.
extern char** environ;

namespace {

using Plugin::Impl::GuardVerdict;
using TestSupport::EnvGuard;
using TestSupport::TempDir;

const char* const CrashReason =
    "opening it in a scan process ended with signal 11 (Segmentation fault)";
const char* const ExitReason = "opening it in a scan process ended with exit status 3";
const char* const TimeoutReason = "opening it in a scan process did not finish within 0.5 s";
const char* const KillReason = "opening it in a scan process ended with signal 9 (Killed)";
const char* const CloserReason =
    "opening it in a scan process closed descriptors it does not own (the scan channel)";
const char* const TruncatedPrefix = "truncated: segment ";
/// Where a truncated copy of a fixture ends: inside its loadable segments, past its headers.
const std::size_t TruncatedSize = 9000;

/// One bad file: a fixture that ends the scan, or (empty fixture) a truncated copy of a sound
/// one, with the reason it is blamed with and whether the blame is remembered: a timeout and
/// SIGKILL tell nothing certain about the file.
struct BadFile {
    // Never null: the code tests its first character, and an empty string selects the truncated
    // copy.
    const char* fixture;
    // Null for the truncated copy alone, whose reason holds numbers that vary; expectReason then
    // checks its beginning and end.
    const char* reason;
    bool remembered;
};

const BadFile BadFiles[] = {
    {"libGuardCrash.so", CrashReason, true},    {"libGuardExit.so", ExitReason, true},
    {"libGuardSleep.so", TimeoutReason, false}, {"", nullptr, true},
    {"libGuardKill.so", KillReason, false},     {"libGuardCloser.so", CloserReason, true},
};

std::string describe(const BadFile& bad) {
    return *bad.fixture ? bad.fixture : "a truncated copy";
}

std::string truncatedReasonSuffix() {
    return ", the file has " + std::to_string(TruncatedSize) + " bytes";
}

// The size is compared first because the subtraction would wrap for a text shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// Checks `reason` against what `bad` must be blamed with.
void expectReason(const BadFile& bad, const std::string& reason) {
    if (bad.reason) {
        EXPECT_EQ(reason, bad.reason);
    } else {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means "begins with". The same idiom is used throughout these tests.
        EXPECT_EQ(reason.rfind(TruncatedPrefix, 0), 0u) << reason;
        EXPECT_TRUE(endsWith(reason, truncatedReasonSuffix())) << reason;
    }
}

using HostRun = TestSupport::ToolRun;
using TestSupport::finishProgram;
using TestSupport::startProgram;

// The program's own path goes first, where an argument vector expects it.
std::vector<std::string> hostArgs(const std::vector<std::string>& args) {
    std::vector<std::string> all{PLUGIN_HOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

/// Runs plugin-host with `args` to its end, its output into files beside `capture`.
HostRun runHost(const std::vector<std::string>& args, const std::string& capture) {
    // Starting and finishing are separate steps so that a case can also start several hosts before
    // waiting for one of them; each run that overlaps another needs a `capture` of its own.
    return finishProgram(startProgram(hostArgs(args), capture), capture);
}

// Names that begin with a dot are left out, and the rest are sorted because readdir promises no
// order. A directory that does not exist gives an empty list, the same as an empty one.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(stream))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        ::closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The guard switch belongs to the whole process, so it is set before each case and cleared after
// it. Cases that run plugin-host pass --guard instead, as the child does not share this switch.
class GuardTest : public ::testing::Test {
protected:
    void SetUp() override { Plugin::Impl::setGuardEnabled(true); }
    void TearDown() override { Plugin::Impl::setGuardEnabled(false); }

    /// Copies fixture `fixture` into plugin directory `dir` (below the root) as `name`.
    std::string place(const std::string& dir, const std::string& fixture, const std::string& name) {
        // A copy is a file of its own, so the dynamic linker loads it as a separate library,
        // unlike the links made below.
        return TestSupport::copyFile(TestSupport::fixturePlugin(fixture), root_ / dir + "/" + name);
    }
    /// Links fixture `fixture` into `dir`: every link is the same file, which the dynamic linker
    /// opens once, so that cases sharing one process see its plugins register once.
    std::string link(const std::string& dir, const std::string& fixture) {
        // symlink does not create parent directories.
        root_.mkdir(dir);
        const std::string path = root_ / dir + "/" + fixture;
        EXPECT_EQ(::symlink(TestSupport::fixturePlugin(fixture).c_str(), path.c_str()), 0);
        return path;
    }
    /// Places `bad` in `dir` as `name`: the fixture, or a truncated copy of a sound one.
    std::string placeBad(const std::string& dir, const BadFile& bad, const std::string& name) {
        if (*bad.fixture)
            return place(dir, bad.fixture, name);
        // The cut only damages the copy if libGamma.so is longer than TruncatedSize; substr would
        // otherwise return the whole sound library.
        const std::string sound = TestSupport::readFile(TestSupport::fixturePlugin("libGamma.so"));
        return root_.write(dir + "/" + name, sound.substr(0, TruncatedSize));
    }
    std::string cacheFile() const { return root_ / "cache/guard.cache"; }
    /// A guarded plugin-host run over p's libA.so and libB.so ends with `blamed` failing as a
    /// library that crashes, not with a signal.
    void expectTheHostBlames(const std::string& blamed) {
        // The files are given as a list, so a blamed one fails the whole run: status 1 from a host
        // that ended by itself. Had the host opened the file and crashed with it, `run.signal`
        // would not be 0.
        const HostRun run = runHost({"--guard", "--key", "test", "--search-path", root_.path(),
                                     "--files", "libA.so libB.so", "p"},
                                    root_ / "run");
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        // `blamed` has to be the full path, because that is what precedes the reason in the host's
        // message.
        EXPECT_NE(run.err.find(blamed + ": " + CrashReason), std::string::npos) << run.err;
    }

    // Declared first, since `cache_` is built from its path; it is also destroyed last, after the
    // variables that point into it.
    TempDir root_{"guard"};
    EnvGuard cache_{Plugin::Impl::GuardCacheEnvVar, root_ / "cache/guard.cache"};
    // Kept short so that the sleeping fixture costs little. Cases with slow but sound files set a
    // longer limit of their own.
    EnvGuard timeout_{Plugin::Impl::GuardTimeoutEnvVar, "0.5"};
    // Without a value the variable is left unset, so the guard uses the scanner it finds by
    // itself.
    EnvGuard scanner_{Plugin::Impl::ScannerEnvVar};
    EnvGuard rateLimit_{"VORN_LOG_RATE_LIMIT_SECONDS", "0"};
    EnvGuard trace_{"VORN_TRACE"};
};

/// A scanner that does not exist: a call that needs one blames every file it cannot vouch for.
std::string noScanner(const TempDir& root) {
    return root / "no-such-scanner";
}

TEST_F(GuardTest, BlamesTheBadFileBesideSoundOnesColdThenVouchesFromTheCache) {
    int index = 0;
    for (const BadFile& bad : BadFiles) {
        SCOPED_TRACE(describe(bad));
        // Every case shares one cache file, but a directory of its own gives it paths the cache
        // has not seen, so its first call is cold.
        const std::string dir = "case" + std::to_string(index++);
        const std::vector<std::string> paths = {place(dir, "libAlpha.so", "libAlpha.so"),
                                                placeBad(dir, bad, "libBad.so"),
                                                place(dir, "libBeta.so", "libBeta.so")};
        // The bad file sits between two sound ones, which shows both that the proof before the
        // fault is kept and that the scan goes on after it.
        const std::vector<GuardVerdict> cold = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(cold.size(), 3u);
        EXPECT_FALSE(cold[0].blamed);
        EXPECT_TRUE(cold[1].blamed);
        expectReason(bad, cold[1].reason);
        EXPECT_FALSE(cold[2].blamed);
        for (const GuardVerdict& verdict : cold)
            EXPECT_FALSE(verdict.fromCache);

        // Warm: no scan process may be needed, so one that cannot start changes nothing but
        // for a blame that was not remembered.
        EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
        const std::vector<GuardVerdict> warm = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(warm.size(), 3u);
        for (std::size_t i = 0; i < warm.size(); ++i) {
            // False only for the bad file, and only if its blame is not kept. With
            // libGuardSleep.so, warm[0] and warm[2] come from the cache while warm[1] needs a scan
            // that cannot start.
            const bool remembered = i != 1 || bad.remembered;
            // Holds for the blame that was not kept as well: a file that cannot be scanned is
            // blamed too, just with another reason.
            EXPECT_TRUE(warm[i].blamed == cold[i].blamed) << i;
            if (remembered)
                EXPECT_EQ(warm[i].reason, cold[i].reason) << i;
            else
                EXPECT_EQ(warm[i].reason.rfind("it could not be scanned: cannot start ", 0), 0u)
                    << warm[i].reason;
            EXPECT_EQ(warm[i].fromCache, remembered) << i;
        }
    }
}

TEST_F(GuardTest, EachBadFileCostsOneScanProcessAndTheFilesAfterItAreStillProven) {
    // Five bad files among eight, with libGamma.so behind four of them. libC2.so repeats the
    // content of libC.so under another name and must get its own blame.
    const std::vector<std::string> paths = {
        place("p", "libAlpha.so", "libAlpha.so"),  place("p", "libGuardCrash.so", "libC.so"),
        place("p", "libBeta.so", "libBeta.so"),    place("p", "libGuardExit.so", "libE.so"),
        place("p", "libGuardSleep.so", "libS.so"), placeBad("p", BadFiles[3], "libT.so"),
        place("p", "libGamma.so", "libGamma.so"),  place("p", "libGuardCrash.so", "libC2.so"),
    };
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    ASSERT_EQ(verdicts.size(), paths.size());
    // Matched to `paths` by index, as verdicts come back in the order of the files asked about.
    const bool blamed[] = {false, true, false, true, true, true, false, true};
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(verdicts[i].blamed, blamed[i]) << paths[i];
    EXPECT_EQ(verdicts[1].reason, CrashReason);
    EXPECT_EQ(verdicts[3].reason, ExitReason);
    EXPECT_EQ(verdicts[4].reason, TimeoutReason);
    // The truncated copy's reason holds a segment number, so it cannot be compared whole like its
    // neighbours.
    expectReason(BadFiles[3], verdicts[5].reason);
    EXPECT_EQ(verdicts[7].reason, CrashReason);
}

TEST_F(GuardTest, AFreshScannerReopensTheProvenFilesSoTheNextOnesSeeTheirSymbols) {
    // The consumer opens only after the provider; a scanner started after the crash that did
    // not reopen the provider would see the consumer refused by the dynamic linker.
    const std::vector<std::string> paths = {place("p", "libGuardProvider.so", "libA.so"),
                                            place("p", "libGuardCrash.so", "libB.so"),
                                            place("p", "libGuardConsumer.so", "libC.so")};
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    EXPECT_FALSE(verdicts[0].blamed);
    EXPECT_TRUE(verdicts[1].blamed);
    EXPECT_FALSE(verdicts[2].blamed);
    const std::string cache = TestSupport::readFile(cacheFile());
    // "Not blamed" is too weak here, because a file the dynamic linker refuses is not blamed
    // either; only the cache line tells proven from refused. The tabs on both sides make the path
    // match as a whole field.
    EXPECT_NE(cache.find("\tproven\t" + paths[2] + "\t"), std::string::npos) << cache;
    // Alone, the consumer is refused: the check above would catch a scanner without context.
    EnvGuard other(Plugin::Impl::GuardCacheEnvVar, root_ / "other.cache");
    // The second, empty cache keeps the proven verdict from above from answering for the consumer.
    Plugin::Impl::guardLibraries({paths[2]});
    const std::string alone = TestSupport::readFile(root_ / "other.cache");
    EXPECT_NE(alone.find("\trefused\t" + paths[2] + "\t"), std::string::npos) << alone;
}

// An empty or unreadable number becomes 0. To kill, 0 means the caller's own process group, so
// processGone would wait its full time and return false.
pid_t pidIn(const std::string& file) {
    return static_cast<pid_t>(std::atoi(TestSupport::readFile(file).c_str()));
}

TEST_F(GuardTest, OnlyFaultsAFileCausesItselfAreRememberedAndTheOthersAreTriedOnceMore) {
    // A scanner that counts its starts, so that the retries show.
    const std::string starts = root_ / "starts";
    // Each start appends one line feed. The exec replaces the shell with the real scanner under
    // the same pid, so a signal that ends the scan reaches the host as a signal and not as a
    // shell's exit status.
    const std::string wrapper = root_.write(
        "scan.sh", "#!/bin/sh\necho >> '" + starts + "'\nexec '" PLUGIN_SCAN_PATH "' \"$@\"\n");
    // The script was written as plain text and cannot be started without the execute bit.
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    EnvGuard counting(Plugin::Impl::ScannerEnvVar, wrapper);
    struct Case {
        const BadFile& bad;
        std::size_t scans; ///< the first, the retry or the check of the files before, the rest
    };
    // A blame that is kept takes two scans and one that is not takes three. The truncated copy is
    // left out: its `reason` is null, which the comparison below could not take, and its blame
    // does not come from opening it.
    const Case cases[] = {{BadFiles[0], 2}, {BadFiles[1], 2}, {BadFiles[2], 3}, {BadFiles[4], 3}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.bad));
        const std::string dir = "retry" + std::to_string(index++);
        // The wrapper only appends, so the count has to start from nothing in each case.
        std::remove(starts.c_str());
        const std::vector<std::string> paths = {place(dir, "libAlpha.so", "libAlpha.so"),
                                                placeBad(dir, c.bad, "libBad.so"),
                                                place(dir, "libBeta.so", "libBeta.so")};
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
        EXPECT_FALSE(verdicts[0].blamed);
        EXPECT_TRUE(verdicts[1].blamed);
        EXPECT_EQ(verdicts[1].reason, c.bad.reason);
        EXPECT_FALSE(verdicts[2].blamed);
        // Three starts leave "\n\n\n", the string built here for `scans` of 3.
        EXPECT_EQ(TestSupport::readFile(starts), std::string(c.scans, '\n'));
        const std::string cache = TestSupport::readFile(cacheFile());
        // Searched between tabs, so only a line for this very path counts; each case has its own
        // directory, so earlier cases cannot match.
        EXPECT_EQ(cache.find("\t" + paths[1] + "\t") != std::string::npos, c.bad.remembered)
            << cache;
    }
}

TEST_F(GuardTest, AHostThatIgnoresItsChildrensEndsStillProvesSoundFiles) {
    // Its children are reaped by the kernel, so how a scan process ended cannot be asked.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // The disposition applies to the whole process. The old one is kept to be put back at the end,
    // because later cases read the exit status of their own children.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    // Fresh copies each round, so that each is scanned: the scan process's own end races the
    // host's settling of its last answers.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string dir = "p" + std::to_string(round);
        const std::vector<std::string> paths = {place(dir, "libAlpha.so", "libAlpha.so"),
                                                place(dir, "libBeta.so", "libBeta.so"),
                                                place(dir, "libGamma.so", "libGamma.so")};
        const std::vector<GuardVerdict> cold = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(cold.size(), paths.size());
        for (std::size_t i = 0; i < cold.size(); ++i)
            EXPECT_FALSE(cold[i].blamed) << i << ": " << cold[i].reason;
    }
    ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST_F(GuardTest, AScannerThatCannotAnswerOrWillNotStopBoundsTheExchange) {
    struct Case {
        const char* mode;
        std::string reason; ///< empty: proven
        bool remembered;
    };
    const Case cases[] = {
        {"silent",
         std::string("it could not be scanned: the scan process ") + FAKE_SCANNER_PATH +
             " did not answer within 0.5 s",
         false},
        {"stream", "opening it in a scan process garbled the scan's answers", true},
        {"linger", "", true},
    };
    EnvGuard fake(Plugin::Impl::ScannerEnvVar, FAKE_SCANNER_PATH);
    EnvGuard pidFile("FAKE_SCANNER_PIDFILE", root_ / "fake.pid");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EnvGuard mode("FAKE_SCANNER_MODE", c.mode);
        std::remove(cacheFile().c_str());
        const std::string path = place("fake" + std::to_string(index++), "libAlpha.so", "libA.so");
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries({path});
        EXPECT_EQ(verdicts[0].blamed, !c.reason.empty());
        EXPECT_EQ(verdicts[0].reason, c.reason);
        EXPECT_EQ(TestSupport::readFile(cacheFile()).find("\t" + path + "\t") != std::string::npos,
                  c.remembered);
        // No scan process outlives the call.
        EXPECT_TRUE(TestSupport::processGone(pidIn(root_ / "fake.pid")));
    }
}

TEST_F(GuardTest, AnswersWrittenByALibraryAreNotTakenForTheScans) {
    // The order matters: the forging library is opened first, so an answer it wrote could pass for
    // the verdict on libCrash.so if it were accepted, and that file must still be blamed.
    const std::vector<std::string> paths = {place("p", "libGuardForge.so", "libForge.so"),
                                            place("p", "libGuardCrash.so", "libCrash.so"),
                                            place("p", "libAlpha.so", "libAlpha.so")};
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    EXPECT_FALSE(verdicts[0].blamed) << verdicts[0].reason;
    EXPECT_TRUE(verdicts[1].blamed);
    EXPECT_EQ(verdicts[1].reason, CrashReason);
    EXPECT_FALSE(verdicts[2].blamed) << verdicts[2].reason;
}

TEST_F(GuardTest, ALateFaultIsBlamedOnTheFileThatCausedItNotOnTheFilesAfter) {
    // Raised from 0.5 s so that a slow open is not itself blamed as a timeout.
    EnvGuard timeout(Plugin::Impl::GuardTimeoutEnvVar, "5");
    // libLate.so opens without trouble and faults 150 ms later, when the scan may already be at
    // libSlow.so. The blame must still fall on index 1 and leave index 2 proven.
    const std::vector<std::string> paths = {
        place("p", "libAlpha.so", "libAlpha.so"), place("p", "libGuardLate.so", "libLate.so"),
        place("p", "libGuardSlow.so", "libSlow.so"), place("p", "libBeta.so", "libBeta.so")};
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    const bool blamed[] = {false, true, false, false};
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(verdicts[i].blamed, blamed[i]) << paths[i] << ": " << verdicts[i].reason;
    EXPECT_EQ(verdicts[1].reason, CrashReason);
    const std::string cache = TestSupport::readFile(cacheFile());
    // The cache is checked as well as the verdicts, because a blame kept for the wrong file would
    // be repeated by later calls.
    EXPECT_NE(cache.find("\tblamed\t" + paths[1] + "\t"), std::string::npos) << cache;
    EXPECT_NE(cache.find("\tproven\t" + paths[2] + "\t"), std::string::npos) << cache;
}

TEST_F(GuardTest, AChildLeftByACrashingLibraryDoesNotOutliveTheScan) {
    EnvGuard pidFile("GUARD_FIXTURE_PIDFILE", root_ / "child.pid");
    const std::vector<std::string> paths = {place("p", "libAlpha.so", "libAlpha.so"),
                                            place("p", "libGuardChild.so", "libChild.so"),
                                            place("p", "libBeta.so", "libBeta.so")};
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    EXPECT_FALSE(verdicts[0].blamed);
    EXPECT_EQ(verdicts[1].reason, CrashReason);
    EXPECT_FALSE(verdicts[2].blamed);
    const pid_t child = pidIn(root_ / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(TestSupport::processGone(child));
}

TEST_F(GuardTest, AFileThatFailsToOpenCleanlyIsLeftToTheHostsOwnOpen) {
    // Four ways not to be a usable library: a text file, a library with an undefined symbol, a
    // directory and a path where nothing exists. None brings the scan process down, so each gets
    // no blame and no reason, and the host's own open is left to report the error.
    const std::vector<std::string> paths = {root_.write("p/README.txt", "not a library\n"),
                                            place("p", "libUndefined.so", "libUndefined.so"),
                                            root_.mkdir("p/sub"), root_ / "p/libMissing.so"};
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries(paths)) {
            EXPECT_FALSE(verdict.blamed) << verdict.reason;
            EXPECT_EQ(verdict.reason, "");
        }
    }
}

/// The program headers of a library image, to damage them in place (little-endian, as the
/// fixtures are built).
class ProgramHeaders {
public:
    // Keeps a reference and edits the caller's string in place, so the string must outlive this
    // object and hold at least a whole ELF header. Byte 4 is the file class, where 2 means 64-bit;
    // it is read first because the place and width of the other header fields depend on it.
    explicit ProgramHeaders(std::string& image) : image_(image) {
        is64_ = image[4] == 2;
        offset_ = read(is64_ ? 32 : 28, is64_ ? 8 : 4);
        size_ = read(is64_ ? 54 : 42, 2);
        count_ = read(is64_ ? 56 : 44, 2);
    }
    std::size_t count() const { return count_; }
    // The type is the first four bytes of a program header in both classes.
    std::uint64_t type(std::size_t i) const { return read(at(i), 4); }
    // The offsets differ by more than the word size: the 64-bit layout puts the flags right after
    // the type, the 32-bit one near the end.
    std::uint64_t vaddr(std::size_t i) const { return read(at(i) + (is64_ ? 16 : 8), word()); }
    std::uint64_t filesz(std::size_t i) const { return read(at(i) + (is64_ ? 32 : 16), word()); }
    std::uint64_t memsz(std::size_t i) const { return read(at(i) + (is64_ ? 40 : 20), word()); }
    void setVaddr(std::size_t i, std::uint64_t v) { write(at(i) + (is64_ ? 16 : 8), word(), v); }
    void setMemsz(std::size_t i, std::uint64_t v) { write(at(i) + (is64_ ? 40 : 20), word(), v); }
    /// The indexes of the segments of `wanted` type.
    std::vector<std::size_t> of(std::uint64_t wanted) const {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < count_; ++i)
            if (type(i) == wanted)
                found.push_back(i);
        return found;
    }

private:
    // Width in bytes of an address or size field in this class.
    std::size_t word() const { return is64_ ? 8 : 4; }
    // With a table at 64 and entries of 56 bytes, entry 2 starts at 64 + 2 * 56 = 176.
    std::size_t at(std::size_t i) const { return offset_ + i * size_; }
    // The first byte is the lowest: 34 12 reads as 0x1234. The cast to unsigned char keeps a byte
    // of 0x80 or more from being sign-extended over the higher ones, and the widening comes before
    // the shift because `8 * b` can reach 56.
    std::uint64_t read(std::size_t at, std::size_t bytes) const {
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < bytes; ++b)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(image_[at + b]))
                     << (8 * b);
        return value;
    }
    // The mirror of read. Bits of `value` above the field's width are dropped without notice, so
    // new values must fit four bytes in a 32-bit library.
    void write(std::size_t at, std::size_t bytes, std::uint64_t value) {
        for (std::size_t b = 0; b < bytes; ++b)
            image_[at + b] = static_cast<char>((value >> (8 * b)) & 0xff);
    }

    std::string& image_;
    bool is64_;
    std::size_t offset_, size_, count_;
};

TEST_F(GuardTest, HeadersThatCannotBeMappedSafelyAreBlamedWithoutOpeningTheFile) {
    const std::string sound = TestSupport::readFile(TestSupport::fixturePlugin("libGamma.so"));
    struct Damage {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // damages the headers and says how the reason must begin.
        std::string (*apply)(ProgramHeaders&); ///< returns the reason's expected beginning
    };
    const Damage damages[] = {
        {"a loadable segment past the end of the image",
         [](ProgramHeaders& h) {
             // For a first segment of less than 4 GiB the shift is 20, so its memory size becomes
             // 0x100000000000 >> 20 = 0x1000000, or 16 MiB, which still fits a 32-bit field.
             const std::size_t first = h.of(1).front();
             h.setMemsz(first, 0x100000000000ull >> (h.memsz(first) > 0xffffffffu ? 0 : 20));
             return "segment " + std::to_string(first) + " ends at address ";
         }},
        {"more file bytes than memory",
         [](ProgramHeaders& h) {
             // ELF lets a segment take more memory than file bytes, never fewer. One byte less is
             // the smallest breach: 0x500 file bytes would get 0x4ff bytes of memory.
             const std::size_t first = h.of(1).front();
             h.setMemsz(first, h.filesz(first) - 1);
             return "segment " + std::to_string(first) + " takes ";
         }},
        {"loadable segments out of order",
         [](ProgramHeaders& h) {
             // Loadable segments must ascend by address, and giving the third the address of the
             // first breaks that. The fixture needs at least three of them for the index to be
             // valid.
             const std::size_t third = h.of(1)[2];
             h.setVaddr(third, h.vaddr(h.of(1)[0]));
             return "segment " + std::to_string(third) + " lies below segment ";
         }},
        {"the dynamic section outside the image",
         [](ProgramHeaders& h) {
             // Moves only the dynamic segment's address, by 256 MiB; the loadable segments that
             // should contain it stay where they are.
             const std::size_t dynamic = h.of(2).front();
             h.setVaddr(dynamic, h.vaddr(dynamic) + 0x10000000);
             return "segment " + std::to_string(dynamic) + " (type 0x2) lies outside ";
         }},
    };
    // With no scanner to start, these blames can only come from reading the headers. A guard that
    // tried to scan would give a reason beginning "it could not be scanned", which fails the check
    // below.
    EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
    int index = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // A fresh copy for each damage, so that they do not add up. The headers object edits this
        // string, which is why the damage is applied before the file is written.
        std::string image = sound;
        ProgramHeaders headers(image);
        const std::string expected = damage.apply(headers);
        const std::string path =
            root_.write("p/libDamaged" + std::to_string(index++) + ".so", image);
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries({path});
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_TRUE(verdicts[0].blamed);
        EXPECT_EQ(verdicts[0].reason.rfind(expected, 0), 0u) << verdicts[0].reason;
    }
}

TEST_F(GuardTest, WithoutAnyScanProcessNothingUnprovenIsVouchedForNorRemembered) {
    const std::vector<std::string> paths = {place("p", "libAlpha.so", "libAlpha.so")};
    {
        // Lives only for this block, so the call after it has the real scanner again.
        EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_TRUE(verdicts[0].blamed);
        EXPECT_EQ(verdicts[0].reason, "it could not be scanned: cannot start " + noScanner(root_) +
                                          ": No such file or directory");
    }
    // The same file now gets a real scan and is proven, not from the cache: neither the blame
    // above nor a proof was saved.
    const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
    EXPECT_FALSE(verdicts[0].blamed);
    EXPECT_FALSE(verdicts[0].fromCache);
}

TEST_F(GuardTest, ADamagedOrUnreadableCacheIsIgnoredAndRebuilt) {
    const std::vector<std::string> paths = {place("p", "libAlpha.so", "libAlpha.so"),
                                            place("p", "libGuardCrash.so", "libCrash.so")};
    Plugin::Impl::guardLibraries(paths);
    const std::string sound = TestSupport::readFile(cacheFile());
    // Without such a line the search below would find nothing and the replace would throw.
    ASSERT_NE(sound.find("\tblamed\t"), std::string::npos);

    std::string forged = sound;
    // Both words are eight characters with their tabs, so the forged cache keeps its length and
    // layout and only a check of its content can tell.
    forged.replace(forged.find("\tblamed\t"), 8, "\tproven\t");
    std::string flipped = sound;
    flipped[sound.size() / 2] ^= 0x01;
    struct Damage {
        const char* name;
        std::string content;
    };
    // The last entry repeats the lines after the header. Each of them is well formed, so parsing
    // line by line would not be enough to reject it.
    const Damage damages[] = {
        {"empty", ""},
        {"text", "hello\n"},
        {"header only", sound.substr(0, sound.find('\n') + 1)},
        {"torn in the middle", sound.substr(0, sound.size() / 2)},
        {"without its last line feed", sound.substr(0, sound.size() - 1)},
        {"a verdict forged", forged},
        {"one bit changed", flipped},
        {"a line added", sound + sound.substr(sound.find('\n') + 1)},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        root_.write("cache/guard.cache", damage.content);
        const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
        ASSERT_EQ(verdicts.size(), 2u);
        EXPECT_FALSE(verdicts[0].blamed);
        EXPECT_TRUE(verdicts[1].blamed);
        EXPECT_EQ(verdicts[1].reason, CrashReason);
        // The cache is dropped as a whole: in the forged copy alpha's line is untouched, yet alpha
        // is scanned again.
        EXPECT_FALSE(verdicts[0].fromCache);
        EXPECT_FALSE(verdicts[1].fromCache);
        // Rebuilt: the next call needs no scan.
        EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
        for (const GuardVerdict& verdict : Plugin::Impl::guardLibraries(paths))
            EXPECT_TRUE(verdict.fromCache);
    }

    // A cache that can be neither read nor written never fails the guard.
    const char* const unusable[] = {"cachedir", "plainfile/guard.cache"};
    // The first path is itself a directory and the second lies below a plain file, so neither can
    // be opened or created as a cache.
    root_.mkdir("cachedir");
    root_.write("plainfile", "x");
    for (const char* path : unusable) {
        SCOPED_TRACE(path);
        EnvGuard cache(Plugin::Impl::GuardCacheEnvVar, root_ / path);
        // The second run shows that nothing was saved by the first: the crash is found again by a
        // scan.
        for (int run = 0; run < 2; ++run) {
            const std::vector<GuardVerdict> verdicts = Plugin::Impl::guardLibraries(paths);
            EXPECT_FALSE(verdicts[0].blamed);
            EXPECT_EQ(verdicts[1].reason, CrashReason);
            EXPECT_FALSE(verdicts[1].fromCache);
        }
    }
}

TEST_F(GuardTest, ACachedVerdictLastsUntilTheFileChanges) {
    const std::string file = place("p", "libAlpha.so", "libAlpha.so");
    Plugin::Impl::guardLibraries({file});
    EXPECT_TRUE(Plugin::Impl::guardLibraries({file})[0].fromCache);
    // The same name, now a library that crashes: its identity changed, so it is scanned again.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // The old file was removed first, so this is a new file at the old path and not the old one
    // overwritten.
    place("p", "libGuardCrash.so", "libAlpha.so");
    const GuardVerdict changed = Plugin::Impl::guardLibraries({file})[0];
    EXPECT_FALSE(changed.fromCache);
    EXPECT_TRUE(changed.blamed);
    EXPECT_EQ(changed.reason, CrashReason);
    // The stale verdict of the old file is gone from the cache.
    const std::string content = TestSupport::readFile(cacheFile());
    // This cache has held only this one path, so a proven line could only be the stale one.
    EXPECT_EQ(content.find("\tproven\t"), std::string::npos) << content;
}

TEST_F(GuardTest, HostsStartingAtOnceOnOneCacheLeaveItWholeAndComplete) {
    place("p", "libAlpha.so", "libAlpha.so");
    place("p", "libBeta.so", "libBeta.so");
    place("p", "libGuardCrash.so", "libCrash.so");
    placeBad("p", BadFiles[3], "libTrunc.so");
    // The first loop starts all six before the second waits for one, so that their reads and
    // writes of the cache overlap.
    const int Hosts = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < Hosts; ++i)
        pids.push_back(startProgram(
            hostArgs({"--guard", "--key", "test", "--search-path", root_.path(), "--order", "p"}),
            root_ / ("host" + std::to_string(i))));
    for (int i = 0; i < Hosts; ++i) {
        SCOPED_TRACE(i);
        const HostRun run = finishProgram(pids[i], root_ / ("host" + std::to_string(i)));
        // A directory load goes on past blamed files, so the status is 0 although two of the four
        // failed.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "alpha (core)\nbeta (core)\n");
        EXPECT_NE(run.err.find(
                      "Unable to load plugin libCrash.so,  Cannot open library: " + root_.path() +
                      "/p/libCrash.so " + root_.path() + "/p/libCrash.so: " + CrashReason + "\n"),
                  std::string::npos)
            << run.err;
    }
    // No host may leave a temporary beside the cache.
    EXPECT_EQ(entriesOf(root_ / "cache"), std::vector<std::string>{"guard.cache"});
    EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
    // With no scanner to start, one file lost from the cache would come back blamed and not from
    // the cache.
    const std::vector<GuardVerdict> verdicts =
        Plugin::Impl::guardLibraries({root_ / "p/libAlpha.so", root_ / "p/libBeta.so",
                                      root_ / "p/libCrash.so", root_ / "p/libTrunc.so"});
    for (const GuardVerdict& verdict : verdicts)
        EXPECT_TRUE(verdict.fromCache);
    EXPECT_EQ(verdicts[2].reason, CrashReason);
}

TEST_F(GuardTest, ForgettingEmptiesTheCache) {
    const std::vector<std::string> paths = {place("p", "libAlpha.so", "libAlpha.so")};
    Plugin::Impl::guardLibraries(paths);
    std::string error;
    EXPECT_TRUE(Plugin::Impl::forgetGuardCache(error));
    EXPECT_EQ(error, "");
    // This scan also writes the cache anew, which gives the plugin-host run below something to
    // forget.
    EXPECT_FALSE(Plugin::Impl::guardLibraries(paths)[0].fromCache);
    // Nothing to forget is no failure, and plugin-host --guard-forget alone does only that.
    const HostRun run = runHost({"--guard-forget"}, root_ / "forget");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // By now the cache is gone, so the call that follows has nothing to remove and must still
    // succeed.
    EXPECT_TRUE(entriesOf(root_ / "cache").empty());
    EXPECT_TRUE(Plugin::Impl::forgetGuardCache(error));
}

TEST_F(GuardTest, TheCacheDefaultsToTheUsersCacheDirectoryAndIsNoneWithoutOne) {
    // The fixture's own setting names the cache directly and would hide the defaults tested here.
    EnvGuard unset(Plugin::Impl::GuardCacheEnvVar);
    struct Case {
        const char* xdg;  ///< null: unset
        const char* home; ///< null: unset
        std::string expected;
    };
    // A relative or empty XDG_CACHE_HOME counts as unset and HOME takes over. With neither, the
    // empty path stands for having no cache.
    const Case cases[] = {
        {"/x/cache", "/h", "/x/cache/pluginloader/guard.cache"},
        {nullptr, "/h", "/h/.cache/pluginloader/guard.cache"},
        {"relative", "/h", "/h/.cache/pluginloader/guard.cache"},
        {nullptr, nullptr, ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // These two clear both variables first, so that a null entry below really means unset, and
        // put the old values back after each round.
        EnvGuard xdg("XDG_CACHE_HOME");
        EnvGuard home("HOME");
        if (c.xdg)
            ::setenv("XDG_CACHE_HOME", c.xdg, 1);
        if (c.home)
            ::setenv("HOME", c.home, 1);
        EXPECT_EQ(Plugin::Impl::guardCachePath(), c.expected);
    }
}

TEST_F(GuardTest, TheScannerIsFoundBesideTheLoaderLibrary) {
    // The fixture leaves the scanner variable unset, so this is the default; once set, the
    // variable's value is returned as given.
    EXPECT_EQ(Plugin::Impl::guardScannerPath(), PLUGIN_SCAN_PATH);
    EnvGuard chosen(Plugin::Impl::ScannerEnvVar, "/opt/elsewhere/plugin-scan");
    EXPECT_EQ(Plugin::Impl::guardScannerPath(), "/opt/elsewhere/plugin-scan");
}

/// Loads under key "test" through the front door, collecting the events.
struct Load {
    std::vector<std::string> events;
    std::string error; ///< the exception's text, or empty
};

// An empty `files` loads the whole directory, otherwise only the named files in their order. The
// recorder must exist before the load and be read before it goes. Only the loader's own exception
// is turned into text; another kind would escape and fail the case.
Load load(const std::string& root, const std::string& dir, const std::string& files) {
    Load result;
    TestSupport::Recorder recorder(0);
    try {
        Plugin::Impl::LoaderImpl::loadPlugins("test", dir, files, root, "");
    } catch (const Plugin::Exception& e) {
        result.error = e.what();
    }
    result.events = recorder.eventArgs();
    return result;
}

TEST_F(GuardTest, DirectoryModeFailsTheBlamedFileWithAnEventAndInitialisesTheRest) {
    int index = 0;
    for (const BadFile& bad : BadFiles) {
        const std::string dir = "dir" + std::to_string(index++);
        const std::string badPath = placeBad(dir, bad, "libBad.so");
        // Linked and not copied, because the plugins stay registered in this process from one
        // round to the next.
        link(dir, "libAlpha.so");
        link(dir, "libBeta.so");
        for (const bool warm : {false, true}) {
            SCOPED_TRACE(describe(bad) + (warm ? ", warm" : ", cold"));
            // The record of inits is shared by the whole process, so it is emptied before each
            // load.
            FixtureRecorder::records().clear();
            // The warm round must report the same as the cold one, even for a blame that was not
            // kept: that file is scanned again and fails the same way.
            const Load result = load(root_.path(), dir, "");
            EXPECT_EQ(result.error, "");
            ASSERT_EQ(result.events.size(), 1u);
            // The path appears twice, once from the loader's message and once as the start of the
            // guard's own text, which the reason follows.
            const std::string prefix =
                "libBad.so| Cannot open library: " + badPath + " " + badPath + ": ";
            ASSERT_EQ(result.events[0].rfind(prefix, 0), 0u) << result.events[0];
            expectReason(bad, result.events[0].substr(prefix.size()));
            EXPECT_EQ(FixtureRecorder::records(),
                      (std::vector<std::string>{"init:alpha", "init:beta"}));
        }
    }
}

TEST_F(GuardTest, ListModeEndsTheLoadWithTheBlamedFilesException) {
    int index = 0;
    for (const BadFile& bad : BadFiles) {
        const std::string dir = "list" + std::to_string(index++);
        const std::string badPath = placeBad(dir, bad, "libBad.so");
        link(dir, "libAlpha.so");
        link(dir, "libBeta.so");
        for (const bool warm : {false, true}) {
            SCOPED_TRACE(describe(bad) + (warm ? ", warm" : ", cold"));
            FixtureRecorder::records().clear();
            // The bad file stands between the sound ones, so a load that stopped at it or opened
            // files ahead of it would show.
            const Load result = load(root_.path(), dir, "libBeta.so libBad.so libAlpha.so");
            const std::string prefix = " Cannot open library: " + badPath + " " + badPath + ": ";
            ASSERT_EQ(result.error.rfind(prefix, 0), 0u) << result.error;
            expectReason(bad, result.error.substr(prefix.size()));
            ASSERT_EQ(result.events.size(), 1u);
            // The event carries the exception's text unchanged after its "from directory" part.
            EXPECT_EQ(result.events[0], "from directory " + dir + "|" + result.error);
            // Even the proven libraries of a failed list are not initialised.
            EXPECT_TRUE(FixtureRecorder::records().empty());
            // libBeta.so comes after the blamed file: it was never opened in the host.
            EXPECT_EQ(Plugin::Impl::SorterLoader::instance("test")->pluginInfos_.count("beta"), 0u);
        }
    }
}

/// Keeps each file decision a load reports, by path.
class Decisions : public Plugin::LoadObserver {
public:
    void fileDecided(const Plugin::FileDecision& decision) override {
        // A copy is stored, so it can be read after the load. A second decision for the same path
        // would replace the first.
        decisions[decision.path] = decision;
    }
    std::map<std::string, Plugin::FileDecision> decisions;
};

TEST_F(GuardTest, TheLoadReportsEachFilesVerdictAndWhetherTheCacheGaveIt) {
    const std::string bad = place("p", "libGuardCrash.so", "libCrash.so");
    const std::string alpha = link("p", "libAlpha.so");
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        Decisions observer;
        // The loader is given a bare pointer, so it is cleared again before `observer` goes out of
        // scope. load turns the loader's exception into text, so control still reaches that line.
        Plugin::setLoadObserver(&observer);
        load(root_.path(), "p", "");
        Plugin::setLoadObserver(nullptr);
        ASSERT_EQ(observer.decisions.count(bad), 1u);
        ASSERT_EQ(observer.decisions.count(alpha), 1u);
        const Plugin::FileDecision& blamed = observer.decisions[bad];
        EXPECT_EQ(blamed.outcome, Plugin::FileDecision::Outcome::Failed);
        EXPECT_EQ(blamed.reason, bad + ": " + CrashReason);
        EXPECT_EQ(blamed.guard, "blamed");
        // False in the first round, when the scan gave the verdict, and true in the second.
        EXPECT_EQ(blamed.guardFromCache, warm);
        const Plugin::FileDecision& proven = observer.decisions[alpha];
        EXPECT_EQ(proven.outcome, Plugin::FileDecision::Outcome::Opened);
        EXPECT_EQ(proven.guard, "proven");
        EXPECT_EQ(proven.guardFromCache, warm);
    }
    // Without the guard the report carries no verdict.
    Plugin::Impl::setGuardEnabled(false);
    // Without the guard the crashing library would be opened in this process and end the test
    // program, so it has to go before the next load.
    std::remove(bad.c_str());
    Decisions observer;
    Plugin::setLoadObserver(&observer);
    load(root_.path(), "p", "");
    Plugin::setLoadObserver(nullptr);
    EXPECT_EQ(observer.decisions[alpha].guard, "");
}

TEST_F(GuardTest, WithTheGuardOffNothingIsScannedAndNothingRemembered) {
    Plugin::Impl::setGuardEnabled(false);
    // Were a scan tried after all, it would fail and show up as a blame.
    EnvGuard missing(Plugin::Impl::ScannerEnvVar, noScanner(root_));
    // Fourteen bytes are less than an ELF header, hence the dynamic linker's "file too short"
    // below, which shows that the error comes from the host's own open.
    const std::string text = root_.write("p/README.txt", "not a library\n");
    place("p", "libAlpha.so", "libAlpha.so");
    FixtureRecorder::records().clear();
    const Load result = load(root_.path(), "p", "");
    EXPECT_EQ(result.error, "");
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_EQ(result.events[0],
              "README.txt| Cannot open library: " + text + " " + text + ": file too short");
    EXPECT_EQ(FixtureRecorder::records(), std::vector<std::string>{"init:alpha"});
    // The root holds the directory "p" and nothing else.
    EXPECT_TRUE(entriesOf(root_.path()).size() == 1u); // no cache directory
}

TEST_F(GuardTest, TheHostOpensEachProvenFileWhileTheScanGoesOn) {
    // The host registers alpha before the scan has given up on the file after it.
    place("p", "libAlpha.so", "libAlpha.so");
    place("p", "libGuardSleep.so", "libSleep.so");
    const std::string capture = root_ / "run";
    const HostRun run = runHost({"--guard", "--key", "test", "--search-path", root_.path(),
                                 "--files", "libAlpha.so libSleep.so", "--trace", "3", "p"},
                                capture);
    EXPECT_EQ(run.status, 1) << run.err;
    // Both lines are written to one error stream by the same host, so their positions in it give
    // the order in which they happened.
    const std::size_t registered = run.err.find("registerPlugin: ");
    const std::size_t blamed = run.err.find("Guard: blaming " + root_.path() + "/p/libSleep.so");
    ASSERT_NE(registered, std::string::npos) << run.err;
    ASSERT_NE(blamed, std::string::npos) << run.err;
    EXPECT_LT(registered, blamed) << run.err;
}

TEST_F(GuardTest, AFileThatLeavesATimerRunningIsNotOpenedByTheHostBeforeItsFaultShows) {
    // libA.so arms a timer that faults 150 ms after its open, well past the short settle
    // window: the host must wait for it longer, and so never open it.
    const std::string late = place("p", "libGuardLate.so", "libA.so");
    // A sound file follows, so the failure can only come from libA.so. Were the host to open
    // libA.so too early, the timer would fault in the host itself and end it with a signal.
    place("p", "libAlpha.so", "libB.so");
    expectTheHostBlames(late);
}

TEST_F(GuardTest, AFileThatLeavesAChildProcessRunningIsNotOpenedByTheHostBeforeItsFaultShows) {
    // libA.so starts a child that ends its opener 150 ms later, well past the short settle
    // window: the host must wait for it longer, and so never open it.
    const std::string late = place("p", "libGuardSignaller.so", "libA.so");
    place("p", "libAlpha.so", "libB.so");
    expectTheHostBlames(late);
}

TEST_F(GuardTest, AFileReplacedAfterItWasProvenIsScannedAgainBeforeTheHostOpensIt) {
    // libA.so, opened by the host, renames a crashing library over libB.so, which the scan has
    // already proven.
    place("p", "libGuardSwap.so", "libA.so");
    const std::string target = place("p", "libAlpha.so", "libB.so");
    // Kept outside "p", so the host meets it only after the swap, and under the same root, so that
    // the rename stays within one file system.
    const std::string crash = place("spare", "libGuardCrash.so", "libCrash.so");
    EnvGuard from("GUARD_FIXTURE_SWAP_FROM", crash);
    EnvGuard to("GUARD_FIXTURE_SWAP_TO", target);
    EnvGuard guard(Plugin::Impl::GuardEnvVar, "1");
    // The earlier proof belonged to the file that was replaced. Relying on it would let the host
    // open the crashing library and end with a signal.
    expectTheHostBlames(target);
}

TEST(GuardHost, HelpDocumentsTheGuardsOptionsAndVariables) {
    TempDir capture("guard-help");
    const HostRun run = runHost({"--help"}, capture / "help");
    EXPECT_EQ(run.status, 0);
    // The spaces around each text make it match as a whole word: "  --guard " is not satisfied by
    // the line for --guard-forget.
    for (const char* text : {"  --guard ", "  --guard-forget ", "  PLUGIN_LOADER_GUARD ",
                             "  PLUGIN_LOADER_GUARD_TIMEOUT ", "  PLUGIN_LOADER_GUARD_CACHE ",
                             "  PLUGIN_LOADER_SCANNER "})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

/// The file ranges of `image`'s executable loadable segments: its instructions.
template <typename Ehdr, typename Phdr>
std::vector<std::pair<std::size_t, std::size_t>> codeRanges(const std::string& image) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X))
            ranges.emplace_back(segment.p_offset, segment.p_offset + segment.p_filesz);
    }
    return ranges;
}

/// Damaged copies of a sound plugin, beside another sound plugin: a guarded host may fail the
/// copy, or even die in an init it let through, but never before the inits start.
TEST(GuardDamage, ADamagedCopyNeverEndsAGuardedHostBeforeTheInitsStart) {
    TempDir root("guard-damage");
    EnvGuard cache(Plugin::Impl::GuardCacheEnvVar, root / "guard.cache");
    EnvGuard timeout(Plugin::Impl::GuardTimeoutEnvVar, "5");
    EnvGuard trace("VORN_TRACE");
    EnvGuard guard(Plugin::Impl::GuardEnvVar);
    // The same bytes wherever the tree is built, so the same copies.
    const std::string original =
        TestSupport::readFile(TestSupport::fixturePlugin("libDamageBase.so"));
    ASSERT_GT(original.size(), 4096u);

    struct Damaged {
        std::string what;
        std::string content;
    };
    std::vector<Damaged> copies;
    for (std::size_t length : {0u, 3u, 16u, 63u, 64u, 100u, 300u, 511u, 1000u, 2047u, 4095u})
        copies.push_back(
            {"first " + std::to_string(length) + " bytes", original.substr(0, length)});
    for (int step = 1; step < 96; ++step) {
        const std::size_t length = original.size() * step / 96;
        copies.push_back(
            {"first " + std::to_string(length) + " bytes", original.substr(0, length)});
    }
    // A changed instruction whose effect depends on the process (a register or stack slot that
    // points somewhere in one process and nowhere in another) can pass a scan and still end the
    // host: a limit of the guard, counted by its benchmark, not a promise of this test. So the
    // bytes changed anywhere are never instructions, whose place moves with every change of
    // the fixture's code.
    const auto code = original[EI_CLASS] == ELFCLASS64
                          ? codeRanges<Elf64_Ehdr, Elf64_Phdr>(original)
                          : codeRanges<Elf32_Ehdr, Elf32_Phdr>(original);
    const auto isCode = [&code](std::size_t at) {
        return std::any_of(code.begin(), code.end(), [at](const auto& range) {
            return at >= range.first && at < range.second;
        });
    };
    std::mt19937 random(20261223);
    // A few changed bytes in the ELF and program headers, and a few anywhere.
    for (int i = 0; i < 300; ++i) {
        std::string content = original;
        const std::size_t span = i < 200 ? 64 + 56 * 12 : content.size();
        for (int n = 0; n < 1 + i % 3; ++n) {
            const auto value = static_cast<char>(random() % 256);
            std::size_t at = random() % span;
            while (isCode(at))
                at = random() % span;
            content[at] = value;
        }
        copies.push_back({"changed bytes, variant " + std::to_string(i), content});
    }

    TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), root / "p/libAlpha.so");
    int index = 0;
    int blamedOnASignal = 0, blamedTruncated = 0;
    for (const Damaged& copy : copies) {
        SCOPED_TRACE(copy.what);
        const std::string name = "libDamaged" + std::to_string(index++) + ".so";
        const std::string path = root.write("p/" + name, copy.content);
        const std::string capture = root / "run";
        // A copy may loop for ever in the init it was let into, which the host may do; the
        // bound ends such a run (timeout's status 137) and leaves it to the check below.
        std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "45"};
        for (const std::string& arg : hostArgs(
                 {"--guard", "--key", "test", "--search-path", root.path(), "--trace", "1", "p"}))
            argv.push_back(arg);
        const auto diedBeforeTheInits = [](const HostRun& run) {
            return run.err.find("loading plugin: ") == std::string::npos &&
                   (run.signal != 0 || (run.status != 0 && run.status != 1));
        };
        // A fault that depends on where things are mapped can pass one scan in many and then
        // end the host (a limit the guard documents); the host that died saved nothing, so
        // the next tries scan the copy afresh. A copy the scan passes every time while it ends
        // the host is the guard's fault, and stays one.
        HostRun run = finishProgram(startProgram(argv, capture), capture);
        for (int retry = 0; retry < 2 && diedBeforeTheInits(run); ++retry)
            run = finishProgram(startProgram(argv, capture), capture);
        const bool initsStarted = run.err.find("loading plugin: ") != std::string::npos;
        if (run.status == 0) {
            EXPECT_NE(run.err.find("loading plugin: alpha"), std::string::npos) << run.err;
        }
        EXPECT_TRUE(run.signal == 0 || initsStarted) << "signal " << run.signal << "\n" << run.err;
        EXPECT_TRUE(run.status == 0 || run.status == 1 || initsStarted)
            << "status " << run.status << "\n"
            << run.err;
        std::remove(path.c_str());
        blamedOnASignal +=
            run.err.find(": opening it in a scan process ended with signal ") != std::string::npos;
        blamedTruncated += run.err.find(": truncated: segment ") != std::string::npos;
    }
    // The set holds copies that would have ended an unguarded host, of both kinds.
    EXPECT_GT(blamedOnASignal, 0);
    EXPECT_GT(blamedTruncated, 0);
}

} // namespace
