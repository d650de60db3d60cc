// JsonPluginFileParser: locating and reading the plugin list, the wildcard translation and both
// forms of the admission check, against real list files in a temporary directory.
#include "support/TestSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <gtest/gtest.h>

#include "support/Regex.h"
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Plugin::JsonPluginFileParser;
using TestSupport::EnvGuard;
using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

namespace {

// Has to be set for parse() to go on, but may be empty. Its value is the directory name in the
// default list path.
const char* const PackageVar = "V9_CURRENT_PACKAGE";
// Names the list file in place of the default path, and by being set at all, even to an empty
// text, switches canLoad() to its test mode.
const char* const TestPathVar = "TEST_PLUGIN_JSON_FPATH";
const char* const CppSwitchVar = "CPP_PLUGIN_LOADING_FROM_DEPS";
const char* const MorvelSwitchVar = "MORVEL_PROFILES_PLUGIN_LOADING_FROM_DEPS";
const char* const MockVar = "V9_MOCK";

// Every trace as "LEVEL function: message".
Strings traceLines(const TestSupport::Recorder& recorder) {
    Strings lines;
    for (const Vorn::TraceRecord& record : recorder.traces)
        lines.push_back(std::to_string(record.level) + " " + record.function + ": " +
                        record.message);
    return lines;
}

// What one parse() showed.
struct Outcome {
    int result;
    Strings traces;
    // What parse() wrote to standard error, kept apart from the traces because the two can differ.
    std::string err;
};

// The recorder and the capture both start before parse() and end with this call, so each outcome
// holds the output of one parse alone. GoogleTest allows one stderr capture at a time, so a caller
// must not have its own running.
Outcome parseRecorded(JsonPluginFileParser& parser) {
    TestSupport::Recorder recorder;
    testing::internal::CaptureStderr();
    const int result = parser.parse();
    return Outcome{result, traceLines(recorder), testing::internal::GetCapturedStderr()};
}

// Starts every case with the parser's variables unset and restores them afterwards.
class ListFixture : public ::testing::Test {
protected:
    ListFixture() {
        for (const char* name : {PackageVar, TestPathVar, CppSwitchVar, MorvelSwitchVar, MockVar})
            unsetEnv(name);
    }
    ~ListFixture() override {
        // Guards are undone newest first, since one variable may have several: the test path is
        // unset by the constructor and then set by useList(). Undone in the other order, the older
        // value would be put back first and then overwritten. A vector's own destructor promises
        // no such order.
        while (!env_.empty())
            env_.pop_back();
    }

    void setEnv(const std::string& name, const std::string& value) {
        // Each call stacks a further guard on the earlier ones, which stay until the fixture ends.
        // For a value that should last for one case only, the tests use a local EnvGuard instead.
        env_.emplace_back(new EnvGuard(name, value));
    }
    void unsetEnv(const std::string& name) { env_.emplace_back(new EnvGuard(name)); }

    // Writes the list file and points the test variable at it.
    std::string useList(const std::string& content) {
        // The file name is fixed, so a second call within a test uses the same path with new
        // content.
        const std::string path = dir_.write("list.json", content);
        setEnv(TestPathVar, path);
        return path;
    }

    // The trace that comes before the attempt to open, so it is expected for files that fail to
    // open as well.
    static std::string opening(const std::string& path) { return "5 parse: Opening file: " + path; }

    TestSupport::TempDir dir_{"jsonlist"};

private:
    std::vector<std::unique_ptr<EnvGuard>> env_;
};

using JsonPluginFileParserParse = ListFixture;
using JsonPluginFileParserDeathTest = ListFixture;

TEST_F(JsonPluginFileParserParse, UnsetPackageFailsBeforeAnyFileIsOpened) {
    // A good list is in place, so the failure can only come from the missing package, and the
    // single expected trace shows that the file was not reached.
    useList("{\"Foo\":[\"libA.so\"]}");
    JsonPluginFileParser parser("CppPlugin");
    const Outcome outcome = parseRecorded(parser);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_FALSE(parser.parsed_);
    EXPECT_EQ(outcome.traces, Strings{"1 parse: V9_CURRENT_PACKAGE env is not set"});
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(parser.pluginMap_.empty());
}

TEST_F(JsonPluginFileParserParse, OnlyItsOwnSwitchSetToExactlyZeroTurnsTheListOff) {
    struct Case {
        const char* type;
        const char* var;
        const char* value;
        // True if parse() should refuse before it opens the list.
        bool off;
    };
    // Near misses of "0" leave the list on, among them the empty value and a trailing blank. So
    // does the switch that belongs to the other type.
    const Case cases[] = {
        {"CppPlugin", CppSwitchVar, "0", true},
        {"CppPlugin", CppSwitchVar, "00", false},
        {"CppPlugin", CppSwitchVar, "false", false},
        {"CppPlugin", CppSwitchVar, "1", false},
        {"CppPlugin", CppSwitchVar, "", false},
        {"CppPlugin", CppSwitchVar, "0 ", false},
        {"CppPlugin", MorvelSwitchVar, "0", false},
        {"MorvelMountProfiles", MorvelSwitchVar, "0", true},
        {"MorvelMountProfiles", MorvelSwitchVar, "1", false},
        {"MorvelMountProfiles", CppSwitchVar, "0", false},
    };
    setEnv(PackageVar, "P");
    const std::string path = useList("{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.var + "=\"" + c.value + "\"");
        // Lies on top of the fixture's unset and goes at the end of the round, so no switch
        // carries over to the next case.
        EnvGuard guard(c.var, c.value);
        JsonPluginFileParser parser(c.type);
        const Outcome outcome = parseRecorded(parser);
        EXPECT_EQ(outcome.err, "");
        if (c.off) {
            EXPECT_EQ(outcome.result, -1);
            EXPECT_FALSE(parser.parsed_);
            // The message ends in a blank after the 0, and the whole text is compared.
            EXPECT_EQ(outcome.traces,
                      Strings{"1 parse: Deps based plugin is explicitly disabled: " +
                              std::string(c.var) + " is set to 0 "});
        } else {
            // An empty object is a valid list: parse() succeeds with no entries, and opening the
            // file is all it traces.
            EXPECT_EQ(outcome.result, 0);
            EXPECT_TRUE(parser.parsed_);
            EXPECT_EQ(outcome.traces, Strings{opening(path)});
        }
    }
}

