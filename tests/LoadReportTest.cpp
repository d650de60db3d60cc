// The load recorder and its renderings: JSON strings for any bytes, the warnings derived
// from a report, and whole loads of fixture plugins collected in process.
#include "support/JsonValue.h"
#include "support/LoaderFixture.h"

#include <Orto/PluginLoader/LoadReport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Plugin::FileDecision;
using Plugin::LoadReport;
using Kind = LoadReport::WarningKind;
using ::testing::HasSubstr;
using TestSupport::parseJson;

std::string json(const LoadReport& report) {
    std::ostringstream out;
    Plugin::writeReportJson(out, report);
    return out.str();
}

// Takes the writer as an argument, so the text, dot, timing and trace writers can share one
// helper; each is called with a stream and the report.
template <typename Render> std::string render(Render render, const LoadReport& report) {
    std::ostringstream out;
    render(out, report);
    return out.str();
}

// Keeps the order of the warnings, so comparing the result checks their order and number as well
// as their kinds.
std::vector<Kind> kinds(const LoadReport& report) {
    std::vector<Kind> out;
    for (const LoadReport::Warning& warning : report.warnings)
        out.push_back(warning.kind);
    return out;
}

// Sets the name and key and leaves the other fields at their defaults, which the tests use as an
// accepted registration. A rejected one is spelled out in full where it is needed.
LoadReport::Registration reg(const std::string& name, const std::string& key) {
    LoadReport::Registration registration;
    registration.name = name;
    registration.key = key;
    return registration;
}

// Returns the first plugin of that name, or null if there is none. The pointer leads into the
// report's own vector, so it is good only while that report lives and its plugins are not changed.
const LoadReport::PluginEntry* pluginOf(const LoadReport& report, const std::string& name) {
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.name == name)
            return &plugin;
    return nullptr;
}

std::vector<std::string> pluginNames(const LoadReport& report) {
    std::vector<std::string> names;
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        names.push_back(plugin.name);
    return names;
}

// This and the next function answer for the history of the process. They ignore their arguments,
// so a case can fix the answer without any load having run.
bool neverInitialised(const std::string&, const std::string&) {
    return false;
}
bool alwaysInitialised(const std::string&, const std::string&) {
    return true;
}

} // namespace

TEST(JsonString, EscapesQuotesControlsAndBytesThatAreNotUtf8) {
    // Valid UTF-8 stays as it is, apart from controls below U+0080 and the two JavaScript line
    // ends. In a sequence that is not valid, each offending byte is escaped by itself: e2 82
    // followed by "x" gives two escapes and a plain "x".
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", "\"\""},
        {"plain name", "\"plain name\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\n\r\t\x1b\x7f", "\"\\u000a\\u000d\\u0009\\u001b\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xc2\x85", "\"\xc2\x85\""},                       // a valid C1 control is kept
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""}, // JavaScript line ends
        {"lat\xe9n", "\"lat\\u00e9n\""},                    // a Latin-1 byte
        {"\xff\xfe", "\"\\u00ff\\u00fe\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                       // overlong "/"
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // a surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // above U+10FFFF
        {"\xe2\x82", "\"\\u00e2\\u0082\""},                       // cut short at the end
        {"\xe2\x82x", "\"\\u00e2\\u0082x\""},                     // cut short before ASCII
        {"\x80", "\"\\u0080\""},                                  // a lone continuation byte
    };
    for (const auto& c : cases) {
        // The expected text names the case because the input may hold bytes that do not print.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Plugin::jsonString(c.input), c.expected);
        EXPECT_NO_THROW(parseJson(Plugin::jsonString(c.input)));
    }
}

TEST(JsonString, EveryTwoByteTextGivesValidJsonThatKeepsTheBytesRecoverable) {
    // Decoding maps \u0080..\u00ff back to the byte; valid UTF-8 is never escaped that way.
    auto recover = [](const std::string& decoded, const std::string& original) {
        std::string bytes;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(decoded[i]);
            if ((c == 0xc2 || c == 0xc3) && i + 1 < decoded.size() &&
                original.find(decoded.substr(i, 2)) == std::string::npos) {
                // Rebuilds the byte from the pair: for c3 a9 the low two bits of c3 give c0, the
                // low six bits of a9 give 29, and together they are e9. The increment consumes the
                // second byte of the pair.
                bytes += static_cast<char>(((c & 0x03) << 6) | (decoded[++i] & 0x3f));
            } else {
                bytes += decoded[i];
            }
        }
        return bytes;
    };
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            // The braces make a string of these two characters; parentheses would be read as a
            // count and a character.
            const std::string text{static_cast<char>(a), static_cast<char>(b)};
            const std::string literal = Plugin::jsonString(text);
            // Declared outside the assertion, because the macro runs its statement in a block of
            // its own and a variable declared there would be gone on the next line.
            TestSupport::JsonValue value;
            // ASSERT ends the test at the first bad pair, so a general fault does not print up to
            // 65,536 failures.
            ASSERT_NO_THROW(value = parseJson(literal)) << a << " " << b << ": " << literal;
            ASSERT_EQ(recover(value.string, text), text) << a << " " << b;
        }
}

