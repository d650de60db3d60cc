// Unit tests of libvorn: VORN_TRACE, trace records and their escaping, events and the rate limit.
#include <Vorn/Impl.h>
#include <Vorn/Log.h>
#include <Vorn/Trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

/// Sets or unsets an environment variable and restores its old state on destruction.
class ScopedEnv {
public:
    // A value of nullopt unsets the variable, which is not the same as setting it to an empty
    // string. Guards on one variable may be nested, because they are destroyed in reverse order
    // and each puts back what it found.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, since setenv and unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the old state whatever the test did to the variable meanwhile, including direct
    // setenv calls.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at whatever moment it died.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // Empty when the variable was not set, so that the destructor unsets it instead of leaving an
    // empty value behind.
    std::optional<std::string> old_;
};

/// Points file descriptor 2 at a temporary file until finish() or destruction.
class StderrCapture {
public:
    // Works on the descriptor, not the stream, so it catches output written through stdio and
    // through write alike. It catches the whole process's output, so captures must not overlap.
    StderrCapture() {
        // Text still buffered from before belongs to the real standard error and must leave before
        // the descriptor is switched.
        std::fflush(stderr);
        file_ = std::tmpfile();
        // Keeps the real standard error reachable; without this duplicate dup2 would close the
        // last way back to it.
        saved_ = ::dup(STDERR_FILENO);
        if (file_ && saved_ >= 0)
            ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Also restores standard error when a failed ASSERT leaves the test before its own finish().
    ~StderrCapture() {
        finish();
        if (file_)
            std::fclose(file_);
    }
    // Two copies would close the same stream and the same saved descriptor.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /// Restores standard error and returns what was written to it meanwhile.
    std::string finish() {
        // Only the first call does the work; later ones, the destructor's among them, find saved_
        // at -1 and return the text already gathered.
        if (saved_ >= 0) {
            // Flushes while descriptor 2 still points at the file, or the buffered tail would land
            // on the real standard error.
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            // Descriptor 2 shared its offset with this file, so the position stands at the end of
            // what was written and reading has to go back to the start.
            std::rewind(file_);
            char buffer[4096];
            std::size_t got;
            // Appends by count, so NUL bytes in the output survive.
            while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
                text_.append(buffer, got);
        }
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    // Duplicate of the real standard error while the capture is active, otherwise -1.
    int saved_ = -1;
    std::string text_;
};

// A final line feed adds no empty line, and a last line without one still counts, so the number of
// lines equals the number of records written.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// Reference 32-bit FNV-1a.
std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the
        // upper 24 bits of the hash too. The exclusive or comes before the multiplication; the
        // other order is FNV-1, with different results.
        hash ^= static_cast<unsigned char>(c);
        // The product wraps modulo 2 to the 32nd, as unsigned arithmetic does and the algorithm
        // needs.
        hash *= 16777619u;
    }
    return hash;
}

// The fake clock's time, in nanoseconds. It lives outside the fixture so that the clock function
// needs no capture, and is atomic so that it can be read from other threads.
std::atomic<long long> fakeNanos{0};

// Has an effect on the rate limit only after useFakeClock(); the real clock ignores it.
void advanceClock(std::chrono::nanoseconds by) {
    fakeNanos += by.count();
}

/// Every case starts with all levels off (whatever VORN_TRACE says), no sinks and the real
/// clock, and leaves them so.
class VornTestBase : public ::testing::Test {
protected:
    void SetUp() override { restore(); }
    // Runs before the fixture is destroyed. The recording sinks hold a pointer to it, so they have
    // to be removed by then.
    void TearDown() override { restore(); }

    static void restore() {
        // Must come before the next line: this forgets earlier setTraceLevel calls, and the "*" of
        // -1 then overrides whatever VORN_TRACE gave. The other way round the override would be
        // forgotten and the environment's levels would apply.
        Vorn::Impl::resetTraceLevels();
        Vorn::setTraceLevel("*", -1);
        // An empty sink sends records to standard error again; an empty clock further down brings
        // back the real one.
        Vorn::setTraceSink({});
        Vorn::setEventSink({});
        Vorn::Impl::setLogClock({});
    }

    // From here on traces are stored in the fixture and no longer reach standard error.
    void recordTraces() {
        Vorn::setTraceSink([this](const Vorn::TraceRecord& record) { traces.push_back(record); });
    }
    void recordEvents() {
        Vorn::setEventSink([this](const Vorn::EventRecord& record) { events.push_back(record); });
    }
    // Replaces the clock the rate limit reads, so windows can pass without waiting. Time stands
    // still until advanceClock().
    static void useFakeClock() {
        // Starting at one hour keeps every moment one default window back above zero. It also
        // undoes what an earlier case added.
        fakeNanos = std::chrono::nanoseconds(std::chrono::hours(1)).count();
        Vorn::Impl::setLogClock([] {
            return std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(fakeNanos.load()));
        });
    }

    // Filled by the sinks in order of arrival. Tests that loop over a table clear them at the
    // start of each row.
    std::vector<Vorn::TraceRecord> traces;
    std::vector<Vorn::EventRecord> events;
};

using VornTrace = VornTestBase;
using VornEvent = VornTestBase;
using VornRateLimit = VornTestBase;

// --- VORN_TRACE as the process reads it. These two come first in the file: run on their own
// (as ctest does, one process per case) they see the first handle of the process.