TEST_F(JsonPluginFileParserParse, DefaultPathJoinsDepsDirPackageAndType) {
    struct Case {
        const char* type;
        const char* package;
        const char* path;
    };
    // An empty package counts as set and leaves two slashes in a row: "/bld/deps/" + "" +
    // "/CppPlugin.json".
    const Case cases[] = {
        {"CppPlugin", "P", "/bld/deps/P/CppPlugin.json"},
        {"CppPlugin", "", "/bld/deps//CppPlugin.json"},
        {"MorvelMountProfiles", "P", "/bld/deps/P/MorvelMountProfiles.json"},
    };
    // The cases below rely on the open failing, so a machine that has one of these files can't run
    // them. All paths are checked before the first parse.
    for (const Case& c : cases)
        if (::access(c.path, F_OK) == 0)
            GTEST_SKIP() << c.path << " exists on this machine";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EnvGuard package(PackageVar, c.package);
        JsonPluginFileParser parser(c.type);
        const Outcome outcome = parseRecorded(parser);
        // The failed open is what makes the path visible: it appears in both traces and on
        // standard error.
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(
            outcome.traces,
            (Strings{opening(c.path), std::string("0 parse: Unable to open file: ") + c.path}));
        EXPECT_EQ(outcome.err, std::string("Unable to open file: ") + c.path + "\n");
    }
}

TEST_F(JsonPluginFileParserParse, UnopenableFileIsReportedUnlessMockIsExactlyOne) {
    struct Case {
        std::string path;
        const char* mock; // null: unset
        bool reported;
    };
    const std::string missing = dir_ / "missing.json";
    // An empty test path is still a set one: parse() tries to open "" and doesn't fall back to the
    // default path. The mock values around "1" show that neither a prefix match nor mere presence
    // is enough.
    const Case cases[] = {
        {missing, nullptr, true}, {missing, "1", false},
        {missing, "other", true}, {missing, "", true},
        {missing, "11", true},    {"", nullptr, true},
        {"", "1", false},         {dir_ / "no/such/dir/list.json", nullptr, true},
    };
    setEnv(PackageVar, "P");
    for (const Case& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\" V9_MOCK " + (c.mock ? c.mock : "unset"));
        EnvGuard testPath(TestPathVar, c.path);
        // Setting and unsetting are two constructors of the guard, so the choice is made at run
        // time through a pointer. The guard still ends with the round.
        std::unique_ptr<EnvGuard> mock(c.mock ? new EnvGuard(MockVar, c.mock)
                                              : new EnvGuard(MockVar));
        JsonPluginFileParser parser("CppPlugin");
        const Outcome outcome = parseRecorded(parser);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_FALSE(parser.parsed_);
        // The mock value silences only the report. The result is -1 in both branches, so a caller
        // still learns that there is no list.
        if (c.reported) {
            EXPECT_EQ(outcome.traces,
                      (Strings{opening(c.path), "0 parse: Unable to open file: " + c.path}));
            EXPECT_EQ(outcome.err, "Unable to open file: " + c.path + "\n");
        } else {
            EXPECT_EQ(outcome.traces, Strings{opening(c.path)});
            EXPECT_EQ(outcome.err, "");
        }
    }
}

// The texts and offsets are those of rapidjson's recursive parser (flags 0), also where the
// iterative parser in use words the error differently.
TEST_F(JsonPluginFileParserParse, MalformedDocumentIsReportedWithOffsetAndRapidjsonText) {
    struct Case {
        const char* what;
        std::string content;
        unsigned offset;
        const char* text;
    };
    // Offsets count bytes from 0 and name the place where parsing stopped: in {"a":["x",]} the
    // comma is byte 9 and the bracket that should have been a value is byte 10. A root that is
    // sound JSON but no object is refused too, with the offset and text of a parse that met no
    // error. Contents holding a NUL are built with an explicit length, as a plain literal would
    // end there.
    const Case cases[] = {
        {"empty file", "", 0, "The document is empty."},
        {"only blanks", " \t\r\n ", 5, "The document is empty."},
        {"NUL first", std::string("\0]", 2), 0, "The document is empty."},
        {"BOM", "\xEF\xBB\xBF{}", 0, "Invalid value."},
        {"comment after", "{} // c", 3, "The document root must not be followed by other values."},
        {"comment before", "/* c */ {}", 0, "Invalid value."},
        {"trailing comma in array", "{\"a\":[\"x\",]}", 10, "Invalid value."},
        {"trailing comma in object", "{\"a\":[],}", 8, "Missing a name for object member."},
        {"two roots", "{\"a\":[]} {\"b\":[]}", 9,
         "The document root must not be followed by other values."},
        {"root array", "[]", 0, "No error."},
        {"root string", "\"str\"", 0, "No error."},
        {"truncated", "{\"a\":[\"x\"", 9, "Missing a comma or ']' after an array element."},
        {"missing colon", "{\"a\" []}", 5, "Missing a colon after a name of object member."},
        {"unquoted name", "{a:[]}", 1, "Missing a name for object member."},
        {"NaN", "{\"a\":NaN}", 5, "Invalid value."},
        {"bad escape", "{\"a\":[\"\\u12\"]}", 7, "Incorrect hex digit after \\u escape in string."},
        {"leading ]", "]", 0, "Invalid value."},
        {"leading }", "}", 0, "Invalid value."},
        {"leading ,", ",", 0, "Invalid value."},
        {"leading :", ":", 0, "Invalid value."},
        {"blanks then ]", "  ]", 2, "Invalid value."},
        {"leading : after a buffer refill", std::string(5000, ' ') + ":", 5000, "Invalid value."},
        {"unclosed arrays", "[[[", 3, "Invalid value."},
    };
    // The package has to be set, or each case would fail before its file was read.
    setEnv(PackageVar, "P");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = useList(c.content);
        JsonPluginFileParser parser("CppPlugin");
        const Outcome outcome = parseRecorded(parser);
        const std::string message =
            "Error parsing JSON at offset " + std::to_string(c.offset) + ": " + c.text;
        EXPECT_EQ(outcome.result, -1);
        EXPECT_FALSE(parser.parsed_);
        // No case leaves anything in the map, not even those whose text begins with a complete
        // member.
        EXPECT_TRUE(parser.pluginMap_.empty());
        EXPECT_EQ(outcome.traces, (Strings{opening(path), "0 parse: " + message}));
        EXPECT_EQ(outcome.err, message + "\n");
    }
}