namespace {

/// A report of a successful directory-mode load under the key "k" of the directory "/d".
LoadReport baseReport() {
    LoadReport report;
    report.key = "k";
    report.pluginDir = "d";
    report.directory = "/d";
    report.sortRan = true;
    return report;
}

LoadReport::File opened(const std::string& path,
                        std::vector<LoadReport::Registration> registrations) {
    LoadReport::File file;
    file.path = path;
    // One millisecond, which the text rendering below shows as "1.000 ms".
    file.seconds = 0.001;
    file.registrations = std::move(registrations);
    return file;
}

// The underscore in requires_ is needed because the plain word is a keyword from C++20 on.
LoadReport::PluginEntry entry(const std::string& name, const std::string& group,
                              std::vector<std::string> provides, std::vector<std::string> requires_,
                              LoadReport::Status status, std::size_t order) {
    LoadReport::PluginEntry plugin;
    plugin.name = name;
    plugin.key = "k";
    plugin.group = group;
    // The path is derived from the name, so "a" gives "/d/liba.so". A case that wants the plugin
    // matched with its file has to use that same path in opened().
    plugin.file = "/d/lib" + name + ".so";
    plugin.provides = std::move(provides);
    plugin.requires_ = std::move(requires_);
    plugin.status = status;
    plugin.order = order;
    return plugin;
}

const LoadReport::Status Done = LoadReport::Status::Initialised;
const LoadReport::Status Other = LoadReport::Status::OtherGroup;

} // namespace