TEST(VornTraceEnvironment, IsReadOnceWhenTheFirstHandleIsBuilt) {
    // The variable is read once per process, so after any earlier handle this case could no longer
    // observe the reading and skips itself.
    if (Vorn::Impl::traceEnvironmentRead())
        GTEST_SKIP() << "VORN_TRACE was already read in this process; run this case alone";
    ScopedEnv trace("VORN_TRACE", std::string("*=1, Once=2, bad item ,Other=x"));

    // The capture has to be in place before the first handle, because building that handle reads
    // the variable and writes the warnings.
    StderrCapture capture;
    Vorn::TraceHandle once("Once", false);
    EXPECT_EQ(capture.finish(), "vorn: VORN_TRACE: ignoring malformed item \"bad item\"\n"
                                "vorn: VORN_TRACE: ignoring malformed item \"Other=x\"\n");
    EXPECT_TRUE(Vorn::Impl::traceEnvironmentRead());
    // "*=1, Once=2" gives Once level 2, as the later item wins, so levels 0 to 2 are on and 3 is
    // off. A facility without an item of its own, like Any below, gets the 1 from "*".
    EXPECT_TRUE(once.isEnabled(Vorn::TraceFacility::Level0));
    EXPECT_TRUE(once.isEnabled(Vorn::TraceFacility::Level2));
    EXPECT_FALSE(once.isEnabled(Vorn::TraceFacility::Level3));
    Vorn::TraceHandle any("Any", false);
    EXPECT_TRUE(any.isEnabled(Vorn::TraceFacility::Level1));
    EXPECT_FALSE(any.isEnabled(Vorn::TraceFacility::Level2));

    // A later value is not read, nor warned about.
    ScopedEnv later("VORN_TRACE", std::string("Once=9,broken"));
    // A second capture, since the first has already finished and would only return its old text.
    StderrCapture second;
    Vorn::TraceHandle again("Once", false);
    EXPECT_EQ(second.finish(), "");
    EXPECT_FALSE(again.isEnabled(Vorn::TraceFacility::Level3));

    // setTraceLevel wins over it until resetTraceLevels.
    Vorn::setTraceLevel("Once", 7);
    // The existing handle sees the new level, so handles follow later changes and need not be
    // built again.
    EXPECT_TRUE(once.isEnabled(Vorn::TraceFacility::Level7));
    EXPECT_TRUE(any.isEnabled(Vorn::TraceFacility::Level1));
    Vorn::setTraceLevel("*", -1);
    // The "*" call came after the one for Once, so it covers Once too and turns off even level 0.
    EXPECT_FALSE(once.isEnabled(Vorn::TraceFacility::Level0));
    Vorn::Impl::resetTraceLevels();
    // After the reset Once is back at 2, the value read at the start, and not at the 9 the
    // variable holds by now: a reset does not read the environment again.
    EXPECT_TRUE(once.isEnabled(Vorn::TraceFacility::Level2));
    EXPECT_FALSE(once.isEnabled(Vorn::TraceFacility::Level3));
}

TEST(VornTraceEnvironment, ConcurrentFirstHandlesReadItOnce) {
    if (Vorn::Impl::traceEnvironmentRead())
        GTEST_SKIP() << "VORN_TRACE was already read in this process; run this case alone";
    ScopedEnv trace("VORN_TRACE", std::string("Race=3,broken"));

    constexpr int Threads = 8;
    // Holds the threads back until all are created, so that their first handles are built as
    // nearly at once as possible.
    std::atomic<bool> start{false};
    // One int per thread, so that each thread writes an object of its own; vector<bool> would pack
    // the results into shared words and make that a data race. The -1 marks a thread that stored
    // nothing.
    std::vector<int> on(Threads, -1);
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] {
            while (!start.load())
                std::this_thread::yield();
            Vorn::TraceHandle handle("Race", false);
            // Level 3 on and level 4 off means that this thread saw exactly the level from the
            // variable, not a state from before it was parsed.
            on[static_cast<std::size_t>(i)] = handle.isEnabled(Vorn::TraceFacility::Level3) &&
                                              !handle.isEnabled(Vorn::TraceFacility::Level4);
        });
    start = true;
    // Joining first makes all writes to on visible here and ensures that no thread can still write
    // to standard error when the capture ends.
    for (std::thread& thread : threads)
        thread.join();
    // One warning from eight threads shows that the variable was parsed once.
    EXPECT_EQ(capture.finish(), "vorn: VORN_TRACE: ignoring malformed item \"broken\"\n");
    EXPECT_EQ(on, std::vector<int>(Threads, 1));
}

// --- The VORN_TRACE grammar.

struct TraceSpecCase {
    const char* spec;
    const char* facility;
    int level; ///< highest level on, -1 for none
    // The items to be reported, in the order of the text and without the blanks around them.
    std::vector<std::string> malformed;
};

TEST(VornTraceSpec, ParsesItemsLaterWinning) {
    // The last item that fits decides, whether it names the facility or is "*":
    // "PluginLoader=1,*=5" gives 5 and "*=5,PluginLoader=1" gives 1. Names are case-sensitive,
    // empty items are skipped silently, and a number too large for an int becomes 2147483647. A
    // malformed item is reported but leaves an earlier good one in force, as in the last row.
    const TraceSpecCase cases[] = {
        {"", "PluginLoader", -1, {}},
        {"   ", "PluginLoader", -1, {}},
        {"PluginLoader=3", "PluginLoader", 3, {}},
        {"PluginLoader=0", "PluginLoader", 0, {}},
        {"  PluginLoader=3  ", "PluginLoader", 3, {}},
        {"\tPluginLoader=2\t", "PluginLoader", 2, {}},
        {"Other=4", "PluginLoader", -1, {}},
        {"pluginloader=4", "PluginLoader", -1, {}},
        {"Other=4, PluginLoader=2", "PluginLoader", 2, {}},
        {"PluginLoader=3,PluginLoader=1", "PluginLoader", 1, {}},
        {"PluginLoader=1,*=5", "PluginLoader", 5, {}},
        {"*=5,PluginLoader=1", "PluginLoader", 1, {}},
        {"*=2", "PluginLoader", 2, {}},
        {"*=2", "Anything", 2, {}},
        {"*=5,Other=1", "PluginLoader", 5, {}},
        {"*=5,*=0", "PluginLoader", 0, {}},
        {"PluginLoader=0009", "PluginLoader", 9, {}},
        {"PluginLoader=99999999999999999999", "PluginLoader", 2147483647, {}},
        {"PluginLoader=1,,Other=2,", "PluginLoader", 1, {}},
        {",PluginLoader=1", "PluginLoader", 1, {}},
        // Blanks are ignored around an item only.
        {"PluginLoader = 3", "PluginLoader", -1, {"PluginLoader = 3"}},
        {"PluginLoader=3 4", "PluginLoader", -1, {"PluginLoader=3 4"}},
        {"PluginLoader", "PluginLoader", -1, {"PluginLoader"}},
        {"PluginLoader=", "PluginLoader", -1, {"PluginLoader="}},
        {"=3", "PluginLoader", -1, {"=3"}},
        {"PluginLoader=x", "PluginLoader", -1, {"PluginLoader=x"}},
        {"PluginLoader=-1", "PluginLoader", -1, {"PluginLoader=-1"}},
        {"PluginLoader=+1", "PluginLoader", -1, {"PluginLoader=+1"}},
        {"PluginLoader=1.5", "PluginLoader", -1, {"PluginLoader=1.5"}},
        {"PluginLoader=1=2", "PluginLoader", -1, {"PluginLoader=1=2"}},
        {"PluginLoader=3, bad ,Other=y", "PluginLoader", 3, {"bad", "Other=y"}},
        {"bad,PluginLoader=2", "PluginLoader", 2, {"bad"}},
        {"PluginLoader=2,PluginLoader=x", "PluginLoader", 2, {"PluginLoader=x"}},
    };
    for (const TraceSpecCase& c : cases) {
        SCOPED_TRACE(std::string("VORN_TRACE=\"") + c.spec + "\" facility " + c.facility);
        // A fresh list for each row, so reports from one spec cannot show up in the next.
        std::vector<std::string> malformed;
        const Vorn::Impl::TraceSpec spec = Vorn::Impl::parseTraceSpec(c.spec, &malformed);
        EXPECT_EQ(spec.levelOf(c.facility), c.level);
        EXPECT_EQ(malformed, c.malformed);
    }
}