TEST_F(JsonPluginFileParserParse, DirectoryAsListFileReadsAsEmptyDocument) {
    setEnv(PackageVar, "P");
    // A directory can be opened for reading, but reading it yields no bytes. The failure is
    // therefore that of an empty document and not that of a file that can't be opened.
    setEnv(TestPathVar, dir_.mkdir("lists"));
    JsonPluginFileParser parser("CppPlugin");
    const Outcome outcome = parseRecorded(parser);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.err, "Error parsing JSON at offset 0: The document is empty.\n");
}

// A FIFO without a writer would block the open, and a device could be read for ever: each
// that opens is refused as not a regular file; a socket does not open at all. Nothing blocks.
TEST_F(JsonPluginFileParserParse, AnythingButARegularFileOrDirectoryIsRefusedWithoutBlocking) {
    setEnv(PackageVar, "P");
    const std::string fifo = dir_ / "fifo.json";
    // Nobody ever opens the write end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = dir_ / "socket.json";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array, and strcpy() also writes the closing NUL, so the path has to be
    // strictly shorter than the array. A long temporary directory name would fail here.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // The suffix separates the two refusals: the FIFO and the devices open and are then turned
    // down by their type, while the socket fails in the open itself.
    const Case cases[] = {
        {fifo, "Unable to open file: " + fifo + ": not a regular file"},
        {"/dev/null", "Unable to open file: /dev/null: not a regular file"},
        {"/dev/zero", "Unable to open file: /dev/zero: not a regular file"},
        {socketPath, "Unable to open file: " + socketPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EnvGuard testPath(TestPathVar, c.path);
        {
            // First without the mock variable, which the fixture has unset: the refusal is traced
            // and written to standard error.
            JsonPluginFileParser parser("CppPlugin");
            const Outcome outcome = parseRecorded(parser);
            EXPECT_EQ(outcome.result, -1);
            EXPECT_FALSE(parser.parsed_);
            EXPECT_EQ(outcome.traces, (Strings{opening(c.path), "0 parse: " + c.message}));
            EXPECT_EQ(outcome.err, c.message + "\n");
        }
        // The same file again with the mock value. It silences this refusal just as it does a
        // missing file, and the result stays -1.
        EnvGuard mock(MockVar, "1");
        JsonPluginFileParser parser("CppPlugin");
        const Outcome outcome = parseRecorded(parser);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.traces, Strings{opening(c.path)});
        EXPECT_EQ(outcome.err, "");
    }
    ::close(listening);
}

void* parseOnThread(void* parser) {
    // A thread hands its result back as a pointer, which has to outlive the thread's own stack,
    // hence the static. That is enough for one thread at a time, read after the join.
    static int result;
    result = static_cast<JsonPluginFileParser*>(parser)->parse();
    return &result;
}

TEST_F(JsonPluginFileParserParse, DeepNestingIsAParseErrorEvenOnASmallStack) {
    setEnv(PackageVar, "P");
    // Ten million arrays are opened and none is closed. Each bracket is accepted, so the error
    // comes at offset 10000000, where the input ends and a value is due.
    useList(std::string(10000000, '['));
    const std::string message = "Error parsing JSON at offset 10000000: Invalid value.\n";

    JsonPluginFileParser mainThreadParser("CppPlugin");
    const Outcome outcome = parseRecorded(mainThreadParser);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.err, message);

    JsonPluginFileParser smallStackParser("CppPlugin");
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    // 256 KiB is 262,144 bytes for ten million levels, far less than one byte a level. A parser
    // that recursed per level would overflow this stack long before the end of the input.
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    TestSupport::Recorder recorder;
    testing::internal::CaptureStderr();
    pthread_t thread;
    const int created = ::pthread_create(&thread, &attr, parseOnThread, &smallStackParser);
    void* result = nullptr;
    // Only a thread that was created may be joined. Otherwise the result stays null, and the
    // assertion on `created` returns before it is read.
    if (created == 0)
        ::pthread_join(thread, &result);
    // The capture is ended and the attributes are freed before any assertion, because a failing
    // ASSERT leaves the test at once and would leave standard error redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    EXPECT_EQ(*static_cast<int*>(result), -1);
    EXPECT_FALSE(smallStackParser.parsed_);
    EXPECT_EQ(err, message);
    // The trace has the same text without the line end, so the last character is cut off.
    EXPECT_EQ(recorder.messages(0, "parse"), Strings{message.substr(0, message.size() - 1)});
}

