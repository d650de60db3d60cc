// Names that are not UTF-8 in the tools' outputs: a standard JSON decoder reads the string of
// lib\xe9.so as that of lib\xc3\xa9.so, and the sibling key with the bytes tells them apart;
// plugin-inspect's text report escapes such bytes as --report does. The real tools over one
// directory holding both files.
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"
#include <Orto/PluginLoader/LoadReport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using TestSupport::JsonValue;
using TestSupport::ToolRun;

// Takes two digits at a time, so "66e961" gives the three bytes f, \xe9 and a. A lone last digit
// is dropped, and a pair with no leading digit, such as "zz", makes std::stoi throw, which the
// tests report through their catch blocks.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

/// The bytes of `object`'s name `key`: from its sibling "keyBytes" when there is one.
std::string raw(const JsonValue& object, const std::string& key) {
    // With no sibling the decoded string is returned as it stands, so a name that lost bytes
    // without getting a sibling shows up as a mismatch in the caller.
    return object.has(key + "Bytes") ? unhex(object[key + "Bytes"].string) : object[key].string;
}

// The sibling list runs parallel to the strings, and a null in it means that the string at that
// index is already exact. Strings "féa" and "ok" beside "66e961" and null give back f\xe9a and ok.
std::vector<std::string> rawList(const JsonValue& object, const std::string& key) {
    std::vector<std::string> words = object[key].strings();
    if (object.has(key + "Bytes"))
        for (std::size_t i = 0; i < words.size(); ++i)
            if (!object[key + "Bytes"][i].isNull())
                words[i] = unhex(object[key + "Bytes"][i].string);
    return words;
}

// Uppercase digits and odd lengths fail; the empty text passes.
bool isHex(const std::string& text) {
    return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/// Every "...Bytes" member beside a name: lowercase hex (null in a list for a valid item),
/// present only where the bytes are not UTF-8, which the decoded string then cannot carry.
void expectSoundBytes(const JsonValue& value, std::size_t& seen) {
    for (const auto& member : value.members) {
        const std::string& name = member.first;
        // The length test keeps size() - 5 from wrapping round on short names, and leaves out a
        // member called just "Bytes", which would have no sibling name.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "Bytes") == 0) {
            // Counted through the whole recursion, so that the caller can tell a document that
            // passed its checks from one that had nothing to check.
            ++seen;
            const std::string sibling = name.substr(0, name.size() - 5);
            // A failed ASSERT returns from this call alone; the callers further up go on with the
            // members and items that remain.
            ASSERT_TRUE(value.has(sibling)) << name;
            const JsonValue& bytes = member.second;
            if (bytes.type == JsonValue::Type::String) {
                EXPECT_TRUE(isHex(bytes.string)) << bytes.string;
                // A stray \xe9 is decoded as the two bytes \xc3\xa9, so string and bytes must
                // differ; equal ones would mean a sibling written for a valid name.
                EXPECT_NE(unhex(bytes.string), value[sibling].string) << name;
            } else {
                // Equal lengths are what lets rawList pair the two lists by index.
                ASSERT_EQ(bytes.size(), value[sibling].size()) << name;
                for (const JsonValue& item : bytes.items)
                    EXPECT_TRUE(item.isNull() || isHex(item.string)) << name;
            }
        }
        expectSoundBytes(member.second, seen);
    }
    for (const JsonValue& item : value.items)
        expectSoundBytes(item, seen);
}

// Both tests scan the same pair of plugins in "p". The tools' JSON goes to a second temporary
// directory, so no report lands among the files being searched.
class ReportBytes : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::copyFile(TestSupport::fixturePlugin("libLatin1.so"), latin1_);
        TestSupport::copyFile(TestSupport::fixturePlugin("libAlpha.so"), utf8_);
    }

    // Options go before the directory "p", which is relative to the search path. An option that
    // takes a value must come in `more` together with it.
    std::vector<std::string> args(const std::vector<std::string>& more) const {
        std::vector<std::string> all{"--key", "test", "--search-path", root_.path()};
        all.insert(all.end(), more.begin(), more.end());
        all.push_back("p");
        return all;
    }

    // Members are initialised in the order declared: dir_ is made inside root_, and both paths are
    // built from dir_, so this order must stay.
    TestSupport::TempDir root_{"report-bytes"};
    std::string dir_ = root_.mkdir("p");
    std::string latin1_ = dir_ + "/lib\xe9.so";
    std::string utf8_ = dir_ + "/lib\xc3\xa9.so";
    TestSupport::TempDir out_{"report-bytes-out"};
};