TEST(VornTraceSpec, WarningNamesTheItem) {
    EXPECT_EQ(Vorn::Impl::malformedTraceItemWarning("PluginLoader=x"),
              "vorn: VORN_TRACE: ignoring malformed item \"PluginLoader=x\"");
}

// The bad item is skipped without being reported anywhere, and the good one after it still counts.
TEST(VornTraceSpec, NullMalformedListIsAllowed) {
    EXPECT_EQ(Vorn::Impl::parseTraceSpec("bad,A=1", nullptr).levelOf("A"), 1);
}

// --- setTraceLevel.

TEST_F(VornTrace, SetTraceLevelTurnsOnLevelsUpToIt) {
    Vorn::TraceHandle handle("VornTest", false);
    EXPECT_FALSE(handle.isEnabled(Vorn::TraceFacility::Level0));
    Vorn::setTraceLevel("VornTest", 3);
    EXPECT_TRUE(handle.isEnabled(Vorn::TraceFacility::Level0));
    EXPECT_TRUE(handle.isEnabled(Vorn::TraceFacility::Level3));
    EXPECT_FALSE(handle.isEnabled(Vorn::TraceFacility::Level4));
    Vorn::setTraceLevel("VornTest", -1);
    EXPECT_FALSE(handle.isEnabled(Vorn::TraceFacility::Level0));
}

TEST_F(VornTrace, SetTraceLevelLaterCallWins) {
    Vorn::TraceHandle handle("VornTest", false);
    Vorn::TraceHandle other("VornOther", false);
    Vorn::setTraceLevel("VornTest", 3);
    // A later "*" lowers VornTest from 3 to 1 as well; it is not just a fallback for facilities
    // without a level of their own. Naming VornTest again then raises that facility alone.
    Vorn::setTraceLevel("*", 1);
    EXPECT_TRUE(handle.isEnabled(Vorn::TraceFacility::Level1));
    EXPECT_FALSE(handle.isEnabled(Vorn::TraceFacility::Level2));
    EXPECT_TRUE(other.isEnabled(Vorn::TraceFacility::Level1));
    Vorn::setTraceLevel("VornTest", 5);
    EXPECT_TRUE(handle.isEnabled(Vorn::TraceFacility::Level5));
    EXPECT_FALSE(other.isEnabled(Vorn::TraceFacility::Level2));
}

TEST_F(VornTrace, HandleKeepsItsFacilityName) {
    EXPECT_EQ(Vorn::TraceHandle("PluginLoader", false).facility(), "PluginLoader");
    // A null name is taken as an empty one.
    EXPECT_EQ(Vorn::TraceHandle(nullptr, true).facility(), "");
}

// --- Trace statements.

int evaluations = 0;
// Its side effect tells whether a trace statement evaluated its operands.
int counted() {
    ++evaluations;
    return 42;
}

TEST_F(VornTrace, NothingIsEvaluatedWhenTheLevelIsOff) {
    recordTraces();
    Vorn::TraceHandle handle("VornTest", false);
    Vorn::setTraceLevel("VornTest", 0);
    // The counter is shared by the whole process, so it has to start from a known value here.
    evaluations = 0;
    StderrCapture capture;
    // Level 1 is above the 0 set, so the whole operand chain must be skipped, not merely its
    // output; costly operands are then free when tracing is off.
    VORN_TRACE_STATEMENT(handle, 1, "f", "value " << counted());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(traces.empty());

    VORN_TRACE_STATEMENT(handle, 0, "f", "value " << counted());
    EXPECT_EQ(evaluations, 1);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].message, "value 42");
}

TEST_F(VornTrace, CreateIfEnabledLeavesTheStorageAloneWhenOff) {
    Vorn::TraceHandle handle("VornTest", false);
    Vorn::TraceHelperStorage storage;
    // A pattern that untouched memory would keep, so any write into the storage shows up in the
    // loop below.
    std::memset(storage.bytes, 0xa5, sizeof storage.bytes);
    EXPECT_EQ(Vorn::TraceHelper::createIfEnabled(handle, Vorn::TraceFacility::Level0, &storage),
              nullptr);
    for (const unsigned char byte : storage.bytes)
        ASSERT_EQ(byte, 0xa5);
}

TEST_F(VornTrace, CreateIfEnabledBuildsInTheStorageWhenOn) {
    Vorn::setTraceLevel("VornTest", 2);
    Vorn::TraceHandle handle("VornTest", false);
    Vorn::TraceHelperStorage storage;
    Vorn::TraceHelper* helper =
        Vorn::TraceHelper::createIfEnabled(handle, Vorn::TraceFacility::Level2, &storage);
    // Ends the helper's life inside storage, which only provides the bytes. It is declared after
    // storage and is therefore destroyed first, while those bytes still exist.
    Vorn::EnsureTraceHelperIsDestroyed guard(helper);
    // The helper sits at the very start of the caller's storage, so tracing needs no separate
    // allocation for it.
    EXPECT_EQ(static_cast<void*>(helper), static_cast<void*>(&storage));
    // The level is on here, so the null result comes from the missing storage alone.
    EXPECT_EQ(Vorn::TraceHelper::createIfEnabled(handle, Vorn::TraceFacility::Level2, nullptr),
              nullptr);
}

TEST_F(VornTrace, RecordCarriesTheStatementsDetails) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    const std::string name = "net";
    // Must stay directly above the statement, because the statement reports its own line; a line
    // put between them would break the check.
    const int line = __LINE__ + 1;
    VORN_TRACE_STATEMENT(handle, 1, "loadPlugins", "loaded plugin: " << name << std::endl);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].facility, "VornTest");
    EXPECT_EQ(traces[0].level, 1);
    EXPECT_EQ(traces[0].file, "VornTest.cpp");
    EXPECT_EQ(traces[0].line, line);
    EXPECT_EQ(traces[0].function, "loadPlugins");
    // The std::endl at the end of the statement is not part of the message.
    EXPECT_EQ(traces[0].message, "loaded plugin: net");
}

TEST_F(VornTrace, StreamTakesTheLoadersOperands) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 9);
    Vorn::TraceHandle handle("VornTest", false);
    // Mixes text, signed and unsigned numbers, a character and manipulators; -3 and 4 join into
    // "-34", and std::fixed gives 1.5 six decimals.
    VORN_TRACE_STATEMENT(handle, 9, "f",
                         "a" << std::string("b") << -3 << 4u << ' ' << std::fixed << 1.5
                             << std::endl);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].message, "ab-34 1.500000");
}