// Parses with 64 MiB of address space to spare; the exit status tells how parse() ended.
int parseWithLittleMemory(JsonPluginFileParser& parser) {
    // The first number in statm is the size of the process's whole address space in pages, which
    // is the quantity RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    unsigned long pagesInUse = 0;
    statm >> pagesInUse;
    // With 10,000 pages of 4,096 bytes in use, for example, the limit is 40,960,000 + 67,108,864 =
    // 108,068,864 bytes.
    const rlim_t limit =
        static_cast<rlim_t>(pagesInUse) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
        64 * 1024 * 1024;
    // Hard and soft limit are both lowered, which an unprivileged process can't take back. This
    // function is therefore for a child process that is about to end.
    const struct rlimit space = {limit, limit};
    // 2 means that the limit could not be set up, so the child did not test anything.
    if (!statm || ::setrlimit(RLIMIT_AS, &space) != 0)
        return 2;
    try {
        parser.parse();
    } catch (const std::bad_alloc&) {
        // 3 is the wanted end: the exception came through and the parser doesn't count as read. 4
        // would mean that it came through with parsed_ already set.
        return parser.parsed_ ? 4 : 3;
    }
    // parse() returned by itself, with or without an error, so running out of memory did not reach
    // the caller.
    return 0;
}

TEST_F(JsonPluginFileParserDeathTest, MemoryExhaustionWhileParsingPassesToTheCaller) {
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement, so it doesn't inherit the memory or threads of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setEnv(PackageVar, "P");
    // The 64 MiB to spare come to fewer than seven bytes for each of the ten million open arrays,
    // so the parser's own bookkeeping has to run out of memory.
    useList(std::string(10000000, '['));
    JsonPluginFileParser parser("CppPlugin");
    // _Exit() ends the child with the code at once, without exit handlers or static destructors,
    // which would otherwise run under the tight limit.
    EXPECT_EXIT(std::_Exit(parseWithLittleMemory(parser)), testing::ExitedWithCode(3), "");
}

// A member's elements are translated one by one, joined with bars and wrapped once in ^( and )$.
// So ["libBeta*.so","extra/libBeta?.so"] becomes ^(libBeta.*.so|extra/libBeta..so)$, and the
// anchors hold for every alternative.
TEST_F(JsonPluginFileParserParse, EachMemberBecomesOneAnchoredPattern) {
    struct Case {
        const char* what;
        std::string content;
        Map entries;
        Strings entryTraces; // level 5, after "Opening file: "
    };
    const Case cases[] = {
        {"wildcards and an empty array",
         "{\"Alpha\":[\"libAlpha.so\"],\"Beta\":[\"libBeta*.so\",\"extra/libBeta?.so\"],"
         "\"Gamma\":[]}",
         {{"Alpha", "^(libAlpha.so)$"},
          {"Beta", "^(libBeta.*.so|extra/libBeta..so)$"},
          {"Gamma", "^()$"}},
         {"PluginName: Alpha FileSubPathRe: ^(libAlpha.so)$",
          "PluginName: Beta FileSubPathRe: ^(libBeta.*.so|extra/libBeta..so)$",
          "PluginName: Gamma FileSubPathRe: ^()$"}},
        {"empty object", " {\n} \n", {}, {}},
        {"duplicate names: the first counts",
         "{\"A\":[\"a.so\"],\"B\":[\"b.so\"],\"A\":[\"c.so\"]}",
         {{"A", "^(a.so)$"}, {"B", "^(b.so)$"}},
         {"PluginName: A FileSubPathRe: ^(a.so)$", "PluginName: B FileSubPathRe: ^(b.so)$",
          "PluginName: A FileSubPathRe: ^(a.so)$"}},
        {"a later duplicate is not examined",
         "{\"A\":[\"a.so\"],\"A\":1}",
         {{"A", "^(a.so)$"}},
         {"PluginName: A FileSubPathRe: ^(a.so)$", "PluginName: A FileSubPathRe: ^(a.so)$"}},
        {"empty string first",
         "{\"A\":[\"\",\"libA.so\"]}",
         {{"A", "^(libA.so)$"}},
         {"PluginName: A FileSubPathRe: ^(libA.so)$"}},
        {"empty string last",
         "{\"A\":[\"libA.so\",\"\"]}",
         {{"A", "^(libA.so|)$"}},
         {"PluginName: A FileSubPathRe: ^(libA.so|)$"}},
        {"plain elements are not escaped",
         "{\"A\":[\"lib[0-9]*.so\",\"a.b\",\"(x)+\"]}",
         {{"A", "^(lib[0-9].*.so|a.b|(x)+)$"}},
         {"PluginName: A FileSubPathRe: ^(lib[0-9].*.so|a.b|(x)+)$"}},
        {"names and elements end at a NUL",
         "{\"a\\u0000b\":[\"x\\u0000y\",\"z\"],\"a\":[\"other\"]}",
         {{"a", "^(x|z)$"}},
         {"PluginName: a FileSubPathRe: ^(x|z)$", "PluginName: a FileSubPathRe: ^(x|z)$"}},
        {"a NUL byte ends the input",
         std::string("{\"A\":[]}\0junk", 13),
         {{"A", "^()$"}},
         {"PluginName: A FileSubPathRe: ^()$"}},
    };
    setEnv(PackageVar, "P");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = useList(c.content);
        JsonPluginFileParser parser("CppPlugin");
        const Outcome outcome = parseRecorded(parser);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_TRUE(parser.parsed_);
        EXPECT_EQ(parser.pluginMap_, c.entries);
        // One line for each member in file order. A duplicate gets its line too, but with the
        // pattern already held for that name and not its own.
        Strings traces{opening(path)};
        for (const std::string& line : c.entryTraces)
            traces.push_back("5 parse: " + line);
        EXPECT_EQ(outcome.traces, traces);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(JsonPluginFileParserParse, EntryOfTheWrongTypeRejectsTheWholeFile) {
    struct Case {
        std::string content;
        std::string problem;
        // Empty if standard error shows the same text as the trace.
        std::string problemOnStderr;
    };
    // Several files begin with a good member, yet the map has to stay empty. In the last case the
    // trace keeps the raw line feed of the name, while standard error gets it escaped, so the
    // report stays on one line.
    const Case cases[] = {
        {"{\"A\":[\"a\"],\"B\":\"b\"}", "member \"B\" is not an array", ""},
        {"{\"A\":{\"x\":[\"a\"]}}", "member \"A\" is not an array", ""},
        {"{\"A\":null}", "member \"A\" is not an array", ""},
        {"{\"A\":[\"a\",2]}", "element 1 of member \"A\" is not a string", ""},
        {"{\"A\":[[\"a\"]]}", "element 0 of member \"A\" is not a string", ""},
        {"{\"A\":[\"a\"],\"B\":[\"b\",null,\"c\"]}", "element 1 of member \"B\" is not a string",
         ""},
        {"{\"A\\nB\":true}", "member \"A\nB\" is not an array", "member \"A\\nB\" is not an array"},
    };
    setEnv(PackageVar, "P");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = useList(c.content);
        JsonPluginFileParser parser("CppPlugin");
        // Only the messages of level 0 are compared here, so the test doesn't lay down which level
        // 5 lines come before the error.
        TestSupport::Recorder recorder;
        testing::internal::CaptureStderr();
        const int result = parser.parse();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string prefix = "Error in JSON plugin list " + path + ": ";
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(parser.parsed_);
        EXPECT_TRUE(parser.pluginMap_.empty());
        EXPECT_EQ(recorder.messages(0, "parse"), Strings{prefix + c.problem});
        EXPECT_EQ(err, prefix + (c.problemOnStderr.empty() ? c.problem : c.problemOnStderr) + "\n");
    }
}

