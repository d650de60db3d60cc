// The dot rendering of a load report: every label is wrapped at 80 characters, so that
// Graphviz draws pictures of very long names, and a label that fits is written as it was.
#include <Orto/PluginLoader/LoadReport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

using Plugin::LoadReport;
using ::testing::HasSubstr;

// Counts copies of the text and not characters or bytes: 20 copies of "word " are 100 characters,
// and 81 copies of a two-byte character are 162 bytes.
std::string times(const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

/// The dot of a load of one plugin named `name`, in group "g".
std::string dotOf(const std::string& name) {
    LoadReport report;
    report.key = "k";
    report.pluginDir = "d";
    report.directory = "/d";
    report.sortRan = true;
    LoadReport::PluginEntry plugin;
    plugin.name = name;
    plugin.key = "k";
    plugin.group = "g";
    plugin.status = LoadReport::Status::Initialised;
    report.plugins.push_back(plugin);
    std::ostringstream out;
    Plugin::writeReportDot(out, report);
    return out.str();
}

TEST(LoadReportDot, ALabelWrapsAtEightyCharactersAfterItsLastBlankElseBetweenTwo) {
    const std::string a80 = std::string(80, 'a');
    // The "words" case has 100 characters, and the 80th is the blank after the 16th word, so four
    // words move down. In the case of the word after the last blank, 26 times 3 gives 78, and the
    // cut falls there because "cdefg" would reach 83.
    const struct {
        const char* name;
        std::string text;
        // Width is counted as shown, not as written. The escape character shows as the four
        // characters \x1b, so 76 letters fit beside it and 3 of the 79 wrap. An ampersand is
        // written with five characters but shows as one, so 79 letters fit.
        std::string label; ///< as the dot source writes it
    } cases[] = {
        {"short", "alpha", "alpha"},
        {"eighty", a80, a80},
        {"eighty-one", a80 + "b", a80 + "\\nb"},
        {"two hundred", a80 + a80 + "b", a80 + "\\n" + a80 + "\\nb"},
        {"words", times("word ", 20), times("word ", 16) + "\\n" + times("word ", 4)},
        {"a blank inside", "x" + std::string(85, 'y') + " z",
         "x" + std::string(79, 'y') + "\\nyyyyyy z"},
        {"a word after the last blank", times("ab ", 26) + "cdefg", times("ab ", 26) + "\\ncdefg"},
        {"two-byte characters", times("\xc3\xa9", 81), times("\xc3\xa9", 80) + "\\n\xc3\xa9"},
        {"an escape counts as it shows", "\x1b" + std::string(79, 'a'),
         "\\\\x1b" + std::string(76, 'a') + "\\naaa"},
        {"an entity counts as it shows", "&" + std::string(80, 'a'),
         "&amp;" + std::string(79, 'a') + "\\na"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing quote and bracket belong to the searched text, so a break too many at the
        // end of the label fails the case as well.
        EXPECT_THAT(dotOf(c.text), HasSubstr("    p0 [label=\"" + c.label + "\"];\n"));
    }
}

TEST(LoadReportDot, AShortLoadIsWrittenAsBefore) {
    EXPECT_EQ(dotOf("alpha"),
              "digraph plugins {\n"
              "  graph [rankdir=BT, fontname=\"Helvetica\", labelloc=t, label=\"plugin "
              "directory d, key \\\"k\\\"\"];\n"
              "  node [shape=box, style=\"rounded,filled\", fillcolor=white, "
              "fontname=\"Helvetica\"];\n"
              "  edge [fontname=\"Helvetica\", fontsize=10];\n"
              "  subgraph cluster_0 {\n"
              "    label=\"group g\";\n"
              "    style=dashed;\n"
              "    color=gray40;\n"
              "    p0 [label=\"alpha\"];\n"
              "  }\n"
              "}\n");
}

TEST(LoadReportDot, AMegabyteNameIsCutIntoLinesAndPiecesGraphvizTakes) {
    const std::string dot = dotOf(std::string(1000000, 'n'));
    const std::string opening = "    p0 [label=\"";
    const std::size_t start = dot.find(opening);
    ASSERT_NE(start, std::string::npos);
    // The joints between pieces also contain quotes, but none is followed by a bracket, so this
    // finds the end of the whole label.
    const std::size_t end = dot.find("\"];\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string label = dot.substr(start + opening.size(), end - start - opening.size());
    // Pieces of at most 16,000 bytes joined by " + ", lines of at most 80 characters.
    std::string joined;
    for (std::size_t at = 0; at <= label.size();) {
        // Without a further joint, find gives npos and min turns it into the end of the label. The
        // step of 5, the length of the joint, then passes the end and stops the loop.
        const std::size_t plus = std::min(label.find("\" + \"", at), label.size());
        EXPECT_LE(plus - at, 16000u);
        joined += label.substr(at, plus - at);
        at = plus + 5;
    }
    std::size_t lines = 0;
    // The bound includes the size itself, so a label that ended in a break would yield one more,
    // empty line and fail the comparison.
    for (std::size_t at = 0; at <= joined.size(); ++lines) {
        const std::size_t cut = std::min(joined.find("\\n", at), joined.size());
        EXPECT_EQ(joined.substr(at, cut - at), std::string(80, 'n')) << "line " << lines;
        at = cut + 2;
    }
    // 1,000,000 characters at 80 to a line make 12,500 full lines with nothing left over.
    EXPECT_EQ(lines, 12500u);
}

} // namespace