TEST_F(VornTrace, NullTextStreamsAsEmpty) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 0);
    Vorn::TraceHandle handle("VornTest", false);
    // What a careless exception's what() may return.
    const char* const nothing = nullptr;
    // A second pointer type, because const char* and char* can pick different overloads. Streaming
    // a null pointer of either kind into a plain std::ostream is undefined.
    char* const nothingEither = nullptr;
    VORN_TRACE_STATEMENT(handle, 0, "f",
                         "failed: [" << nothing << "] [" << nothingEither << "] " << 7);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].message, "failed: [] [] 7");
}

TEST_F(VornTrace, OnlyOneTrailingLineFeedIsDropped) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    // One of the two line feeds ends the statement and is dropped; the other belongs to the
    // message and stays.
    VORN_TRACE_STATEMENT(handle, 1, "f", "two" << std::endl << std::endl);
    VORN_TRACE_STATEMENT(handle, 1, "f", "none");
    VORN_TRACE_STATEMENT(handle, 1, "f", "");
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0].message, "two\n");
    EXPECT_EQ(traces[1].message, "none");
    EXPECT_EQ(traces[2].message, "");
}

TEST_F(VornTrace, WritesOneEscapedLineToStandardError) {
    Vorn::setTraceLevel("PluginLoader", 1);
    Vorn::TraceHandle handle("PluginLoader", false);
    StderrCapture capture;
    // Unescaped, the line feed would start what looks like a second trace record, and the carriage
    // return with the escape sequence could wipe the line on a terminal.
    const std::string forged = "file evil\nPluginLoader/0 x.cpp:1 f: forged\r\x1b[2K";
    const int line = __LINE__ + 1;
    VORN_TRACE_STATEMENT(handle, 1, "loadPlugins", "loaded plugin: net" << std::endl);
    // One std::endl is dropped, and the other is printed as the two characters \n ahead of the
    // real line end.
    VORN_TRACE_STATEMENT(handle, 0, "scan", forged << std::endl << std::endl);
    const std::string n = std::to_string(line);
    const std::string next = std::to_string(line + 1);
    EXPECT_EQ(capture.finish(),
              "PluginLoader/1 VornTest.cpp:" + n +
                  " loadPlugins: loaded plugin: net\n"
                  "PluginLoader/0 VornTest.cpp:" +
                  next + " scan: file evil\\nPluginLoader/0 x.cpp:1 f: forged\\r\\x1b[2K\\n\n");
}

// Escaping belongs to the line on standard error. A sink gets the raw bytes, less one trailing
// line feed, and has to escape them itself if it prints them.
TEST_F(VornTrace, SinkGetsTheUnescapedMessage) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    StderrCapture capture;
    VORN_TRACE_STATEMENT(handle, 1, "f", "a\nb\r\x01" << std::endl);
    EXPECT_EQ(capture.finish(), "");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].message, "a\nb\r\x01");
}

TEST_F(VornTrace, FileIsReducedToItsBaseName) {
    struct Case {
        const char* file;
        const char* function;
        const char* expectedFile;
        const char* expectedFunction;
    };
    // The text after the last slash is kept, so "dir/" leaves nothing, and null pointers count as
    // empty.
    const Case cases[] = {
        {"/work/main/Orto/PluginLoader/PluginLoader.cpp", "loadPlugins", "PluginLoader.cpp",
         "loadPlugins"},
        {"PluginLoader.cpp", "f", "PluginLoader.cpp", "f"},
        {"../x/y.cpp", "f", "y.cpp", "f"},
        {"dir/", "f", "", "f"},
        {nullptr, nullptr, "", ""},
    };
    recordTraces();
    Vorn::setTraceLevel("VornTest", 0);
    Vorn::TraceHandle handle("VornTest", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(null)");
        traces.clear();
        Vorn::TraceHelperStorage storage;
        Vorn::TraceHelper* helper =
            Vorn::TraceHelper::createIfEnabled(handle, Vorn::TraceFacility::Level0, &storage);
        ASSERT_NE(helper, nullptr);
        Vorn::EnsureTraceHelperIsDestroyed guard(helper);
        helper->stream() << "m";
        // Calls the helper directly, so that the table can choose the file, line and function.
        helper->trace(c.file, 7, c.function);
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].file, c.expectedFile);
        EXPECT_EQ(traces[0].function, c.expectedFunction);
        EXPECT_EQ(traces[0].line, 7);
    }
}

TEST_F(VornTrace, ThrowingSinkDoesNotReachTheCaller) {
    Vorn::setTraceSink([](const Vorn::TraceRecord&) { throw std::runtime_error("sink failed"); });
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    // The sink's exception ends inside the library; a trace statement must not change the control
    // flow of the code it stands in.
    EXPECT_NO_THROW(VORN_TRACE_STATEMENT(handle, 1, "f", "m"));
}

TEST_F(VornTrace, EmptySinkRestoresStandardError) {
    recordTraces();
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    Vorn::setTraceSink({});
    StderrCapture capture;
    VORN_TRACE_STATEMENT(handle, 1, "f", "back");
    // Looks only for the end of the line, as the part before it contains this statement's line
    // number.
    EXPECT_NE(capture.finish().find(" f: back\n"), std::string::npos);
    EXPECT_TRUE(traces.empty());
}

// The first statement adds 1 and installs the other sink, the second adds 10, hence 11. The
// running sink has to outlive its own replacement, and no lock that setTraceSink needs may be held
// while it runs.
TEST_F(VornTrace, SinkMayReplaceItself) {
    int calls = 0;
    Vorn::setTraceSink([&calls](const Vorn::TraceRecord&) {
        ++calls;
        Vorn::setTraceSink([&calls](const Vorn::TraceRecord&) { calls += 10; });
    });
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    VORN_TRACE_STATEMENT(handle, 1, "f", "one");
    VORN_TRACE_STATEMENT(handle, 1, "f", "two");
    EXPECT_EQ(calls, 11);
}