TEST_F(JsonPluginFileParserParse, LaterAttemptRereadsAndKeepsExistingEntries) {
    JsonPluginFileParser parser("CppPlugin");
    // Put in by hand, to show what each of the following attempts does with an entry that is
    // already there.
    parser.pluginMap_["A"] = "^(kept)$";
    const Map before{{"A", "^(kept)$"}};

    useList("{\"B\":[\"b.so\"]}");
    EXPECT_EQ(parseRecorded(parser).result, -1); // no package yet

    setEnv(PackageVar, "P");
    // "B" is good and "C" is not. The map must still equal `before`, so entries may go in only
    // once the whole file has passed.
    useList("{\"B\":[\"b.so\"],\"C\":[1]}");
    EXPECT_EQ(parseRecorded(parser).result, -1);
    EXPECT_FALSE(parser.parsed_);
    EXPECT_EQ(parser.pluginMap_, before);

    useList("{\"A\":[\"new.so\"],\"B\":[\"b.so\"]}");
    EXPECT_EQ(parseRecorded(parser).result, 0);
    EXPECT_TRUE(parser.parsed_);
    // A success adds to the map without replacing: "A" keeps its old pattern although the file has
    // a new one, and "B" is new. Attempts may be repeated in this way until one succeeds; after
    // that, parse() must not be called again.
    EXPECT_EQ(parser.pluginMap_, (Map{{"A", "^(kept)$"}, {"B", "^(b.so)$"}}));
}

TEST_F(JsonPluginFileParserDeathTest, MisuseStopsOnAssertionNamingTheCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setEnv(PackageVar, "P");
    useList("{}");
    JsonPluginFileParser parser("CppPlugin");
    // The first parse has to succeed, since it is parsed_ being set that makes the second call an
    // error.
    ASSERT_EQ(parser.parse(), 0);
    // The expected text is a regular expression, so the parentheses are escaped. It follows the C
    // library's assertion message, which a build with NDEBUG would not print.
    EXPECT_DEATH(parser.parse(), "int Plugin::JsonPluginFileParser::parse\\(\\): Assertion "
                                 "`!parsed_' failed");

    // Types are compared with case, so this one matches neither known type and has no switch
    // variable. The assertion stops it before any file is chosen.
    JsonPluginFileParser unsupported("cppplugin");
    EXPECT_DEATH(unsupported.parse(), "Assertion `switchVar != nullptr' failed");
}

TEST(JsonPluginFileParserExpandPathToRe, TranslatesWildcardsAndNothingElse) {
    // The translation goes character by character: "*" becomes ".*" and "?" becomes ".", so "**"
    // gives ".*.*". Everything else is copied as it stands, so a dot goes on matching any
    // character and brackets, plus signs and backslashes keep their meaning in the expression.
    const struct {
        const char* path;
        const char* re;
    } cases[] = {
        {"lib*.so", "lib.*.so"},
        {"libfoo?.so", "libfoo..so"},
        {"sub/*/lib*.so", "sub/.*/lib.*.so"},
        {"**", ".*.*"},
        {"?", "."},
        {"*?", ".*."},
        {"lib[0-9]*.so", "lib[0-9].*.so"},
        {"a.b+(c)\\d", "a.b+(c)\\d"},
        {"", ""},
    };
    // The translation needs neither a list nor any variable, so the parser is left unread and the
    // test does without the fixture.
    JsonPluginFileParser parser("CppPlugin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parser.expandPathToRe(c.path), c.re);
    }
}

