// Whole loads through loadPlugins against hostile plugin lists and file names: the host
// survives, the listed plugins load, and every answer is the engine's wherever it can answer.
#include "support/LoaderFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Regex.h"
#include <algorithm>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

// A file name with a line feed, and one with a carriage return, each a copy of a real plugin.
const std::string LineFeedName = "libB\neta.so";
const std::string CarriageReturnName = "libC\rhain0.so";

class AdmissionLoad : public LoaderFixture {
protected:
    // Fills testPlugins with libAlpha.so and libLone.so, libBeta.so and libChain0.so under odd
    // names and `extra` copies of libCycleP.so; then points the list at `entries`.
    void prepare(const std::vector<std::string>& entries,
                 const std::vector<std::string>& extra = {}) {
        dir_ = makePluginDir("testPlugins", {"libAlpha.so", "libLone.so"});
        TestSupport::copyFile(TestSupport::fixturePlugin("libBeta.so"), dir_ + "/" + LineFeedName);
        TestSupport::copyFile(TestSupport::fixturePlugin("libChain0.so"),
                              dir_ + "/" + CarriageReturnName);
        for (const std::string& name : extra)
            TestSupport::copyFile(TestSupport::fixturePlugin("libCycleP.so"), dir_ + "/" + name);
        std::string list = "{\"testPlugins\": [";
        for (std::size_t i = 0; i < entries.size(); ++i)
            list += (i ? ", \"" : "\"") + entries[i] + "\"";
        list_ = root_.write("list.json", list + "]}");
        pattern_.clear();
        for (const std::string& entry : entries) {
            std::string re;
            for (char c : entry)
                re += c == '*'   ? std::string(".*")
                      : c == '?' ? std::string(".")
                                 : std::string(1, c);
            pattern_ += (pattern_.empty() && &entry == &entries.front() ? "" : "|") + re;
        }
        pattern_ = "^(" + pattern_ + ")$";
        package_.reset(new TestSupport::EnvGuard("V9_CURRENT_PACKAGE", "pkg"));
        path_.reset(new TestSupport::EnvGuard("TEST_PLUGIN_JSON_FPATH", list_));
    }

    // The admitted sub paths, as the traces of canLoad give them.
    std::vector<std::string> admitted() const {
        std::vector<std::string> names;
        const std::string allowed = "Allowed to load Plugin: testPlugins/";
        for (const std::string& message : recorder_.messages(1, "canLoad"))
            if (message.compare(0, allowed.size(), allowed) == 0)
                names.push_back(message.substr(allowed.size()));
        return names;
    }

    // Every file of the directory that std::regex admits, where it can answer.
    std::vector<std::string> engineAdmits(const std::vector<std::string>& files) const {
        const std::regex regex(pattern_, std::regex::ECMAScript);
        std::vector<std::string> names;
        for (const std::string& file : files)
            if (std::regex_match(file, regex))
                names.push_back(file);
        return names;
    }

    std::vector<std::string> files(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> all = {"libAlpha.so", "libLone.so", LineFeedName,
                                        CarriageReturnName};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    std::string dir_;
    std::string list_;
    std::string pattern_;
    std::unique_ptr<TestSupport::EnvGuard> package_;
    std::unique_ptr<TestSupport::EnvGuard> path_;
};

std::vector<std::string> plainNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("libplugin" + std::to_string(i) + ".so");
    return names;
}

} // namespace

// Wildcards stop at line terminators, as the engine's "." does.
TEST_F(AdmissionLoad, WildcardsAnswerAsTheEngineForNamesWithLineTerminators) {
    prepare({"libAlpha.so", "libB?eta.so", "libC*hain0.so", "libLo*", "*"});
    load("testPlugins");
    EXPECT_THAT(inits(), UnorderedElementsAreArray({"init:alpha", "init:lone"}));
    EXPECT_THAT(admitted(), UnorderedElementsAreArray(engineAdmits(files())));
    EXPECT_THAT(admitted(), UnorderedElementsAreArray({"libAlpha.so", "libLone.so"}));
}