TEST_F(VornTrace, LinesFromThreadsDoNotInterleave) {
    Vorn::setTraceLevel("VornTest", 1);
    Vorn::TraceHandle handle("VornTest", false);
    constexpr int Threads = 8;
    constexpr int PerThread = 200;
    // A long line makes it likelier that output written in several pieces would be seen broken up
    // by another thread.
    const std::string payload(300, 'p');
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                VORN_TRACE_STATEMENT(handle, 1, "worker", "thread " << t << ' ' << payload);
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> lines = splitLines(capture.finish());
    // 8 threads with 200 statements each must give 1600 lines; a torn or merged line would change
    // the count or fail a check below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
    std::vector<int> perThread(Threads, 0);
    for (const std::string& line : lines) {
        const std::string::size_type at = line.find(" worker: thread ");
        ASSERT_NE(at, std::string::npos) << line;
        // The first 21 characters are facility, level and the start of the file name; the line
        // number after them is left out of the comparison.
        ASSERT_EQ(line.compare(0, 21, "VornTest/1 VornTest.c"), 0) << line;
        // Skips the 16 characters of " worker: thread ", leaving the thread's number, a blank and
        // the payload.
        const std::string tail = line.substr(at + 16);
        // Reads a single digit, so Threads must not grow beyond 10.
        const int t = tail[0] - '0';
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        ASSERT_EQ(tail.substr(1), ' ' + payload) << line;
        ++perThread[static_cast<std::size_t>(t)];
    }
    EXPECT_EQ(perThread, std::vector<int>(Threads, PerThread));
}

// --- Line format and escaping.