TEST(ComputeWarnings, EachKindIsRaisedFromTheReportAndOnlyThere) {
    struct Case {
        const char* name;
        LoadReport report;
        // The question computeWarnings asks about loads before this one. Only the answer for a
        // provider in another group changes a result below.
        bool (*initialisedBefore)(const std::string&, const std::string&);
        std::vector<Kind> expected;
        // Leave this empty when no warning is expected, because the texts are looked up in the
        // first warning.
        std::vector<std::string> mentioned; ///< texts the first warning must hold
    };
    std::vector<Case> cases;

    {
        LoadReport r = baseReport();
        r.files = {opened("/d/liba.so", {reg("a", "k")})};
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back({"a clean load", r, neverInitialised, {}, {}});
    }
    {
        LoadReport r = baseReport();
        r.files = {opened("/d/liba.so", {reg("a", "k")}),
                   opened("/d/libm.so", {reg("mistyped", "K")})};
        // Only "a" belongs to the load's key. "mistyped" sits in the files but not among the
        // plugins, and the difference between "K" and "k" is enough to make it another key.
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back({"other key",
                         r,
                         neverInitialised,
                         {Kind::OtherKey},
                         {"mistyped", "/d/libm.so", "\"K\"", "\"k\""}});
    }
    {
        LoadReport r = baseReport();
        // A rejected registration: the fields are name, key, accepted, error and the file that
        // registered the name first.
        LoadReport::Registration rejected{"a", "k", false, "Plugin a is already being registered.",
                                          "/d/liba.so"};
        r.files = {opened("/d/liba.so", {reg("a", "k")}), opened("/d/libcopy.so", {rejected})};
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back({"duplicate",
                         r,
                         neverInitialised,
                         {Kind::Duplicate},
                         {"a", "/d/libcopy.so", "/d/liba.so"}});
    }
    {
        LoadReport r = baseReport();
        r.files = {opened("/d/libp.so", {reg("p", "k")}), opened("/d/libq.so", {reg("q", "k")}),
                   opened("/d/libu.so", {reg("u", "k")})};
        // q comes first in the vector but has order 2, so the expected "p and q" must follow the
        // order and not the position. q alone provides t, which calls for no warning.
        r.plugins = {entry("q", "core", {"s", "t"}, {}, Done, 2),
                     entry("p", "core", {"s"}, {}, Done, 1),
                     entry("u", "core", {}, {"s"}, Done, 3)};
        // The edge records that u gets s from p, which lets the warning say so as a fact.
        r.edges = {{"u", "p", {"s"}, false}};
        cases.push_back({"shared feature with a dependent",
                         r,
                         neverInitialised,
                         {Kind::SharedFeature},
                         {"feature s", "p and q", "dependents get it from p"}});
    }
    {
        LoadReport r = baseReport();
        r.files = {opened("/d/libp.so", {reg("p", "k")}), opened("/d/libq.so", {reg("q", "k")})};
        // With no edge for s there is no dependent to speak of, so the text changes to what a
        // dependent would get.
        r.plugins = {entry("q", "core", {"s"}, {}, Done, 2),
                     entry("p", "core", {"s"}, {}, Done, 1)};
        cases.push_back({"shared feature nobody requires",
                         r,
                         neverInitialised,
                         {Kind::SharedFeature},
                         {"p and q", "would get it from p"}});
    }
    {
        LoadReport r = baseReport();
        // Both plugins provide s here too, but the sort already failed over it. The load's error
        // tells of that, so no warning repeats it.
        r.sortError = "p and q provide same features?";
        r.result = LoadReport::Result::Failed;
        r.error = r.sortError;
        r.files = {opened("/d/libp.so", {reg("p", "k")}), opened("/d/libq.so", {reg("q", "k")})};
        r.plugins = {entry("p", "core", {"s"}, {"x"}, LoadReport::Status::NotInitialised, 1),
                     entry("q", "core", {"s"}, {}, LoadReport::Status::NotInitialised, 2)};
        cases.push_back({"a shared feature the sort rejects", r, neverInitialised, {}, {}});
    }
    {
        LoadReport r = baseReport();
        r.group = "services";
        r.files = {opened("/d/libcore.so", {reg("core1", "k")}),
                   opened("/d/libsvc.so", {reg("svc", "k")})};
        // svc is initialised and requires log, while its provider belongs to another group and is
        // not initialised by this load. That pair raises the warning.
        r.plugins = {entry("core1", "core", {"log"}, {}, Other, 1),
                     entry("svc", "services", {}, {"log"}, Done, 2)};
        r.edges = {{"svc", "core1", {"log"}, false}};
        cases.push_back({"provider never initialised",
                         r,
                         neverInitialised,
                         {Kind::ProviderNotInitialised},
                         {"svc", "\"services\"", "core1", "\"core\"", "log"}});
        // The same report once more: if an earlier load initialised the provider, there is nothing
        // to warn of.
        cases.push_back({"provider initialised by an earlier load", r, alwaysInitialised, {}, {}});
    }
    {
        LoadReport r = baseReport();
        // The only plugin went to the key "other". Three warnings are expected: one for the key
        // and two of the kind NothingLoaded, so one kind may occur more than once in a report.
        r.files = {opened("/d/liba.so", {reg("a", "other")})};
        r.plugins = {};
        cases.push_back({"a directory with nothing for the key",
                         r,
                         neverInitialised,
                         {Kind::OtherKey, Kind::NothingLoaded, Kind::NothingLoaded},
                         {"\"other\""}});
    }
    {
        LoadReport r = baseReport();
        LoadReport::File again = opened("/d/liba.so", {});
        // A library that is already loaded registers nothing when it is opened again. This flag
        // tells that apart from a file without plugins, and no warning is raised.
        again.loadedBefore = true;
        r.files = {again};
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back(
            {"a second load of a directory loaded before", r, neverInitialised, {}, {}});
    }
    {
        LoadReport r = baseReport();
        // No directory was found and no sort ran, so a single NothingLoaded is expected, and its
        // text lists what was tried.
        r.directory.clear();
        r.sortRan = false;
        r.directoriesTried = {{"/usr/lib/d", false}};
        cases.push_back({"no directory",
                         r,
                         neverInitialised,
                         {Kind::NothingLoaded},
                         {"initialised nothing", "/usr/lib/d does not exist"}});
    }
    {
        LoadReport r = baseReport();
        r.group = "none";
        r.files = {opened("/d/liba.so", {reg("a", "k")})};
        // The plugin is there but in the group "core", so a load for "none" initialises nothing
        // and the warning has to name the group.
        r.plugins = {entry("a", "core", {}, {}, Other, 1)};
        cases.push_back({"a group nobody has",
                         r,
                         neverInitialised,
                         {Kind::NothingLoaded},
                         {"initialised nothing", "\"none\""}});
    }
    {
        LoadReport r = baseReport();
        LoadReport::File bad;
        bad.path = "/d/README";
        bad.outcome = FileDecision::Outcome::Failed;
        bad.reason = " Cannot open library: /d/README /d/README: file too short";
        r.files = {opened("/d/liba.so", {reg("a", "k")}), bad};
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back({"a file that fails in directory mode",
                         r,
                         neverInitialised,
                         {Kind::FileFailed},
                         {"/d/README", "file too short"}});
        // The case above keeps its own copy of the report, so changing r now affects only the next
        // one. With a file list the failure of a listed file counts as the load's error and not as
        // a warning.
        r.pluginFiles = "liba.so README";
        cases.push_back(
            {"a listed file's failure is the load's error", r, neverInitialised, {}, {}});
    }
    {
        LoadReport r = baseReport();
        // pluginFiles stays empty, as the list was never read. The warning therefore has to say
        // that every file of the directory was taken instead.
        r.listNotRead = true;
        r.listFile = "/bld/deps/pkg/CppPlugin.json";
        r.listReason = "Unable to open file";
        r.files = {opened("/d/liba.so", {reg("a", "k")})};
        r.plugins = {entry("a", "core", {}, {}, Done, 1)};
        cases.push_back({"an unread list",
                         r,
                         neverInitialised,
                         {Kind::ListNotRead},
                         {"/bld/deps/pkg/CppPlugin.json", "Unable to open file", "every file"}});
    }

    // Taken by a reference that is not const, since computeWarnings writes the warnings into the
    // report itself.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plugin::computeWarnings(c.report, c.initialisedBefore);
        EXPECT_EQ(kinds(c.report), c.expected);
        for (const std::string& text : c.mentioned)
            EXPECT_THAT(c.report.warnings.at(0).text, HasSubstr(text));
    }
}