// A parser that has read a real list.
class CanLoadFixture : public ListFixture {
protected:
    void SetUp() override {
        setEnv(PackageVar, "P");
        // The list holds one entry for each kind of query below. "Bad" has a bracket that is never
        // closed, and the list is still read without error: patterns are not checked until a query
        // needs them.
        useList("{\"Foo\":[\"libA.so\"],\"Wild\":[\"lib*.so\"],\"Nested\":[\"sub/lib?.so\"],"
                "\"testPlugins\":[\"x/libT.so\"],\"Alpha\":[\"[[:alpha:]]+\"],"
                "\"Bad\":[\"lib[.so\"]}");
        ASSERT_EQ(parser_.parse(), 0);
        // Leaves test mode, so queries are governed by /usr/lib unless a test sets the variable
        // again. The entries already read stay in the parser.
        unsetEnv(TestPathVar);
    }

    // The two traces of a governed query.
    static Strings queried(const std::string& dirName, const std::string& subPath, bool allowed) {
        // The query is traced at level 5 before the pattern is tried, and the verdict at level 1
        // afterwards. A pattern that throws therefore leaves only the first line.
        return {"5 canLoad: PluginDirName: " + dirName + " PluginFileSubPath: " + subPath,
                std::string("1 canLoad: ") + (allowed ? "Allowed" : "Not allowed") +
                    " to load Plugin: " + dirName + "/" + subPath};
    }

    JsonPluginFileParser parser_{"CppPlugin"};
};

using JsonPluginFileParserCanLoad = CanLoadFixture;