TEST(VornEscape, EscapesControlCharactersButTab) {
    // Backslashes are left alone, so escaped text cannot be turned back into the original for
    // certain, but escaping it again changes nothing. In "\xc2\xc2\x9b" only the last two bytes
    // form a C1 control; the first 0xC2 is kept.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"\r\n", "\\r\\n"},
        {"tab\there", "tab\there"},
        {"\x1b[31m", "\\x1b[31m"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"\x7f", "\\x7f"},
        {"\x0b\x0c", "\\x0b\\x0c"},
        {"back\\slash \\n", "back\\slash \\n"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\x80\xff", "\x80\xff"},
        {" ~", " ~"},
        // The C1 controls and the line and paragraph separators, as UTF-8: every byte.
        {"evil\xc2\x85"
         "forged",
         "evil\\xc2\\x85forged"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
        {"\xc2\xc2\x9b[2K", "\xc2\\xc2\\x9b[2K"},
        // Their neighbours, and the same bytes cut short or out of sequence, are kept.
        {"nbsp\xc2\xa0\xc2\x7f", "nbsp\xc2\xa0\xc2\\x7f"},
        {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8"},
        {"\x85\xa8 end\xc2", "\x85\xa8 end\xc2"},
        {"end\xe2\x80", "end\xe2\x80"},
        {"\xe2\x80\n", "\xe2\x80\\n"},
    };
    for (const auto& c : cases) {
        // The expected text is used as the trace because it is printable where the input is not.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Vorn::escapeControl(c.text), c.expected);
        // Escaped text is left alone, so a line escaped twice reads the same.
        EXPECT_EQ(Vorn::escapeControl(c.expected), c.expected);
    }
}

TEST(VornErrorLine, WritesOneEscapedLine) {
    // A list path taken from the environment, as the plugin list's reader reports it.
    ScopedEnv path("TEST_PLUGIN_JSON_FPATH",
                   std::string("/no/such\nevent SYS_PLUGIN_LOAD_FAILED: forged\xe2\x80\xa8x"));
    StderrCapture capture;
    // The line feed inside the path is escaped, so the forged event stays within the error line
    // and cannot pass for one of its own.
    Vorn::writeErrorLine(std::string("Unable to open file: ") +
                         std::getenv("TEST_PLUGIN_JSON_FPATH"));
    Vorn::writeErrorLine("");
    // The length 13 covers the NUL and the final line feed. That line feed is escaped too and a
    // real one is added: unlike a trace statement, this function drops nothing.
    Vorn::writeErrorLine(std::string("nul\0 and\ttab\n", 13));
    EXPECT_EQ(capture.finish(),
              "Unable to open file: /no/such\\nevent SYS_PLUGIN_LOAD_FAILED: forged"
              "\\xe2\\x80\\xa8x\n"
              "\n"
              "nul\\x00 and\ttab\\n\n");
}

TEST(VornErrorLine, LinesFromThreadsDoNotInterleave) {
    constexpr int Threads = 8;
    constexpr int PerThread = 200;
    // At 3000 bytes these lines are ten times as long as those of the trace test, for the same
    // reason.
    const std::string payload(3000, 'p');
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < PerThread; ++i)
                Vorn::writeErrorLine(std::to_string(t) + "\n" + payload);
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> lines = splitLines(capture.finish());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
    for (const std::string& line : lines) {
        // Each call passes a real line feed after the thread's number. It must arrive as a
        // backslash and an n, or every call would give two lines and the count above would be
        // 3200.
        const std::string::size_type at = line.find("\\n");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(line.substr(at + 2), payload);
    }
}

TEST(VornEscape, FormatsTraceLines) {
    // The formatter drops no trailing line feed but escapes it; the dropping is done before a
    // record is made. File and function are escaped like the message, and an empty message leaves
    // the blank after the colon.
    const struct {
        Vorn::TraceRecord record;
        std::string expected;
    } cases[] = {
        {{"PluginLoader", 1, "PluginLoader.cpp", 412, "loadPlugins", "loaded plugin: net"},
         "PluginLoader/1 PluginLoader.cpp:412 loadPlugins: loaded plugin: net"},
        {{"PluginLoader", 5, "JsonPluginFileParser.cpp", 7, "parse", ""},
         "PluginLoader/5 JsonPluginFileParser.cpp:7 parse: "},
        {{"F", 0, "a.cpp", 1, "f", "x\ny"}, "F/0 a.cpp:1 f: x\\ny"},
        {{"F", 0, "a.cpp", 1, "f", "x\n"}, "F/0 a.cpp:1 f: x\\n"},
        {{"F", 0, "evil\n.cpp", 1, "f\r", "m\tt"}, "F/0 evil\\n.cpp:1 f\\r: m\tt"},
        {{"F", 0, "a.cpp", 1, "f", "x\xc2\x85y\xe2\x80\xa9"},
         "F/0 a.cpp:1 f: x\\xc2\\x85y\\xe2\\x80\\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Vorn::formatTraceLine(c.record), c.expected);
    }
}

// --- Events.

Vorn::LogHandle* newHandle(const char* identifier, const char* format) {
    // The caller owns the handle; the tests here put it into a unique_ptr at once. A new handle
    // remembers no earlier events, so its first one is not held back as a repeat.
    return new Vorn::LogHandle(identifier, 3, format, "An explanation.",
                               Vorn::CallSupportIfPersists, 0.0, 1.0, 0);
}

TEST(VornLogString, HoldsItsArguments) {
    Vorn::LogString two(2);
    EXPECT_EQ(two.argCount(), 2);
    two.strIs(0, "first");
    two.strIs(1, std::string("second"));
    // Indexes outside 0 to argCount()-1 are ignored on writing and read as empty, and a negative
    // count gives no arguments at all.
    two.strIs(2, "ignored");
    two.strIs(-1, "ignored");
    EXPECT_EQ(two.str(0).str(), "first");
    EXPECT_EQ(two.str(1).str(), "second");
    EXPECT_EQ(two.str(2).str(), "");
    EXPECT_EQ(two.str(-1).str(), "");
    EXPECT_EQ(Vorn::LogString(-3).argCount(), 0);
    // The hash is simply what was stored; it is not computed from the arguments here.
    two.hashIs(77);
    EXPECT_EQ(two.hash(), 77u);
}

TEST(VornLogString, ValueToStringTakesNullAsEmpty) {
    EXPECT_EQ(Vorn::valueToString(static_cast<const char*>(nullptr)).str(), "");
    EXPECT_EQ(Vorn::valueToString("text").str(), "text");
    // Built from a std::string, the value keeps its NUL and the bytes behind it.
    EXPECT_EQ(Vorn::valueToString(std::string("a\0b", 3)).str(), std::string("a\0b", 3));
    EXPECT_TRUE(Vorn::String(static_cast<const char*>(nullptr)).empty());
}

TEST(VornLogHandle, KeepsWhatItWasBuiltWith) {
    const Vorn::LogHandle handle("SYS_PLUGIN_LOAD_FAILED", 3, "Unable to load plugin %s, %s",
                                 "A plugin could not be loaded.", Vorn::CallSupportIfPersists, 0.0,
                                 1.0, 0);
    EXPECT_EQ(handle.identifier().str(), "SYS_PLUGIN_LOAD_FAILED");
    EXPECT_EQ(handle.severity(), 3);
    EXPECT_EQ(handle.format().str(), "Unable to load plugin %s, %s");
    EXPECT_EQ(handle.explanation().str(), "A plugin could not be loaded.");
    EXPECT_EQ(handle.recommendedAction().str(), "Call support if the problem persists.");
    // The handle answers 2 although the last constructor argument is 0.
    EXPECT_EQ(handle.rateLimitArgs(), 2);
    // Checked against the separate fnv1a() above, so the library's hash is not compared with
    // itself.
    EXPECT_EQ(handle.idHash(), fnv1a("SYS_PLUGIN_LOAD_FAILED"));
}

TEST(VornLogHandle, IdHashIsFnv1a) {
    // Published FNV-1a test vectors.
    EXPECT_EQ(std::unique_ptr<Vorn::LogHandle>(newHandle("", ""))->idHash(), 0x811c9dc5u);
    // Fixed values, independent of fnv1a() above. The empty identifier before this one mixes in no
    // byte and so gives the algorithm's starting value, 2166136261 or 0x811c9dc5.
    EXPECT_EQ(std::unique_ptr<Vorn::LogHandle>(newHandle("a", ""))->idHash(), 0xe40c292cu);
    EXPECT_EQ(std::unique_ptr<Vorn::LogHandle>(newHandle("foobar", ""))->idHash(), 0xbf9cf968u);
}

// Builds a LogString with exactly as many arguments as there are values, so an empty vector gives
// one without arguments.
Vorn::LogString args(const std::vector<std::string>& values) {
    Vorn::LogString logString(static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        logString.strIs(static_cast<int>(i), values[i]);
    return logString;
}

TEST(VornLogHash, SeparatesTheArguments) {
    const auto hash = [](const std::vector<std::string>& values, int count) {
        return Vorn::Impl::logArgsHash(args(values), count);
    };
    // Joined together both lists read "abc", so the borders between arguments have to enter the
    // hash.
    EXPECT_NE(hash({"ab", "c"}, 2), hash({"a", "bc"}, 2));
    EXPECT_NE(hash({"", "a"}, 2), hash({"a", ""}, 2));
    // A NUL between the arguments would not be enough either: both lists would become a, NUL, NUL,
    // b.
    EXPECT_NE(hash({std::string("a\0", 2), "b"}, 2), hash({"a", std::string("\0b", 2)}, 2));
    EXPECT_NE(hash({"a", "b"}, 2), hash({"a", "c"}, 2));
    EXPECT_EQ(hash({"a", "b"}, 2), hash({"a", "b"}, 2));
    // Only the first `count` arguments count, and `count` is clamped to the arguments.
    EXPECT_EQ(hash({"a", "b"}, 1), hash({"a", "c"}, 1));
    // With a count of 0 no argument enters the hash, so any two lists agree. Below, 5 is cut to
    // the two arguments present and -1 is raised to 0.
    EXPECT_EQ(hash({"a", "b"}, 0), hash({"x", "y"}, 0));
    EXPECT_EQ(hash({"a", "b"}, 5), hash({"a", "b"}, 2));
    EXPECT_EQ(hash({"a", "b"}, -1), hash({}, 0));
}

TEST_F(VornEvent, FillsTheFormatLiterally) {
    // Each %s takes the next argument, or nothing when none is left, and every other percent
    // sequence is copied as it is. There is no %% escape: "%%%s" gives "%%a". Text that came from
    // an argument is not searched for placeholders again, so "%s" passed as a value stays "%s".
    const struct {
        const char* format;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"Unable to load plugin %s, %s",
         {"from directory net", "Plugins have cyclic requirements"},
         "Unable to load plugin from directory net, Plugins have cyclic requirements"},
        {"Unable to load plugin %s, %s", {"%s %d %n", "%s"}, "Unable to load plugin %s %d %n, %s"},
        {"%s %s %s", {"a", "b"}, "a b "},
        {"%s", {}, ""},
        {"%d %s", {"a"}, "%d a"},
        {"100%", {"a"}, "100%"},
        {"%%s", {"a"}, "%%s"},
        {"%%%s", {"a"}, "%%a"},
        {"%S %s", {"a"}, "%S a"},
        {"no placeholder", {"a", "b"}, "no placeholder"},
        {"%s%s", {"a", "b"}, "ab"},
        {"", {"a"}, ""},
    };
    recordEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        events.clear();
        // A new handle per row, so the rate limit cannot mistake one row for a repeat of another.
        const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", c.format));
        handle->log(args(c.args));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].identifier, "ID");
        EXPECT_EQ(events[0].text, c.text);
        // The record keeps every argument passed, also those the format had no place for.
        EXPECT_EQ(events[0].args, c.args);
    }
}

TEST_F(VornEvent, WritesOneLineToStandardError) {
    // Unsets the variable so that a value from the caller's environment cannot change the window
    // in this test.
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    const std::unique_ptr<Vorn::LogHandle> handle(
        newHandle("SYS_PLUGIN_LOAD_FAILED", "Unable to load plugin %s, %s"));
    StderrCapture capture;
    Vorn::log(*handle, std::string("from directory ") + "net", "Plugins have cyclic requirements");
    EXPECT_EQ(capture.finish(), "event SYS_PLUGIN_LOAD_FAILED: Unable to load plugin from "
                                "directory net, Plugins have cyclic requirements\n");
}