TEST(LoadRecorder, IgnoresLoadsStartedFromAnInitAndRegistrationsOutsideALoad) {
    // The recorder takes an accepted plugin's group and features from its key's loader.
    Plugin::Impl::LoaderImpl::registerPlugin("k", "a", "g", "x", "", nullptr);
    Plugin::LoadRecorder recorder;
    // No load has started yet, so "early" must not show up in the report checked below.
    recorder.pluginRegistered({"k", "early", "", "", "", "/d/libearly.so", true, "", ""});
    recorder.loadStarted("k", "d", "", "/", "");
    EXPECT_FALSE(recorder.finished());
    recorder.directoryChosen("/d");
    recorder.pluginRegistered({"k", "a", "g", "x", "", "/d/liba.so", true, "", ""});
    FileDecision opened;
    opened.path = "/d/liba.so";
    opened.seconds = 0.25;
    recorder.fileDecided(opened);

    // A second start before the first has finished counts as a nested load. Its directory,
    // registration and file are dropped even though it has the same key, and only nestedLoads
    // keeps a trace of it.
    recorder.loadStarted("k", "nested", "", "/", "");
    recorder.directoryChosen("/nested");
    recorder.pluginRegistered({"k", "n", "", "", "", "/nested/libn.so", true, "", ""});
    FileDecision nested;
    nested.path = "/nested/libn.so";
    recorder.fileDecided(nested);
    // Ends the nested load only, so the recorder must not yet call itself finished. Starts and
    // ends have to pair up for the outer load to be recognised.
    recorder.loadFinished("");
    EXPECT_FALSE(recorder.finished());

    recorder.loadFinished("");
    ASSERT_TRUE(recorder.finished());
    const LoadReport& report = recorder.report();
    // Still the outer directory, although the nested load chose "/nested" later.
    EXPECT_EQ(report.directory, "/d");
    EXPECT_EQ(report.nestedLoads, 1u);
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].plugins(), std::vector<std::string>{"a"});
    EXPECT_EQ(report.files[0].seconds, 0.25);
    // Without a sort, the plugins are the load's own registrations.
    EXPECT_EQ(pluginNames(report), std::vector<std::string>{"a"});
    EXPECT_EQ(report.plugins[0].provides, std::vector<std::string>{"x"});
    EXPECT_EQ(report.plugins[0].file, "/d/liba.so");

    // The next load starts a fresh report.
    recorder.loadStarted("k2", "e", "", "", "");
    // A non-empty error is what makes the result Failed; the outer load above ended with an empty
    // one.
    recorder.loadFinished("boom");
    EXPECT_EQ(recorder.report().key, "k2");
    EXPECT_TRUE(recorder.report().files.empty());
    EXPECT_EQ(recorder.report().result, LoadReport::Result::Failed);
    EXPECT_EQ(recorder.report().error, "boom");
}