TEST_F(JsonPluginFileParserCanLoad, MatchesTheGovernedSubPathAgainstItsPluginsPattern) {
    struct Case {
        // Any set value, even an empty one, turns test mode on; its text plays no part in the
        // answer.
        const char* testVar; // null: unset
        const char* dir;
        const char* file;
        bool allowed;
        const char* pluginDirName; // null: answered without a query
        const char* subPath;
    };
    // Normally a directory is governed if it starts with "/usr/lib/". The next component names the
    // plugin, and the rest with the file is the sub-path: "/usr/lib/Nested/sub" and "lib1.so" give
    // "sub/lib1.so", which ^(sub/lib..so)$ matches. In test mode the name starts at the first
    // "testPlugins" instead, even inside a component. A plugin without an entry is refused all but
    // an empty sub-path. "libxso" passes as "Wild" because the dot before "so" matches any
    // character.
    const Case cases[] = {
        {nullptr, "/opt/plugins/Foo", "libB.so", true, nullptr, nullptr},
        {nullptr, "/usr/lib", "libB.so", true, nullptr, nullptr},
        {nullptr, "/x/usr/lib/Foo", "libB.so", true, nullptr, nullptr},
        {nullptr, "", "libB.so", true, nullptr, nullptr},
        {nullptr, "/usr/lib/Foo", "libA.so", true, "Foo", "libA.so"},
        {nullptr, "/usr/lib/Foo", "libB.so", false, "Foo", "libB.so"},
        {nullptr, "/usr/lib/Foo", "xlibA.so", false, "Foo", "xlibA.so"},
        {nullptr, "/usr/lib/Foo/sub", "libA.so", false, "Foo", "sub/libA.so"},
        {nullptr, "/usr/lib/Foo/", "libA.so", false, "Foo", "/libA.so"},
        {nullptr, "/usr/lib/Nested/sub", "lib1.so", true, "Nested", "sub/lib1.so"},
        {nullptr, "/usr/lib/Nested/a/sub", "lib1.so", false, "Nested", "a/sub/lib1.so"},
        {nullptr, "/usr/lib/Bar", "libA.so", false, "Bar", "libA.so"},
        {nullptr, "/usr/lib/Bar", "", true, "Bar", ""},
        {nullptr, "/usr/lib/", "libA.so", false, "", "libA.so"},
        {nullptr, "/usr/lib/Wild", "libxso", true, "Wild", "libxso"},
        {nullptr, "/usr/lib/Wild", "lib/x.so", true, "Wild", "lib/x.so"},
        {nullptr, "/usr/lib/testPlugins/x", "libT.so", true, "testPlugins", "x/libT.so"},
        {"", "/usr/lib/Foo", "libB.so", true, nullptr, nullptr},
        {"", "/work/out/testPlugins/x", "libT.so", true, "testPlugins", "x/libT.so"},
        {"/any", "/work/out/testPlugins/x", "libU.so", false, "testPlugins", "x/libU.so"},
        {"/any", "/work/out/testPlugins", "libT.so", false, "testPlugins", "libT.so"},
        {"/any", "/work/mytestPluginsDir", "libA.so", false, "testPluginsDir", "libA.so"},
        {"/any", "/a/testPlugins/b/testPlugins/x", "libT.so", false, "testPlugins",
         "b/testPlugins/x/libT.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.testVar ? "test mode: " : "") + c.dir + " + " + c.file);
        std::unique_ptr<EnvGuard> testVar(c.testVar ? new EnvGuard(TestPathVar, c.testVar)
                                                    : new EnvGuard(TestPathVar));
        // An ungoverned query is admitted without a word, so not even the query line is expected.
        const Strings traces =
            c.pluginDirName ? queried(c.pluginDirName, c.subPath, c.allowed) : Strings{};
        // The second call of each pair is answered from compiled patterns.
        for (int call = 0; call < 2; ++call) {
            // A new recorder for each call, so that the second has to give the complete traces
            // again and not just the same answer.
            TestSupport::Recorder recorder;
            EXPECT_EQ(parser_.canLoad(c.dir, c.file), c.allowed);
            EXPECT_EQ(traceLines(recorder), traces);
        }
    }
}

TEST_F(JsonPluginFileParserCanLoad, FullPathIsSplitAtItsLastSlash) {
    struct Case {
        const char* path;
        bool allowed;
        const char* pluginDirName; // null: answered without a query
        const char* subPath;
    };
    // "/usr/lib/Foo/" splits into "/usr/lib/Foo" and an empty file, which the pattern for "Foo"
    // refuses. Without the last slash the directory is "/usr/lib", which is not governed, so the
    // path is admitted.
    const Case cases[] = {
        {"/usr/lib/Foo/libA.so", true, "Foo", "libA.so"},
        {"/usr/lib/Foo/libB.so", false, "Foo", "libB.so"},
        {"/usr/lib/Foo/sub/libA.so", false, "Foo", "sub/libA.so"},
        {"/usr/lib/Foo/", false, "Foo", ""},
        {"/usr/lib/Foo", true, nullptr, nullptr},
        {"libA.so", true, nullptr, nullptr},
        {"/libA.so", true, nullptr, nullptr},
        {"", true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TestSupport::Recorder recorder;
        EXPECT_EQ(parser_.canLoad(c.path), c.allowed);
        EXPECT_EQ(traceLines(recorder),
                  c.pluginDirName ? queried(c.pluginDirName, c.subPath, c.allowed) : Strings{});
    }
}

TEST_F(JsonPluginFileParserCanLoad, UnreadListAdmitsEverythingWithoutTrace) {
    JsonPluginFileParser unread("CppPlugin");
    // This pattern would refuse libB.so, so the admissions below can only come from the list not
    // having been read.
    unread.pluginMap_["Foo"] = "^(libA.so)$";
    // The cast gives the list's elements one common type; a bare nullptr beside string literals
    // would not let it be deduced.
    for (const char* testVar : {static_cast<const char*>(nullptr), "", "/any"}) {
        std::unique_ptr<EnvGuard> guard(testVar ? new EnvGuard(TestPathVar, testVar)
                                                : new EnvGuard(TestPathVar));
        TestSupport::Recorder recorder;
        EXPECT_TRUE(unread.canLoad("/usr/lib/Foo", "libB.so"));
        EXPECT_TRUE(unread.canLoad("/work/testPlugins/Foo", "libB.so"));
        EXPECT_TRUE(unread.canLoad("/usr/lib/Foo/libB.so"));
        EXPECT_TRUE(unread.canLoad("/usr/lib/Bad/x"));
        EXPECT_EQ(traceLines(recorder), Strings{});
    }
}

TEST_F(JsonPluginFileParserCanLoad, InvalidPatternThrowsTheSameRegexErrorOnEveryCall) {
    // Three rounds, so that a failed compilation is not taken for a finished one on a later call.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        TestSupport::Recorder recorder;
        try {
            // The expression is ^(lib[.so)$, whose bracket is never closed, hence error_brack.
            parser_.canLoad("/usr/lib/Bad", "lib.so");
            ADD_FAILURE() << "no std::regex_error";
        } catch (const std::regex_error& error) {
            EXPECT_EQ(error.code(), std::regex_constants::error_brack);
        }
        // Compared before the next call, which uses the full-path form and adds its own trace to
        // the same recorder.
        EXPECT_EQ(traceLines(recorder),
                  Strings{"5 canLoad: PluginDirName: Bad PluginFileSubPath: lib.so"});
        EXPECT_THROW(parser_.canLoad("/usr/lib/Bad/lib.so"), std::regex_error);
    }
    // One bad entry doesn't disturb the queries for other plugins.
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
}

TEST_F(JsonPluginFileParserCanLoad, AnswersFollowTheCurrentPatternText) {
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    // The map is changed behind the parser's back, after a pattern for "Foo" has been compiled. An
    // answer from the old compiled pattern would admit libA.so here.
    parser_.pluginMap_["Foo"] = "^(libB.so)$";
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libB.so"));
    // Without its entry "Foo" is treated like any plugin the list doesn't know, whatever was
    // compiled for it before.
    parser_.pluginMap_.erase("Foo");
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Foo", "libB.so"));
    parser_.pluginMap_["Foo"] = "^(libA.so)$";
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
}

// Long texts too: a new text assigned over the old one, of the same length or not, an entry
// erased and inserted again, and a rewrite in place of a byte in the middle.
TEST_F(JsonPluginFileParserCanLoad, AnswersFollowALongPatternTextChangedAnyWay) {
    std::string names;
    // 40 names, libname100 to libname139, of 14 characters each with their bar and suffix: 560 in
    // all.
    for (int i = 0; i < 40; ++i)
        names += "|libname" + std::to_string(100 + i) + ".so";
    const std::string first = "^(libA.so" + names + ")$";
    const std::string second = "^(libB.so" + names + "|x)$";
    const std::string third = "^(libC.so" + names + ")$";
    // Equal length is the point: a check of the size alone would not notice the change from
    // `first` to `third`.
    ASSERT_EQ(first.size(), third.size());
    parser_.pluginMap_["Foo"] = first;
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    parser_.pluginMap_["Foo"] = second;
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libB.so"));
    parser_.pluginMap_.erase("Foo");
    parser_.pluginMap_["Foo"] = first;
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    parser_.pluginMap_["Foo"] = third;
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Foo", "libA.so"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libC.so"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libname120.so"));
    // Writing through the reference leaves the entry, its length and both ends of the text as they
    // were. Only a look at the whole text can find the change.
    std::string& inPlace = parser_.pluginMap_["Foo"];
    const std::size_t middle = inPlace.find("libname120");
    // The name starts at 9 + 20 * 14 + 1 = 290 in a text of 571 characters, so the changed byte
    // lies well over 64 from either end.
    ASSERT_GT(middle, 64u);
    ASSERT_LT(middle + 64, inPlace.size());
    // "libname" has seven letters, so this is the first digit: libname120 becomes libname920.
    inPlace[middle + 7] = '9';
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Foo", "libname120.so"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Foo", "libname920.so"));
}