TEST_F(VornEvent, EscapesTheLineButNotTheSinksRecord) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "load %s: %s"));
    StderrCapture capture;
    // The tab is kept while the line feed and the escape byte are spelled out, as in trace lines.
    Vorn::log(*handle, "evil\nevent ID: forged", "tab\tesc\x1b");
    Vorn::log(*handle,
              "nel\xc2\x85"
              "event ID: forged",
              "ls\xe2\x80\xa8ps\xe2\x80\xa9");
    EXPECT_EQ(capture.finish(), "event ID: load evil\\nevent ID: forged: tab\tesc\\x1b\n"
                                "event ID: load nel\\xc2\\x85event ID: forged: "
                                "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9\n");

    // From here events go to the sink, which gets the raw text: the line feed of the first
    // argument stands in the middle of it.
    recordEvents();
    Vorn::log(*handle, "another\n", "x");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "load another\n: x");
    EXPECT_EQ(events[0].args, (std::vector<std::string>{"another\n", "x"}));
}

TEST_F(VornEvent, ThrowingSinkDoesNotReachTheCaller) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    Vorn::setEventSink([](const Vorn::EventRecord&) { throw std::runtime_error("sink failed"); });
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    // As with traces, a failing sink must not disturb the code that logs.
    EXPECT_NO_THROW(Vorn::log(*handle, "a", "b"));
}

TEST_F(VornEvent, EmptySinkRestoresStandardError) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    recordEvents();
    Vorn::setEventSink({});
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    StderrCapture capture;
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(capture.finish(), "event ID: a b\n");
    EXPECT_TRUE(events.empty());
}

TEST(VornEventText, CallSupportIfPersistsIsAShortSentence) {
    ASSERT_NE(Vorn::CallSupportIfPersists, nullptr);
    EXPECT_STREQ(Vorn::CallSupportIfPersists, "Call support if the problem persists.");
}

// --- The rate limit.

TEST(VornRateLimitWindow, ReadsTheVariable) {
    // Only digits count, with blanks allowed around them. Signs, fractions, units and empty text
    // fall back to 10 seconds, 0 is a value of its own that turns the limit off, and a number too
    // large is cut to 1000000000.
    const struct {
        std::optional<std::string> value;
        long long seconds;
    } cases[] = {
        {std::nullopt, 10},
        {"", 10},
        {"0", 0},
        {"3", 3},
        {"007", 7},
        {" 7 ", 7},
        {"abc", 10},
        {"-1", 10},
        {"+1", 10},
        {"1.5", 10},
        {"5s", 10},
        {"5 5", 10},
        {"99999999999999999999", 1000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", c.value);
        EXPECT_EQ(Vorn::Impl::rateLimitWindow().count(), c.seconds);
    }
}

// The window runs from the event that was written, not from the last attempt. The repeats at 0 and
// 9999 ms are dropped without extending it, so the call at exactly 10000 ms passes and opens a new
// window.
TEST_F(VornRateLimit, RepeatWithinTheWindowIsDropped) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    Vorn::log(*handle, "a", "b");
    Vorn::log(*handle, "a", "b");
    advanceClock(std::chrono::milliseconds(9999));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 1u);
    advanceClock(std::chrono::milliseconds(1));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 2u);
    // Dropped because the event just before it was written and now counts as the latest.
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(VornRateLimit, DifferentArgumentsPass) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s|%s"));
    Vorn::log(*handle, "a", "b");
    Vorn::log(*handle, "a", "c");
    // This call and the next have the same joined letters in different places and must count as
    // two events.
    Vorn::log(*handle, "ab", "");
    Vorn::log(*handle, "", "ab");
    // The fifth and sixth calls repeat the first and the second, which leaves four events. Passing
    // std::string instead of literals makes no difference, since the text is what counts.
    Vorn::log(*handle, "a", "b");
    Vorn::log(*handle, std::string("a"), std::string("c"));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].text, "a|b");
    EXPECT_EQ(events[1].text, "a|c");
    EXPECT_EQ(events[2].text, "ab|");
    EXPECT_EQ(events[3].text, "|ab");
}

TEST_F(VornRateLimit, HandlesLimitSeparately) {
    // Both handles use the real clock and the same arguments; only a memory kept per handle lets
    // the second event through.
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> first(newHandle("FIRST", "%s %s"));
    const std::unique_ptr<Vorn::LogHandle> second(newHandle("SECOND", "%s %s"));
    Vorn::log(*first, "a", "b");
    Vorn::log(*second, "a", "b");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].identifier, "FIRST");
    EXPECT_EQ(events[1].identifier, "SECOND");
}

TEST_F(VornRateLimit, ZeroTurnsItOff) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::string("0"));
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    for (int i = 0; i < 3; ++i)
        Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 3u);
    // With the limit off nothing is remembered, so an unlimited handle does not grow.
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 0u);
}

TEST_F(VornRateLimit, WindowComesFromTheVariableAtEachCall) {
    // A window of 2 seconds: the repeat after 1 second is dropped and the one after 2 passes.
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::string("2"));
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    Vorn::log(*handle, "a", "b");
    advanceClock(std::chrono::seconds(1));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 1u);
    advanceClock(std::chrono::seconds(1));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 2u);

    ::setenv("VORN_LOG_RATE_LIMIT_SECONDS", "0", 1);
    // The same handle obeys the changed variable at once, although less than a window has passed
    // since its last event.
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(VornRateLimit, NonNumberMeansTheDefault) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::string("soon"));
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    Vorn::log(*handle, "a", "b");
    // 9 seconds are still inside the default window of 10; the second added below reaches its end.
    advanceClock(std::chrono::seconds(9));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 1u);
    advanceClock(std::chrono::seconds(1));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(VornRateLimit, ForgetsHashesOlderThanTheWindow) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    // All 100 are logged at the same fake moment, so they also expire together.
    for (int i = 0; i < 100; ++i)
        Vorn::log(*handle, "file " + std::to_string(i), "reason");
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 100u);
    advanceClock(std::chrono::seconds(5));
    Vorn::log(*handle, "late", "reason");
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 101u);
    advanceClock(std::chrono::seconds(6));
    Vorn::log(*handle, "later", "reason");
    // At 11 seconds the first 100 are older than the window and gone; "late" is 6 seconds old and
    // stays beside "later". No event was a repeat, hence 102 in all.
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 2u);
    EXPECT_EQ(events.size(), 102u);
}