using LoadRecorderLoad = LoaderFixture;

// A recorder of a class derived from LoadRecorder is told of a load through the observer's
// callbacks, while the recorder itself is told directly: each real load below must be recorded
// alike either way.
struct CallbackRecorder : Plugin::LoadRecorder {};

class LoadRecorderKinds : public LoaderFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter picks the class: true gives the derived recorder, which hears of the load
    // through the callbacks, and false gives the base class itself.
    std::unique_ptr<Plugin::LoadRecorder> makeRecorder() const {
        if (GetParam())
            return std::unique_ptr<Plugin::LoadRecorder>(new CallbackRecorder);
        return std::unique_ptr<Plugin::LoadRecorder>(new Plugin::LoadRecorder);
    }
};

INSTANTIATE_TEST_SUITE_P(Recorders, LoadRecorderKinds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Becomes the end of the test's name, so a failure shows which of the
                             // two ways it happened in.
                             return info.param ? "ThroughCallbacks" : "Direct";
                         });

TEST_P(LoadRecorderKinds, CollectsFilesPluginsEdgesAndInitsOfARealLoad) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libMistyped.so"});
    const std::unique_ptr<Plugin::LoadRecorder> made = makeRecorder();
    Plugin::LoadRecorder& recorder = *made;
    {
        Plugin::LoadRecorder::Installed installed(recorder);
        // The list is not in name order, but the report is: alpha comes first and mistyped last,
        // and the indices 0 and 3 below rely on that.
        load("p", "libGamma.so libBeta.so libAlpha.so libMistyped.so", "core");
    }
    ASSERT_TRUE(recorder.finished());
    const LoadReport& report = recorder.report();
    EXPECT_EQ(report.result, LoadReport::Result::Loaded);
    EXPECT_EQ(report.directory, root_ / "p");
    ASSERT_EQ(report.files.size(), 4u);
    EXPECT_EQ(report.files[0].path, root_ / "p/libAlpha.so");
    EXPECT_EQ(report.files[0].plugins(), std::vector<std::string>{"alpha"});
    // The fixture registers under "Test" while the load is for "test". Keys differ by case, so
    // this plugin is reported but neither sorted nor initialised.
    EXPECT_EQ(report.files[3].registrations.at(0).key, "Test");
    for (const LoadReport::File& file : report.files) {
        EXPECT_EQ(file.outcome, FileDecision::Outcome::Opened) << file.path;
        EXPECT_GT(file.seconds, 0) << file.path;
    }
    // Sorted plugins of the key, then the one under another key.
    EXPECT_EQ(pluginNames(report),
              (std::vector<std::string>{"alpha", "beta", "gamma", "mistyped"}));
    EXPECT_EQ(pluginOf(report, "alpha")->status, LoadReport::Status::Initialised);
    EXPECT_EQ(pluginOf(report, "gamma")->status, LoadReport::Status::OtherGroup);
    EXPECT_EQ(pluginOf(report, "mistyped")->key, "Test");
    EXPECT_EQ(pluginOf(report, "mistyped")->status, LoadReport::Status::NotInitialised);
    EXPECT_EQ(pluginOf(report, "beta")->group, "core");
    EXPECT_EQ(pluginOf(report, "beta")->file, root_ / "p/libBeta.so");
    // One edge leads from beta to alpha and the other starts at gamma, which requires y. Edges
    // come from the sort, so gamma has one even though its group keeps it from being initialised.
    ASSERT_EQ(report.edges.size(), 2u);
    EXPECT_EQ(report.edges[0].dependent, "beta");
    EXPECT_EQ(report.edges[0].provider, "alpha");
    EXPECT_EQ(report.edges[0].features, std::vector<std::string>{"x"});
    EXPECT_EQ(kinds(report), std::vector<Kind>{Kind::OtherKey});
    // The total also covers the loader's own work, such as the search and the sort, so it must
    // exceed opening and init together.
    EXPECT_GT(report.totalSeconds, report.openSeconds() + report.initSeconds());
    // A question to the whole process by key and name, not to this recorder. gamma was loaded but
    // not initialised, so it does not count.
    EXPECT_TRUE(Plugin::LoadRecorder::initialisedInProcess("test", "alpha"));
    EXPECT_FALSE(Plugin::LoadRecorder::initialisedInProcess("test", "gamma"));
}