// An entry of 100,000 bytes used to overflow the stack while compiling, once a line feed in a
// file name sent the pattern to the engine.
TEST_F(AdmissionLoad, AHugePlainEntryBesideAnOddNameLoadsTheListedPlugins) {
    prepare({"libAlpha.so", std::string(100000, 'x'), "libLone.so"});
    load("testPlugins");
    EXPECT_THAT(inits(), UnorderedElementsAreArray({"init:alpha", "init:lone"}));
    EXPECT_THAT(admitted(), UnorderedElementsAreArray({"libAlpha.so", "libLone.so"}));
}

// 6,000 plain names used to exceed the engine's state limit, failing the load for a file
// that the list does not even name.
TEST_F(AdmissionLoad, ThousandsOfPlainNamesBesideAnOddNameLoadTheListedPlugins) {
    std::vector<std::string> entries = plainNames(6000);
    entries.push_back("libAlpha.so");
    prepare(entries);
    load("testPlugins");
    EXPECT_THAT(inits(), ElementsAre("init:alpha"));
    EXPECT_THAT(admitted(), ElementsAre("libAlpha.so"));
    EXPECT_THAT(recorder_.events, IsEmpty());
}

// A load looks at the list's texts whole before its first file: a text rewritten in place
// between loads, to one of the same length in the same buffer, counts for the next load.
TEST_F(AdmissionLoad, AListTextRewrittenInPlaceBetweenLoadsCountsForTheNextLoad) {
    prepare({"libAlpha.so", "libNotThereAtAll*.so"});
    load("testPlugins");
    EXPECT_THAT(admitted(), ElementsAre("libAlpha.so"));
    std::string& text =
        Plugin::Impl::SorterLoader::jsonPluginFileParser_.pluginMap_.at("testPlugins");
    const char* const buffer = text.data();
    const std::string other = "libLone\\.so";
    ASSERT_EQ(text.compare(2, other.size(), "libAlpha.so"), 0);
    std::copy(other.begin(), other.end(), &text[2]);
    ASSERT_EQ(text.data(), buffer);
    recorder_.clear();
    load("testPlugins");
    EXPECT_THAT(admitted(), ElementsAre("libLone.so"));
}

// Where the engine can answer, a list of hundreds of names with a few expressions among them
// admits exactly what it admits.
TEST_F(AdmissionLoad, AMixedListAdmitsWhatTheEngineAdmits) {
    std::vector<std::string> entries = plainNames(300);
    entries.push_back("libAl[a-z]+.so");
    entries.push_back("lib(Lone|L.one).so");
    entries.push_back("lib?eta.so");
    entries.push_back("libC.hain[0-9].so");
    const std::vector<std::string> extra = {"libCycle.so"};
    prepare(entries, extra);
    load("testPlugins");
    EXPECT_THAT(inits(), UnorderedElementsAreArray({"init:alpha", "init:lone"}));
    EXPECT_THAT(admitted(), UnorderedElementsAreArray(engineAdmits(files(extra))));
    EXPECT_THAT(admitted(), UnorderedElementsAreArray({"libAlpha.so", "libLone.so"}));
}

// One entry the engine cannot compile within its bounds makes the pattern invalid: every query
// of that directory fails alike, the host survives it, and other directories load.
TEST_F(AdmissionLoad, AnEntryBeyondTheEnginesBoundsIsAnInvalidPatternOnEveryCall) {
    prepare({"libAlpha.so", "x+" + std::string(100000, 'b')});
    makePluginDir("other", {"libChain0.so"});
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        try {
            load("testPlugins");
            ADD_FAILURE() << "no std::regex_error";
        } catch (const std::regex_error& error) {
            EXPECT_EQ(error.code(), std::regex_constants::error_complexity);
        }
    }
    EXPECT_THAT(inits(), IsEmpty());
    load("other");
    EXPECT_THAT(inits(), ElementsAre("init:chain0"));
}

// Nested quantifiers made the backtracking engine run for minutes on a long run of one letter.
TEST_F(AdmissionLoad, NestedQuantifiersAnswerWithoutBacktracking) {
    const std::vector<std::string> extra = {std::string(60, 'a')};
    prepare({"libAlpha.so", "(a+)+b", "lib(a|a)+x"}, extra);
    load("testPlugins");
    EXPECT_THAT(inits(), ElementsAre("init:alpha"));
    EXPECT_THAT(admitted(), ElementsAre("libAlpha.so"));
    EXPECT_THAT(recorder_.events, IsEmpty());
}