TEST_F(VornRateLimit, RemembersAtMostTheCap) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    const std::size_t total = Vorn::Impl::MaxRememberedHashes + 50;
    // The fake clock stands still, so entries can only be let go because of the cap, not because
    // of their age.
    for (std::size_t i = 0; i < total; ++i)
        Vorn::log(*handle, "file " + std::to_string(i), "reason");
    // Reaching the cap does not hold back new events; it only shortens the memory.
    EXPECT_EQ(events.size(), total);
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), Vorn::Impl::MaxRememberedHashes);
    // The newest are still remembered; the oldest were let go.
    Vorn::log(*handle, "file " + std::to_string(total - 1), "reason");
    EXPECT_EQ(events.size(), total);
    Vorn::log(*handle, "file 0", "reason");
    // "file 0" is a repeat inside the window but is written again, because its entry had made room
    // for newer ones.
    EXPECT_EQ(events.size(), total + 1);
}

/// Two first arguments whose rate-limit hashes, each with `second` as the second argument,
/// are equal: found by a birthday search over "file N" (about 80,000 tries for 32 bits).
std::pair<std::string, std::string> collidingFirstArguments(const std::string& second) {
    std::unordered_map<std::uint32_t, std::string> seen;
    // About 4 million tries bound the search. With 32-bit hashes that many values make some 2000
    // colliding pairs likely, so running out points to a changed hash rather than bad luck.
    for (int i = 0; i < (1 << 22); ++i) {
        Vorn::LogString args(2);
        const std::string first = "file " + std::to_string(i);
        args.strIs(0, first);
        args.strIs(1, second);
        // emplace leaves an existing entry alone and returns it, so on a collision tried.first
        // holds the earlier text with the same hash.
        const auto tried = seen.emplace(Vorn::Impl::logArgsHash(args, 2), first);
        if (!tried.second)
            return {tried.first->second, first};
    }
    ADD_FAILURE() << "no collision found";
    // Two empty strings, which the caller's ASSERT_NE then rejects.
    return {};
}

TEST_F(VornRateLimit, CollidingHashesWithDifferentTextsAreBothWritten) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    // The second argument must be the one logged below, since the search found texts that collide
    // only together with it.
    const auto [first, second] = collidingFirstArguments("cannot open");
    ASSERT_NE(first, second);
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s: %s"));
    Vorn::log(*handle, first, "cannot open");
    // The hash equals that of the event before, so only a comparison of the texts themselves can
    // let this one through.
    Vorn::log(*handle, second, "cannot open");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, first + ": cannot open");
    EXPECT_EQ(events[1].text, second + ": cannot open");
    // Each is still a repeat of itself.
    advanceClock(std::chrono::seconds(5));
    Vorn::log(*handle, second, "cannot open");
    Vorn::log(*handle, first, "cannot open");
    EXPECT_EQ(events.size(), 2u);
    // Two entries share one hash value, and the repeats added none.
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 2u);
}

TEST_F(VornRateLimit, RemembersBoundedTextBytes) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    // 100 texts of 64 KiB come to more than 6 MiB. The number in front makes each one different.
    const std::string long64k(64 * 1024, 'x');
    const int total = 100;
    for (int i = 0; i < total; ++i)
        Vorn::log(*handle, std::to_string(i) + long64k, "reason");
    EXPECT_EQ(events.size(), static_cast<std::size_t>(total));
    EXPECT_LE(Vorn::Impl::rememberedTextBytes(*handle), Vorn::Impl::MaxRememberedTextBytes);
    // More than half of the budget is still in use, so old entries are let go as needed and not
    // all at once.
    EXPECT_GT(Vorn::Impl::rememberedTextBytes(*handle), Vorn::Impl::MaxRememberedTextBytes / 2);
    EXPECT_LT(Vorn::Impl::rememberedHashCount(*handle), static_cast<std::size_t>(total));
    // The newest is still a repeat; the oldest was let go.
    Vorn::log(*handle, std::to_string(total - 1) + long64k, "reason");
    EXPECT_EQ(events.size(), static_cast<std::size_t>(total));
    Vorn::log(*handle, "0" + long64k, "reason");
    EXPECT_EQ(events.size(), static_cast<std::size_t>(total + 1));

    // Texts beyond the whole budget are never remembered, so never dropped, and push nothing
    // out.
    const std::size_t before = Vorn::Impl::rememberedHashCount(*handle);
    // One byte over the whole budget with the first argument alone.
    const std::string huge(Vorn::Impl::MaxRememberedTextBytes + 1, 'h');
    Vorn::log(*handle, huge, "reason");
    Vorn::log(*handle, huge, "reason");
    // total + 1 from before, plus both huge events: the second is a repeat but was not recognised
    // as one.
    EXPECT_EQ(events.size(), static_cast<std::size_t>(total + 3));
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), before);

    advanceClock(std::chrono::seconds(10));
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 1u);
    // 6 bytes: each argument is counted as its length, a colon and its text. The lengths keep
    // arguments apart whatever bytes they contain.
    EXPECT_EQ(Vorn::Impl::rememberedTextBytes(*handle), std::string("1:a1:b").size());
}

TEST_F(VornRateLimit, OkToLogRecordsOnlyWhatItLetsThrough) {
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    useFakeClock();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    EXPECT_TRUE(handle->okToLog(1));
    EXPECT_FALSE(handle->okToLog(1));
    EXPECT_TRUE(handle->okToLog(2));
    // The refused repeat of 1 added no entry, so only 1 and 2 are there.
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 2u);

    // With texts, the hash only chooses where to look.
    Vorn::LogString a(2), b(2);
    // Only the first arguments are set, so a and b differ there and both have an empty second one.
    a.strIs(0, "a");
    b.strIs(0, "b");
    EXPECT_TRUE(handle->okToLog(3, a));
    // Same hash as the call before but another text, so it passes and gets an entry of its own.
    EXPECT_TRUE(handle->okToLog(3, b));
    EXPECT_FALSE(handle->okToLog(3, a));
    EXPECT_FALSE(handle->okToLog(3, b));
    // A hash recorded without texts is no proof that texts repeat; a hash alone matches any.
    EXPECT_TRUE(handle->okToLog(1, a));
    // Without texts there is nothing to compare, so either entry stored under 3 is enough to
    // refuse it.
    EXPECT_FALSE(handle->okToLog(3));
    // The five are 1 and 2 without texts, 3 with a, 3 with b, and 1 with a.
    EXPECT_EQ(Vorn::Impl::rememberedHashCount(*handle), 5u);
}

TEST_F(VornRateLimit, RealClockDropsAnImmediateRepeat) {
    // The one test here that checks a repeat against the real clock; it relies on the two calls
    // coming less than 10 seconds apart.
    ScopedEnv limit("VORN_LOG_RATE_LIMIT_SECONDS", std::nullopt);
    recordEvents();
    const std::unique_ptr<Vorn::LogHandle> handle(newHandle("ID", "%s %s"));
    Vorn::log(*handle, "a", "b");
    Vorn::log(*handle, "a", "b");
    EXPECT_EQ(events.size(), 1u);
}

} // namespace