TEST_P(LoadRecorderKinds, AFailedSortListsThePluginsInRegistrationOrderWithTheCycle) {
    makePluginDir("p", {"libAlpha.so", "libCycleP.so", "libCycleQ.so", "libBehind.so"});
    const std::unique_ptr<Plugin::LoadRecorder> made = makeRecorder();
    Plugin::LoadRecorder& recorder = *made;
    Plugin::LoadRecorder::Installed installed(recorder);
    EXPECT_THROW(load("p", "libCycleQ.so libCycleP.so libBehind.so libAlpha.so"),
                 Plugin::Exception);
    const LoadReport& report = recorder.report();
    EXPECT_EQ(report.result, LoadReport::Result::Failed);
    EXPECT_EQ(report.error, "Plugins have cyclic requirements");
    EXPECT_EQ(report.sortError, report.error);
    EXPECT_EQ(pluginNames(report), (std::vector<std::string>{"alpha", "behind", "cycp", "cycq"}));
    // alpha could be sorted and is absent. behind requires a plugin on the cycle and so stays
    // unsorted with it, though it is not on the cycle itself.
    EXPECT_EQ(report.unsorted, (std::vector<std::string>{"behind", "cycp", "cycq"}));
    std::vector<std::string> cycle;
    for (const LoadReport::Edge& edge : report.edges)
        if (edge.onCycle)
            cycle.push_back(edge.dependent + "->" + edge.provider);
    // Sorted so that the comparison does not depend on the order in which the edges were recorded.
    std::sort(cycle.begin(), cycle.end());
    EXPECT_EQ(cycle, (std::vector<std::string>{"cycp->cycq", "cycq->cycp"}));

    const std::string dot = render(Plugin::writeReportDot, report);
    EXPECT_THAT(dot, HasSubstr("sort failed: Plugins have cyclic requirements"));
    // Both cycle edges red, the edge from behind to cycp (not on the cycle) not.
    std::size_t red = 0;
    // Goes through the dot text line by line and counts only lines with an arrow, so red in a node
    // or label does not add to the count.
    std::istringstream lines(dot);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" -> ") != std::string::npos && line.find("color=red") != std::string::npos)
            ++red;
    EXPECT_EQ(red, 2u);
}

TEST_P(LoadRecorderKinds, AnInitThatThrowsIsNamedWithItsText) {
    makePluginDir("p", {"libAlpha.so", "libThrowsPluginException.so"});
    const std::unique_ptr<Plugin::LoadRecorder> made = makeRecorder();
    Plugin::LoadRecorder& recorder = *made;
    Plugin::LoadRecorder::Installed installed(recorder);
    EXPECT_THROW(load("p", "libAlpha.so libThrowsPluginException.so"), Plugin::Exception);
    const LoadReport& report = recorder.report();
    const LoadReport::PluginEntry* thrower = pluginOf(report, "thrower");
    // Ends the test here if the plugin is absent, because the pointer is used right after.
    ASSERT_NE(thrower, nullptr);
    EXPECT_EQ(thrower->status, LoadReport::Status::Threw);
    EXPECT_EQ(thrower->initError, "init of thrower failed");
    EXPECT_EQ(report.error, "init of thrower failed");
    // The time between "threw in" and the error text differs from run to run, so the line is
    // checked in two parts around it.
    EXPECT_THAT(render(Plugin::writeReportText, report),
                HasSubstr("thrower [no group]: threw in "));
    EXPECT_THAT(render(Plugin::writeReportText, report), HasSubstr(": init of thrower failed\n"));
}

TEST_P(LoadRecorderKinds, APluginRegisteredFromAnInitIsReportedAndInitialised) {
    makePluginDir("p", {"libSpawner.so"});
    const std::unique_ptr<Plugin::LoadRecorder> made = makeRecorder();
    Plugin::LoadRecorder& recorder = *made;
    Plugin::LoadRecorder::Installed installed(recorder);
    load("p", "libSpawner.so");
    const LoadReport& report = recorder.report();
    EXPECT_EQ(pluginNames(report), (std::vector<std::string>{"spawner", "spawner-late"}));
    // The plugin is registered while an init runs and no library is being opened, so there is no
    // file to name.
    EXPECT_EQ(pluginOf(report, "spawner-late")->file, "");
    EXPECT_EQ(pluginOf(report, "spawner-late")->status, LoadReport::Status::Initialised);
}