// A classification that differs from the classic one: '_' counts as a letter.
class UnderscoreIsAlpha : public std::ctype<char> {
public:
    // The base class keeps the pointer to the table and doesn't copy it, so the table has to live
    // as long as the facet.
    UnderscoreIsAlpha() : std::ctype<char>(table()) {}

private:
    static const mask* table() {
        // A copy of the classic table, since that one is constant and shared. Being static, it
        // outlives every facet and locale that uses it.
        static std::vector<mask> masks(classic_table(), classic_table() + table_size);
        // The table is indexed by unsigned character values. Adding the bit leaves the other
        // classes of '_' as they are.
        masks[static_cast<unsigned char>('_')] |= alpha;
        return masks.data();
    }
};

class GlobalLocaleGuard {
public:
    explicit GlobalLocaleGuard(const std::locale& locale)
        : previous_(std::locale::global(locale)) {}
    ~GlobalLocaleGuard() { std::locale::global(previous_); }
    // A copy would put the old locale back a second time, perhaps after another guard had changed
    // it.
    GlobalLocaleGuard(const GlobalLocaleGuard&) = delete;
    GlobalLocaleGuard& operator=(const GlobalLocaleGuard&) = delete;

private:
    std::locale previous_;
};

// Only the C locales exist on the build machines, so the changed locale is one with its own
// character classification rather than a named one.
TEST_F(JsonPluginFileParserCanLoad, GlobalLocaleInForceAtEachCallApplies) {
    // Sets the start explicitly, so the first two answers don't depend on what the test program
    // left in force.
    GlobalLocaleGuard classic(std::locale::classic());
    // The pattern is ^([[:alpha:]]+)$, so the underscore alone decides this answer.
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Alpha", "lib_x"));
    EXPECT_TRUE(parser_.canLoad("/usr/lib/Alpha", "libx"));
    {
        // The locale takes over the facet and deletes it with its last copy, so the bare new needs
        // no delete.
        GlobalLocaleGuard underscore(std::locale(std::locale::classic(), new UnderscoreIsAlpha));
        EXPECT_TRUE(parser_.canLoad("/usr/lib/Alpha", "lib_x"));
        // Asked again, because this answer may come from the pattern compiled a moment ago.
        EXPECT_TRUE(parser_.canLoad("/usr/lib/Alpha", "lib_x"));
    }
    // The guard has put the classic locale back. A pattern compiled under the other one must not
    // go on answering.
    EXPECT_FALSE(parser_.canLoad("/usr/lib/Alpha", "lib_x"));
}

// Loads of different keys from different threads ask at once, for different plugin directories,
// with patterns for the engine among them; one more thread reads a list meanwhile. Every answer
// is the one a single thread gets.
TEST_F(JsonPluginFileParserCanLoad, ThreadsAskingAtOnceGetTheAnswersOfOneThread) {
    // Test mode throughout: the other parser reads the list from the test path.
    useList("{\"testPlugins\":[\"x/libT.so\"]}");
    // Entries and environment are settled before the first thread starts, and from then on parser_
    // is only asked. In test mode the directory "/w/testPluginsA" gives the plugin name
    // "testPluginsA".
    parser_.pluginMap_["testPluginsA"] = "^(libA.so|lib[0-9]+a.so|lib.*x.so)$";
    parser_.pluginMap_["testPluginsB"] = "^(libB.so|lib(b|c)+.so)$";
    parser_.pluginMap_["testPluginsW"] = "^(lib.*.so)$";
    struct Query {
        const char* dir;
        const char* file;
        bool allowed;
    };
    // "testPluginsC" has no entry and is refused. "lib\nx.so" is refused although the pattern is
    // lib.*.so, because a dot doesn't match a line feed.
    const Query queries[] = {
        {"/w/testPluginsA", "libA.so", true},    {"/w/testPluginsA", "lib12a.so", true},
        {"/w/testPluginsA", "lib12b.so", false}, {"/w/testPluginsA", "libqqx.so", true},
        {"/w/testPluginsB", "libbcb.so", true},  {"/w/testPluginsB", "libA.so", false},
        {"/w/testPluginsW", "libA.so", true},    {"/w/testPluginsW", "lib\nx.so", false},
        {"/w/testPlugins/x", "libT.so", true},   {"/w/testPluginsC", "libA.so", false},
    };
    const std::size_t count = sizeof queries / sizeof queries[0];
    // One counter for each thread, so none is shared and no lock is needed; they are read after
    // the joins.
    std::vector<int> wrong(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // There are ten queries and the second thread starts five further on: at i = 7 the
                // threads take queries 7 and 2. Each thread goes through all of them 300 times.
                const Query& q = queries[(i + t * 5) % count];
                // The comparison binds first, so each wrong answer adds 1.
                wrong[t] += parser_.canLoad(q.dir, q.file) != q.allowed;
            }
        });
    // Admitted both before the list is read and by the list; libU.so only before.
    JsonPluginFileParser reading("CppPlugin");
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
            // Runs while the main thread is inside parse(). libT.so is admitted both ways, so any
            // refusal counts as wrong.
            wrong[2] += !reading.canLoad("/w/testPlugins/x", "libT.so");
            // The answer depends on whether the list has been read yet, so it is not checked; the
            // call is there for the overlap with parse().
            reading.canLoad("/w/testPlugins/x/libU.so");
        }
    });
    // EXPECT and not ASSERT: returning here would destroy threads that have not been joined, which
    // ends the process.
    EXPECT_EQ(reading.parse(), 0);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(3));
    // With the list read, x/libU.so matches no pattern and is refused, so the earlier admissions
    // did not stick.
    EXPECT_FALSE(reading.canLoad("/w/testPlugins/x", "libU.so"));
}

} // namespace