// Each tool's report is parsed right after its run, because both write to the same JSON path.
// Names are compared as bytes through raw and rawList, since the decoded strings can't tell the
// two files apart.
TEST_F(ReportBytes, EachNameThatIsNotUtf8CarriesItsBytesBesideItsString) {
    const std::string json = out_ / "report.json";
    const std::string events = out_ / "events.json";
    struct Tool {
        const char* path;
        std::vector<std::string> options;
    };
    // Only the host gets trace options; the length of its option list is what later selects the
    // trace check.
    const Tool tools[] = {
        {PLUGIN_HOST_PATH, {"--json", json, "--trace-events", events}},
        {PLUGIN_INSPECT_PATH, {"--json", json}},
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.path);
        const ToolRun run = TestSupport::runProgram(tool.path, args(tool.options));
        EXPECT_EQ(run.status, 0) << run.err;
        // A parse error or a bad hex pair is reported for this tool, and the loop still goes on to
        // the next one.
        try {
            const JsonValue doc = TestSupport::parseJson(TestSupport::readFile(json));
            std::size_t bytesKeys = 0;
            expectSoundBytes(doc, bytesKeys);
            EXPECT_GT(bytesKeys, 0u);

            // Both strings decode to the same text; only the bytes tell the files apart.
            std::vector<const JsonValue*> files;
            for (const JsonValue& file : doc["files"].items)
                if (file["path"].string == utf8_)
                    files.push_back(&file);
            // Fatal, because the lines below index both entries.
            ASSERT_EQ(files.size(), 2u);
            // Chosen by the sibling key, so the order of the two files in the report doesn't
            // matter. If neither had the key, files[1] would be taken and the path check below
            // would fail.
            const JsonValue& latin1 = files[0]->has("pathBytes") ? *files[0] : *files[1];
            const JsonValue& utf8 = &latin1 == files[0] ? *files[1] : *files[0];
            EXPECT_EQ(raw(latin1, "path"), latin1_);
            EXPECT_FALSE(utf8.has("pathBytes"));
            EXPECT_EQ(raw(utf8, "path"), utf8_);
            EXPECT_EQ(rawList(latin1, "plugins"),
                      (std::vector<std::string>{"caf\xe9", "d\xe9p", "other"}));
            std::vector<std::string> registered;
            for (const JsonValue& registration : latin1["registrations"].items)
                registered.push_back(raw(registration, "name") + "|" + raw(registration, "key"));
            EXPECT_EQ(registered,
                      (std::vector<std::string>{"caf\xe9|test", "d\xe9p|test", "other|k\xe9"}));

            std::vector<std::string> plugins;
            // Flattens each plugin to name|key|group|file| and then its features: a provided one
            // is followed by a space, a required one preceded by "<". A plugin with neither ends
            // in the last bar.
            for (const JsonValue& plugin : doc["plugins"].items) {
                std::string line = raw(plugin, "name") + "|" + raw(plugin, "key") + "|" +
                                   raw(plugin, "group") + "|" + raw(plugin, "file") + "|";
                for (const std::string& word : rawList(plugin, "provides"))
                    line += word + " ";
                for (const std::string& word : rawList(plugin, "requires"))
                    line += "<" + word;
                plugins.push_back(line);
            }
            // A superset, as the list also has room for plugins of the other file. The literals
            // are split after \xe9 because a following "a" would be read as a third hex digit of
            // the escape.
            EXPECT_THAT(plugins, ::testing::IsSupersetOf({
                                     "caf\xe9|test|gr\xe9|" + latin1_ +
                                         "|f\xe9"
                                         "a ok ",
                                     "d\xe9p|test|gr\xe9|" + latin1_ +
                                         "|<f\xe9"
                                         "a",
                                     "other|k\xe9|core|" + latin1_ + "|",
                                 }));
            // Without this flag a report lacking the edge would pass, as the checks in the loop
            // would not run.
            bool edgeSeen = false;
            for (const JsonValue& edge : doc["edges"].items)
                if (raw(edge, "dependent") == "d\xe9p") {
                    edgeSeen = true;
                    EXPECT_EQ(raw(edge, "provider"), "caf\xe9");
                    EXPECT_EQ(rawList(edge, "features"), std::vector<std::string>{"f\xe9"
                                                                                  "a"});
                }
            EXPECT_TRUE(edgeSeen);
            if (tool.options.size() > 2) {
                const JsonValue trace = TestSupport::parseJson(TestSupport::readFile(events));
                std::vector<std::string> opened;
                // Other categories of event are skipped. Each file must have exactly one open
                // event, in either order.
                for (const JsonValue& event : trace["traceEvents"].items)
                    if (event["cat"].string == "open")
                        opened.push_back(raw(event["args"], "path"));
                EXPECT_THAT(opened, ::testing::UnorderedElementsAre(latin1_, utf8_));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(ReportBytes, PluginInspectsTextEscapesThemAsTheReportDoesAndItsOrderAsTheHostsDoes) {
    const ToolRun text = TestSupport::runProgram(PLUGIN_INSPECT_PATH, args({}));
    EXPECT_EQ(text.status, 0) << text.err;
    // The doubled backslash expects four printed characters, \xe9, in place of the raw byte; the
    // UTF-8 name on the next line must come through unescaped.
    EXPECT_THAT(text.out, HasSubstr("file " + dir_ + "/lib\\xe9.so: declares\n"));
    EXPECT_THAT(text.out, HasSubstr("file " + utf8_ + ": declares\n"));
    EXPECT_THAT(text.out, HasSubstr("  plugin caf\\xe9 [gr\\xe9] provides \"f\\xe9"
                                    "a ok\" requires \"\"\n"));
    EXPECT_THAT(text.out, HasSubstr("  d\\xe9p (gr\\xe9)\n"));
    // The UTF-8 é is \xc3\xa9 and holds no \xe9, so the file name printed as it is can't trip this
    // search.
    EXPECT_EQ(text.out.find('\xe9'), std::string::npos) << text.out;

    const ToolRun report = TestSupport::runProgram(PLUGIN_HOST_PATH, args({"--report"}));
    EXPECT_THAT(report.out, HasSubstr("  caf\\xe9 [gr\\xe9]: initialised"));

    // The order is the host's, name for name.
    const ToolRun inspected = TestSupport::runProgram(PLUGIN_INSPECT_PATH, args({"--order"}));
    const ToolRun hosted = TestSupport::runProgram(PLUGIN_HOST_PATH, args({"--order"}));
    // Unlike the text report, --order prints raw bytes. This check also keeps the comparison below
    // from passing on two empty outputs.
    EXPECT_THAT(hosted.out, HasSubstr("caf\xe9 (gr\xe9)\n"));
    EXPECT_EQ(inspected.out, hosted.out);
}

/// A name from pieces that JSON writes each its own way: ASCII, UTF-8 of two to four bytes,
/// stray bytes, an unpaired surrogate and an overlong form (neither UTF-8), U+2028, controls,
/// quotes and backslashes.
std::string randomName(std::mt19937& random) {
    // Validity belongs to the joined name, not to its pieces: "\xc3" followed by "\xa9" makes a
    // valid é, and "\xe2\x82" followed by "\xa9" a valid three-byte character. That is why
    // expectName judges by the decoded string.
    static const char* const Pieces[] = {"a",
                                         "\xc3\xa9",
                                         "\xe9",
                                         "\xc3",
                                         "\xa9",
                                         "\xf0\x9f\x98\x80",
                                         "\xed\xa0\x80",
                                         "\xc0\xaf",
                                         "\xe2\x80\xa8",
                                         "\x01",
                                         "\x7f",
                                         "\"",
                                         "\\",
                                         "\xff",
                                         "\xe2\x82",
                                         "/"};
    std::string name;
    // Zero to six pieces, so empty names occur too. Taking remainders of the generator's own
    // output gives the same names with every standard library, which the distribution classes
    // don't promise.
    for (std::size_t count = random() % 7; count > 0; --count)
        name += Pieces[random() % (sizeof Pieces / sizeof Pieces[0])];
    return name;
}

/// The decoded string is the name exactly when the name is valid UTF-8; else the bytes are
/// beside it (a stray byte decodes to two, so the string cannot equal the name).
void expectName(const JsonValue& object, const std::string& key, const std::string& name) {
    EXPECT_EQ(raw(object, key), name) << key;
    // Checks both directions: a sibling missing from a damaged name fails, and so does a needless
    // one beside an exact name.
    EXPECT_EQ(object.has(key + "Bytes"), object[key].string != name) << key;
}

TEST(ReportBytesValue, EveryNameComesBackFromItsStringOrItsBytes) {
    // The seed is fixed, so the round number in a failure is enough to find the same names again.
    std::mt19937 random(20270105);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Plugin::LoadReport report;
        report.key = randomName(random);
        report.directory = "/d" + randomName(random);
        Plugin::LoadReport::File file;
        file.path = report.directory + "/" + randomName(random);
        report.files.push_back(file);
        Plugin::LoadReport::PluginEntry plugin;
        plugin.name = randomName(random);
        plugin.key = report.key;
        plugin.group = randomName(random);
        plugin.file = file.path;
        // A braced list is evaluated from left to right, so the two draws keep their order
        // whatever the compiler.
        plugin.provides = {randomName(random), randomName(random)};
        report.plugins.push_back(plugin);
        Plugin::LoadReport::Edge edge;
        // Drawn at random and so need not name a plugin of the report; the struct goes straight to
        // the writer and nothing is loaded.
        edge.dependent = randomName(random);
        edge.provider = plugin.name;
        edge.features = {plugin.provides[0]};
        report.edges.push_back(edge);

        std::ostringstream out;
        Plugin::writeReportJson(out, report);
        try {
            const JsonValue doc = TestSupport::parseJson(out.str());
            expectName(doc, "key", report.key);
            expectName(doc, "directory", report.directory);
            expectName(doc["files"][0], "path", file.path);
            const JsonValue& written = doc["plugins"][0];
            for (const char* key : {"name", "group", "file"})
                expectName(written, key,
                           std::string(key) == "name"    ? plugin.name
                           : std::string(key) == "group" ? plugin.group
                                                         : plugin.file);
            EXPECT_EQ(rawList(written, "provides"), plugin.provides);
            // One damaged item is enough to need the list: "a" and "\xe9" decode to "a" and "é",
            // which differs from what was provided, while two valid names must have no sibling.
            EXPECT_EQ(written.has("providesBytes"),
                      written["provides"].strings() != plugin.provides);
            expectName(doc["edges"][0], "dependent", edge.dependent);
            EXPECT_EQ(rawList(doc["edges"][0], "features"), edge.features);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << out.str();
        }
    }
}

} // namespace