TEST_P(LoadRecorderKinds, TheJsonAndTraceEventsOfALoadAreValidAndCarryItsData) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so"});
    const std::unique_ptr<Plugin::LoadRecorder> made = makeRecorder();
    Plugin::LoadRecorder& recorder = *made;
    {
        Plugin::LoadRecorder::Installed installed(recorder);
        load("p", "libAlpha.so libBeta.so libGamma.so", "core");
    }
    const LoadReport& report = recorder.report();
    const TestSupport::JsonValue doc = parseJson(json(report));
    EXPECT_EQ(doc["key"].string, "test");
    EXPECT_EQ(doc["directory"].string, root_ / "p");
    EXPECT_EQ(doc["group"].string, "core");
    EXPECT_EQ(doc["result"].string, "loaded");
    // An absent error is written as null and not as an empty string, and the same holds for a
    // file's reason below.
    EXPECT_TRUE(doc["error"].isNull());
    ASSERT_EQ(doc["files"].size(), 3u);
    const TestSupport::JsonValue& file = doc["files"][1];
    EXPECT_EQ(file["path"].string, root_ / "p/libBeta.so");
    EXPECT_EQ(file["outcome"].string, "opened");
    EXPECT_TRUE(file["reason"].isNull());
    EXPECT_GT(file["seconds"].number, 0);
    EXPECT_EQ(file["plugins"].strings(), std::vector<std::string>{"beta"});
    ASSERT_EQ(doc["plugins"].size(), 3u);
    const TestSupport::JsonValue& gamma = doc["plugins"][2];
    EXPECT_EQ(gamma["name"].string, "gamma");
    EXPECT_EQ(gamma["key"].string, "test");
    EXPECT_EQ(gamma["group"].string, "extra");
    EXPECT_EQ(gamma["file"].string, root_ / "p/libGamma.so");
    EXPECT_EQ(gamma["provides"].strings(), std::vector<std::string>{});
    EXPECT_EQ(gamma["requires"].strings(), std::vector<std::string>{"y"});
    EXPECT_EQ(gamma["status"].string, "other-group");
    // gamma's init did not run, so its time is a plain 0 and the field is still there.
    EXPECT_EQ(gamma["initSeconds"].number, 0);
    EXPECT_EQ(doc["plugins"][0]["status"].string, "initialised");
    EXPECT_EQ(doc["warnings"].size(), 0u);

    const TestSupport::JsonValue trace = parseJson(render(Plugin::writeReportTraceEvents, report));
    std::vector<std::string> names;
    for (const TestSupport::JsonValue& event : trace["traceEvents"].items) {
        // "X" is a complete event in the trace format: one entry carries both its start and its
        // duration, so no separate end event has to match it.
        EXPECT_EQ(event["ph"].string, "X");
        EXPECT_GE(event["ts"].number, 0);
        EXPECT_GE(event["dur"].number, 0);
        EXPECT_EQ(event["pid"].type, TestSupport::JsonValue::Type::Number);
        EXPECT_EQ(event["tid"].type, TestSupport::JsonValue::Type::Number);
        names.push_back(event["name"].string);
    }
    // The load itself comes first, then the opens, then the inits. gamma was opened but not
    // initialised, so it has an open event and no init event.
    EXPECT_EQ(names, (std::vector<std::string>{"load p", "open libAlpha.so", "open libBeta.so",
                                               "open libGamma.so", "init alpha", "init beta"}));
}

TEST(LoadReportRender, NamesWithControlCharactersAndBadBytesStayOneLineEverywhere) {
    LoadReport report = baseReport();
    // A line feed and the byte ff in the path and an escape character in the name: each could
    // break a line, a terminal or the encoding if it were written raw.
    report.files = {opened("/d/lib\nevil\xff.so", {reg("na\x1bme", "k")})};
    report.plugins = {entry("na\x1bme", "gr\"oup", {"f\n"}, {}, Done, 1)};
    // entry() made a path from the plugin's name; it is replaced so that the plugin and the file
    // agree.
    report.plugins[0].file = report.files[0].path;
    const std::string text = render(Plugin::writeReportText, report);
    // The text form writes the bytes as visible escapes and shows the path relative to the load's
    // directory.
    EXPECT_THAT(text, HasSubstr("opened lib\\nevil\\xff.so in 1.000 ms\n"));
    EXPECT_THAT(text, HasSubstr("      registered na\\x1bme\n"));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const TestSupport::JsonValue doc = parseJson(json(report));
    EXPECT_EQ(doc["plugins"][0]["name"].string, "na\x1bme");
    EXPECT_EQ(doc["files"][0]["path"].string, "/d/lib\nevil\xc3\xbf.so");
    const std::string dot = render(Plugin::writeReportDot, report);
    // The backslash is doubled in the dot source, so that Graphviz shows \x1b as text and does not
    // take it for an escape of its own.
    EXPECT_THAT(dot, HasSubstr("[label=\"na\\\\x1bme\"]"));
    EXPECT_THAT(dot, HasSubstr("label=\"group gr\\\"oup\""));
    EXPECT_THAT(render(Plugin::writeReportTimings, report), HasSubstr("na\\x1bme (/d/lib\\nevil"));
}

TEST(LoadReportRender, TimingsListThePluginsSlowestFirstWithTheLoadersShare) {
    LoadReport report = baseReport();
    report.files = {opened("/d/libslow.so", {reg("slow", "k")}),
                    opened("/d/libfast.so", {reg("fast", "k")}), opened("/d/libempty.so", {})};
    // The rows rank by opening plus init: slow has 4 + 3 = 7 ms, the file without a plugin 2 ms
    // and fast 1 + 0.5 = 1.5 ms. Opening time alone would give the same order, so the 7.000
    // checked below is what shows the sum.
    report.files[0].seconds = 0.004;
    report.files[1].seconds = 0.001;
    report.files[2].seconds = 0.002;
    // fast is listed first and also has the lower order, so finding slow on top shows that the
    // rows are really sorted by time.
    report.plugins = {entry("fast", "g", {}, {}, Done, 1), entry("slow", "g", {}, {}, Done, 2)};
    report.plugins[0].initSeconds = 0.0005;
    report.plugins[1].initSeconds = 0.003;
    report.totalSeconds = 0.020;
    const std::string timings = render(Plugin::writeReportTimings, report);
    const auto at = [&](const std::string& text) { return timings.find(text); };
    EXPECT_LT(at("  slow (/d/libslow.so)"), at("  (no plugin) (/d/libempty.so)"));
    EXPECT_LT(at("  (no plugin) (/d/libempty.so)"), at("  fast (/d/libfast.so)"));
    EXPECT_THAT(timings, HasSubstr("       7.000        4.000        3.000  slow"));
    // Opening is 4 + 1 + 2 = 7 ms and init 3 + 0.5 = 3.5 ms. Of 20 ms that leaves 9.5 ms for the
    // loader, which is 47.5%.
    EXPECT_THAT(timings, HasSubstr("load 20.000 ms: opening 7.000 ms, init 3.500 ms, the loader's "
                                   "own share 9.500 ms (47.5%)\n"));
}

TEST_F(LoadRecorderLoad, LoadsPerGroupSeeWhatEarlierRecordedLoadsInitialised) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so"});
    const std::string files = "libAlpha.so libBeta.so libGamma.so";
    // Installs each recorder for one load only, so every report covers one group and the recorders
    // do not hear each other's loads.
    auto recorded = [&](Plugin::LoadRecorder& recorder, const std::string& group) {
        Plugin::LoadRecorder::Installed installed(recorder);
        load("p", files, group);
    };
    // Each report is asked for only after the last load: each still tells what the process
    // had seen by the end of its own load.
    Plugin::LoadRecorder extraFirst, core, extraAgain;
    recorded(extraFirst, "extra");
    recorded(core, "core");
    recorded(extraAgain, "extra");

    // gamma is initialised while beta, which provides what it requires, is in "core" and has not
    // been initialised by any load so far.
    EXPECT_EQ(kinds(extraFirst.report()), std::vector<Kind>{Kind::ProviderNotInitialised});
    EXPECT_THAT(extraFirst.report().warnings.at(0).text, HasSubstr("provider beta"));
    EXPECT_FALSE(extraFirst.report().files.at(0).loadedBefore);
    EXPECT_EQ(kinds(core.report()), std::vector<Kind>{});
    // Nothing registers the second time round, and that is no warning.
    const LoadReport& again = extraAgain.report();
    // Now the load of "core" has initialised beta, so the same group gives no warning this time.
    EXPECT_EQ(kinds(again), std::vector<Kind>{});
    for (const LoadReport::File& file : again.files) {
        EXPECT_TRUE(file.loadedBefore) << file.path;
        EXPECT_TRUE(file.registrations.empty()) << file.path;
    }
    // The plugins, their files and groups come from the loads that registered them.
    EXPECT_EQ(pluginNames(again), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(pluginOf(again, "beta")->file, root_ / "p/libBeta.so");
    EXPECT_EQ(pluginOf(again, "beta")->group, "core");
    EXPECT_EQ(pluginOf(again, "gamma")->status, LoadReport::Status::Initialised);
}
