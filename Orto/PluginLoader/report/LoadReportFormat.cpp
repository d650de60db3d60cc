// The renderings of a LoadReport: text, JSON, Graphviz dot, Chrome trace events, timings.
#include <Orto/PluginLoader/LoadReport.h>
#include <Vorn/Trace.h>

#include "report/ReportText.h"
#include "support/Paths.h"
#include "support/SkipReason.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <map>
#include <set>
#include <sstream>

namespace Plugin {

namespace Impl {

/// Length of the well-formed UTF-8 sequence at `i`, or 0 when the byte there starts none.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // `i` must be inside the text. Results for some inputs: 1 for "a", 2 for the bytes c3 a9, 0
    // for a lone a9.
    const unsigned char b = byte(i);
    if (b < 0x80)
        return 1;
    // From here the lead byte fixes the length, and for a few lead bytes also a narrower range for
    // the second byte. 80 to bf are continuation bytes, c0 and c1 could only start overlong forms,
    // and f5 and above lie past Unicode; all of these end in the final else with 0.
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf; // range of the second byte
    if (b >= 0xc2 && b <= 0xdf)
        length = 2;
    else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        if (b == 0xe0)
            low = 0xa0; // no overlong forms
        else if (b == 0xed)
            high = 0x9f; // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        if (b == 0xf0)
            low = 0x90;
        else if (b == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else
        return 0;
    // The length test must come first: it keeps byte(i + 1) and the loop below from reading past
    // the end. A sequence cut off by the end of the text therefore yields 0, such as e2 82 with
    // its third byte missing.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
            return 0;
    return length;
}

/// A name for one line of text or a dot label: control characters escaped as
/// Vorn::escapeControl does, and bytes that are not well-formed UTF-8 as \xHH.
std::string printable(const std::string& text) {
    std::string clean;
    for (std::size_t i = 0; i < text.size();) {
        // A bad byte is escaped alone and the scan goes on at the very next one, so valid text
        // after it is kept. The bytes e2 82 followed by "a" become \xe2\x82a.
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            // Backslash, x, two hex digits and the terminator make exactly 5 bytes. The cast to
            // unsigned char below is what holds it to two digits: a negative char would be widened
            // to an int and printed as eight.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
            clean += hex;
            ++i;
        } else {
            clean.append(text, i, length);
            i += length;
        }
    }
    return Vorn::escapeControl(clean);
}

/// A number for JSON, independent of the locale; non-finite values as 0.
std::string number(double value, int decimals) {
    // JSON has no way to write infinity or NaN, and the stream would print them as words that
    // break the document.
    if (!std::isfinite(value))
        value = 0;
    std::ostringstream out;
    // The classic locale guarantees a point as decimal sign and no digit grouping, and the fixed
    // format rules out exponents: 1234.5 with 3 decimals is "1234.500" whatever the program's
    // locale.
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

// Lets a reader of the JSON tell an absent value, null, from one that is present but empty, "".
std::string jsonOrNull(bool present, const std::string& text) {
    return present ? jsonString(text) : "null";
}

// An empty list gives "[]". The separator goes before every item but the first, as JSON allows no
// trailing comma.
std::string jsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + jsonString(items[i]);
    return out + "]";
}

/// The file's cause as text: the loader's own, or the one of its skip.
std::string fileReason(const LoadReport::File& file) {
    // The recorded reason wins over anything derived. An opened file returns here even if its
    // reason is empty, because the fallbacks below describe files that were not opened.
    if (!file.reason.empty() || file.outcome == FileDecision::Outcome::Opened)
        return file.reason;
    if (file.skip != FileDecision::Skip::None)
        return Impl::skipReason(file.skip, file.fileCtime, file.ctimeLimit, file.listFile);
    return file.outcome == FileDecision::Outcome::Failed ? "failed" : "skipped";
}

} // namespace Impl

using Impl::fileReason;
using Impl::jsonArray;
using Impl::jsonOrNull;
using Impl::number;
using Impl::printable;
using Impl::utf8Length;

namespace {

// Takes seconds, as the report stores them: 0.0125 becomes "12.500 ms". Through `number`, a
// non-finite time is shown as 0.000 ms.
std::string ms(double seconds) {
    return number(seconds * 1e3, 3) + " ms";
}

std::string joinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

/// A path below the report's directory as its name there; others as they are.
std::string shortPath(const LoadReport& report, const std::string& path) {
    // The character after the prefix must be a slash, so that with the directory /a/b the path
    // /a/b/c becomes "c" while /a/bc/d stays whole. The size test requires at least one character
    // after that slash, so the result is never empty for a path that was not.
    const std::string& dir = report.directory;
    if (!dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/')
        return path.substr(dir.size() + 1);
    return path;
}

// Looks at the path relative to the report's directory, so only entries directly in it match: with
// the directory /a, "/a/.." is one and "/a/sub/.." is not.
bool isDotEntry(const LoadReport& report, const std::string& path) {
    const std::string name = shortPath(report, path);
    return name == "." || name == "..";
}

// The words are joined first and escaped as one text; the word "nothing" stands for an empty list.
std::string orNothing(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out.empty() ? "nothing" : printable(out);
}

std::string orAll(const std::string& text) {
    return text.empty() ? "(all)" : printable(text);
}

/// Graphviz refuses a quoted string longer than 16,384 bytes: a longer text is written as
/// pieces joined by its `+`, each cut between two characters.
const std::size_t DotPieceBytes = 16000;

/// Graphviz also refuses a label wider than 65,535 points, as a name of 100,000 bytes is: each
/// line of a label is wrapped at this many characters.
const std::size_t DotLabelColumns = 80;

/// The characters of `text` (well-formed UTF-8, as `printable` leaves it) from `from` to `to`.
std::size_t columnsOf(const std::string& text, std::size_t from, std::size_t to) {
    // `from` has to be the start of a character. The minimum step of 1 keeps the loop moving if a
    // byte starts no valid sequence, where utf8Length gives 0 and `k` would stand still.
    std::size_t columns = 0;
    for (std::size_t k = from; k < to; k += std::max<std::size_t>(utf8Length(text, k), 1))
        ++columns;
    return columns;
}

/// `text` in lines of at most DotLabelColumns characters, each cut after its last blank where
/// it has one, else between two characters; no byte is dropped.
std::vector<std::string> wrapped(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t columns = 0;
    std::size_t afterBlank = 0; // just after the line's last blank; `start` or less: none
    for (std::size_t k = 0; k < text.size();) {
        // The line is full before the character at `k` is added. Take 100 letters with a blank at
        // index 70: at k = 80 the line is cut at 71, the 9 characters already passed are counted
        // into the next line, and the result is lines of 71 and 29. Without a blank the cut falls
        // at 80 and the count restarts at 0.
        if (columns == DotLabelColumns) {
            const std::size_t cut = afterBlank > start ? afterBlank : k;
            lines.push_back(text.substr(start, cut - start));
            start = cut;
            columns = columnsOf(text, start, k);
        }
        if (text[k] == ' ')
            afterBlank = k + 1;
        k += std::max<std::size_t>(utf8Length(text, k), 1);
        ++columns;
    }
    // What remains after the last cut. For an empty text this is one empty line, so a label line
    // never disappears.
    lines.push_back(text.substr(start));
    return lines;
}

/// Lines in a dot double-quoted string, each wrapped: backslashes and quotes escaped, so that
/// escapes of `printable` show as written, and `&` written as `&amp;`, so that an entity in a
/// name shows as written too; the lines joined by dot's line break.
std::string dotString(const std::vector<std::string>& labelLines) {
    // Wrapping comes after `printable` and before the dot escapes, so the width is measured in
    // characters as displayed: an `&` counts as one column although five bytes are written for it.
    std::vector<std::string> lines;
    for (const std::string& line : labelLines)
        for (std::string& piece : wrapped(printable(line)))
            lines.push_back(std::move(piece));
    std::string out = "\"";
    std::size_t piece = 0;
    // Units reach the output whole, so neither an escape, an entity nor a multi-byte character is
    // split between two pieces. If the current piece holds 15,999 bytes and a two-byte unit
    // follows, the quoted string is closed, joined with ` + ` and a new one opened before the unit
    // is written.
    const auto add = [&out, &piece](const char* unit, std::size_t size) {
        if (piece + size > DotPieceBytes) {
            out += "\" + \"";
            piece = 0;
        }
        out.append(unit, size);
        piece += size;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            add("\\n", 2);
        // Every byte has to pass through `add`, because `piece` counts only what is appended
        // there.
        const std::string& text = lines[i];
        for (std::size_t k = 0; k < text.size();) {
            const char c = text[k];
            if (c == '"' || c == '\\') {
                const char escaped[] = {'\\', c};
                add(escaped, 2);
                ++k;
            } else if (c == '&') {
                add("&amp;", 5);
                ++k;
            } else {
                // printable leaves well-formed UTF-8 only.
                const std::size_t length = std::max<std::size_t>(utf8Length(text, k), 1);
                add(text.data() + k, length);
                k += length;
            }
        }
    }
    return out + "\"";
}

std::string dotString(const std::string& text) {
    // Naming the vector type selects the overload above. A bare `{text}` could bind to this
    // function again and recurse without end.
    return dotString(std::vector<std::string>{text});
}

/// The load's arguments, the directories tried and chosen, the list and the result.
void writeHeadText(std::ostream& out, const LoadReport& report) {
    out << "load: key " << printable(jsonString(report.key)) << ", plugin directory "
        << printable(jsonString(report.pluginDir)) << ", files " << orAll(report.pluginFiles)
        << ", search path "
        << (report.searchPath.empty() ? std::string("(none: /usr/lib/)")
                                      : printable(report.searchPath))
        << ", group " << orAll(report.group) << "\n";
    for (const auto& tried : report.directoriesTried)
        out << "tried: " << printable(tried.first) << (tried.second ? "" : " (does not exist)")
            << "\n";
    out << "directory: " << (report.directory.empty() ? "(none)" : printable(report.directory))
        << "\n";
    // At most one line about the plugin list: that it was not read takes precedence over the
    // reason of its scope.
    if (report.listNotRead)
        out << "plugin list: " << printable(report.listFile)
            << " not read: " << printable(report.listReason) << "\n";
    else if (!report.listScope.reason.empty())
        out << "plugin list: " << printable(report.listScope.reason) << "\n";
    if (!report.prefetch.empty())
        out << "prefetch: " << report.prefetch << "\n";
    // Tested before the result, because a load that was cut short has no final outcome to print;
    // its total is the time up to that point.
    if (!report.cutShort.how.empty())
        out << "result: cut short: " << printable(report.error) << " after "
            << ms(report.totalSeconds) << "; what follows is the load so far\n";
    else
        out << "result: "
            << (report.result == LoadReport::Result::Loaded ? std::string("loaded")
                                                            : "failed: " + printable(report.error))
            << " in " << ms(report.totalSeconds) << "\n";
}

/// One file of the report: its outcome, why it did not open and what it registered.
void writeFileText(std::ostream& out, const LoadReport& report, const LoadReport::File& file) {
    out << "  " << outcomeName(file.outcome) << " " << printable(shortPath(report, file.path));
    // Only an opened file has a time worth showing; for the others the cause takes its place.
    if (file.outcome == FileDecision::Outcome::Opened)
        out << " in " << ms(file.seconds);
    else
        out << ": " << printable(fileReason(file));
    if (!file.guard.empty())
        out << " [guard " << file.guard << (file.guardFromCache ? ", cached" : "") << "]";
    if (file.hasDamage)
        out << " [damage: " << printable(file.damage) << "]";
    if (!file.screen.empty())
        out << " [guard refuses: " << printable(file.screen) << "]";
    out << "\n";
    // Why it did not open, in the words of the open-failure categories.
    if (file.hasOpen && file.open.category != "ok")
        out << "      " << file.open.category << ": " << printable(file.open.detail) << "\n";
    // Registrations are listed for any outcome. The key appears only where it differs from the
    // load's, as the head already names that one.
    for (const LoadReport::Registration& registration : file.registrations) {
        out << "      registered " << printable(registration.name);
        if (registration.key != report.key)
            out << " under the key " << printable(jsonString(registration.key));
        if (!registration.accepted)
            out << ", rejected: " << printable(registration.error);
        out << "\n";
    }
    // Limited to opened files, since one that was never opened could not be expected to register
    // anything. The remark "loaded before" explains the usual cause: its static initialisers do
    // not run a second time.
    if (file.outcome == FileDecision::Outcome::Opened && file.registrations.empty())
        out << (file.loadedBefore ? "      registered nothing (loaded before)\n"
                                  : "      registered nothing\n");
}

/// One plugin of the report: its status, features and file.
void writePluginText(std::ostream& out, const LoadReport& report,
                     const LoadReport::PluginEntry& plugin) {
    out << "  " << printable(plugin.name);
    if (plugin.key != report.key)
        out << " (key " << printable(jsonString(plugin.key)) << ")";
    out << " [" << (plugin.group.empty() ? std::string("no group") : printable(plugin.group))
        << "]: " << statusName(plugin.status);
    // A plugin whose init threw did run for a while, so it has a time as well; the other statuses
    // mean that no init ran.
    if (plugin.status == LoadReport::Status::Initialised ||
        plugin.status == LoadReport::Status::Threw)
        out << " in " << ms(plugin.initSeconds);
    if (plugin.status == LoadReport::Status::Threw)
        out << ": " << printable(plugin.initError);
    out << "\n      provides " << orNothing(plugin.provides) << "; requires "
        << orNothing(plugin.requires_) << "; from "
        << (plugin.file.empty() ? std::string("no file")
                                : printable(shortPath(report, plugin.file)))
        << "\n";
}

} // namespace

void writeReportText(std::ostream& out, const LoadReport& report) {
    writeHeadText(out, report);

    // "." and ".." are in every directory and always skipped: they would only be noise.
    std::size_t dots = 0;
    // The number in the heading comes before the list, so the dot entries have to be counted in a
    // pass of their own. Twelve entries including "." and ".." give "files (10)" and ten items
    // below it.
    for (const LoadReport::File& file : report.files)
        dots += isDotEntry(report, file.path);
    out << "\nfiles (" << report.files.size() - dots << "):\n";
    for (const LoadReport::File& file : report.files)
        if (!isDotEntry(report, file.path))
            writeFileText(out, report, file);

    // The list is printed in the order it is stored in; the heading says which order that is, and
    // calls it sorted only if the sort ran and had no error.
    out << "\nplugins (" << report.plugins.size() << ", "
        << (report.sortRan && report.sortError.empty() ? "sorted order" : "registration order")
        << "):\n";
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        writePluginText(out, report, plugin);
    if (!report.unsorted.empty())
        out << "left unsorted: " << printable(joinedWords(report.unsorted)) << "\n";
    if (report.nestedLoads)
        out << "nested loads (not shown): " << report.nestedLoads << "\n";

    out << "\nwarnings (" << report.warnings.size() << "):\n";
    for (const LoadReport::Warning& warning : report.warnings)
        out << "  " << warningName(warning.kind) << ": " << printable(warning.text) << "\n";
}

void writeReportDot(std::ostream& out, const LoadReport& report) {
    // Nodes are named by their index in `report.plugins`, such as p3, so plugin names appear only
    // inside labels and never have to be valid dot identifiers. For a repeated name, emplace keeps
    // the first node, and edges attach to that one.
    std::map<std::string, std::string> id; // plugin name (this key) to node id
    // An ordered map, so the clusters come out in the same order every time; the empty group name
    // sorts first.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < report.plugins.size(); ++i)
        if (report.plugins[i].key == report.key) {
            id.emplace(report.plugins[i].name, "p" + std::to_string(i));
            groups[report.plugins[i].group].push_back(i);
        }
    const std::set<std::string> unsorted(report.unsorted.begin(), report.unsorted.end());
    // An error text alone is not enough: the sort must also have run. This flag governs the title
    // and the extra drawing at the end.
    const bool failed = report.sortRan && !report.sortError.empty();

    std::vector<std::string> title{"plugin directory " + report.pluginDir + ", key " +
                                   jsonString(report.key)};
    if (failed)
        title.push_back("sort failed: " + report.sortError);
    // Edges run from dependent to provider, and rankdir=BT lays them out upwards, so providers end
    // up above the plugins that need them.
    out << "digraph plugins {\n"
        << "  graph [rankdir=BT, fontname=\"Helvetica\", labelloc=t, label=" << dotString(title)
        << "];\n"
        << "  node [shape=box, style=\"rounded,filled\", fillcolor=white, "
           "fontname=\"Helvetica\"];\n"
        << "  edge [fontname=\"Helvetica\", fontsize=10];\n";
    std::size_t cluster = 0;
    for (const auto& group : groups) {
        // Graphviz draws a box around a subgraph only if its name begins with "cluster", so keep
        // this prefix.
        out << "  subgraph cluster_" << cluster++ << " {\n    label="
            << dotString(group.first.empty() ? "(no group)" : "group " + group.first)
            << ";\n    style=dashed;\n    color=gray40;\n";
        for (std::size_t i : group.second) {
            const LoadReport::PluginEntry& plugin = report.plugins[i];
            out << "    p" << i << " [label=" << dotString(plugin.name);
            // The first match decides the look: being left unsorted outranks an init that threw,
            // and that outranks not being initialised. An initialised plugin keeps the default
            // style.
            if (unsorted.count(plugin.name))
                out << ", color=red, fillcolor=\"#f8d0d0\", penwidth=2";
            else if (plugin.status == LoadReport::Status::Threw)
                out << ", color=red, fillcolor=\"#fde0c0\"";
            else if (plugin.status != LoadReport::Status::Initialised)
                out << ", fontcolor=gray30";
            out << "];\n";
        }
        out << "  }\n";
    }
    // Plugins that registered under another key are shown apart: no edge reaches them.
    for (std::size_t i = 0; i < report.plugins.size(); ++i)
        if (report.plugins[i].key != report.key)
            out << "  p" << i << " [label="
                << dotString({report.plugins[i].name, "key " + jsonString(report.plugins[i].key)})
                << ", style=\"rounded,dashed\", color=orange];\n";
    for (const LoadReport::Edge& edge : report.edges) {
        // Both ends must be known nodes. Besides guarding the iterators, this keeps dot from
        // inventing a bare node for an identifier that was never declared.
        auto from = id.find(edge.dependent);
        auto to = id.find(edge.provider);
        if (from == id.end() || to == id.end())
            continue;
        out << "  " << from->second << " -> " << to->second
            << " [label=" << dotString(joinedWords(edge.features));
        if (edge.onCycle)
            out << ", color=red, fontcolor=red, penwidth=2";
        out << "];\n";
    }
    // The first error of a failed sort that is not a cycle, drawn where it lies.
    const LoadReport::SortFailure& failure = report.sortFailure;
    // A failure that names no plugin of this key finds nothing here and adds nothing to the graph.
    auto plugin = id.find(failure.plugin);
    if (failed && plugin != id.end()) {
        // The lacking provider has no node of its own, so a note named "missing" is made to stand
        // for it, and the edge to it carries the features nobody provides.
        if (failure.kind == "missing") {
            out << "  missing [label="
                << dotString({"provided by no other plugin", joinedWords(failure.features)})
                << ", shape=note, style=dashed, color=red, fontcolor=red];\n"
                << "  " << plugin->second
                << " -> missing [label=" << dotString(joinedWords(failure.features))
                << ", style=dashed, color=red, fontcolor=red, penwidth=2];\n";
        } else if (failure.kind == "clash") {
            // constraint=false keeps this edge out of the ranking, so marking the clash does not
            // move either plugin; dir=both shows that neither side depends on the other.
            auto other = id.find(failure.other);
            if (other != id.end())
                out << "  " << plugin->second << " -> " << other->second
                    << " [label=" << dotString("both provide " + joinedWords(failure.features))
                    << ", dir=both, style=dashed, color=red, fontcolor=red, penwidth=2, "
                       "constraint=false];\n";
        }
    }
    out << "}\n";
}

void writeReportTraceEvents(std::ostream& out, const LoadReport& report) {
    // Trace events count in microseconds: 0.0015 s is written as 1500.000.
    const auto us = [](double seconds) { return number(seconds * 1e6, 3); };
    out << "{\"traceEvents\": [\n";
    // The event for the whole load starts at 0 and spans the total. All events share one pid and
    // tid, so a viewer nests the open and init events inside it by their times. It is written
    // without a leading comma, and each later event brings its own, so the array is valid however
    // many follow.
    out << "  {\"name\": " << jsonString("load " + report.pluginDir)
        << ", \"cat\": \"load\", \"ph\": \"X\", \"ts\": 0, \"dur\": " << us(report.totalSeconds)
        << ", \"pid\": 1, \"tid\": 1, \"args\": {" << Impl::jsonNamed("key", report.key) << ", "
        << Impl::jsonNamed("directory", report.directory, !report.directory.empty())
        << ", \"result\": "
        << (report.result == LoadReport::Result::Loaded ? "\"loaded\"" : "\"failed\"");
    if (!report.cutShort.how.empty())
        out << ", \"cutShort\": " << jsonString(report.error);
    // The first brace closes "args" and the second the event, so further arguments have to be
    // written before this line.
    out << "}}";
    for (const LoadReport::File& file : report.files)
        if (file.outcome == FileDecision::Outcome::Opened)
            out << ",\n  {\"name\": " << jsonString("open " + Impl::baseName(file.path))
                << ", \"cat\": \"open\", \"ph\": \"X\", \"ts\": " << us(file.start)
                << ", \"dur\": " << us(file.seconds) << ", \"pid\": 1, \"tid\": 1, \"args\": {"
                << Impl::jsonNamed("path", file.path) << ", "
                << Impl::jsonNamedList("plugins", file.plugins()) << "}}";
    // Only plugins whose init ran have a span to draw, including those that threw; the status in
    // the arguments tells the two apart.
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.status == LoadReport::Status::Initialised ||
            plugin.status == LoadReport::Status::Threw)
            out << ",\n  {\"name\": " << jsonString("init " + plugin.name)
                << ", \"cat\": \"init\", \"ph\": \"X\", \"ts\": " << us(plugin.initStart)
                << ", \"dur\": " << us(plugin.initSeconds)
                << ", \"pid\": 1, \"tid\": 1, \"args\": {" << Impl::jsonNamed("group", plugin.group)
                << ", \"status\": \"" << statusName(plugin.status) << "\"}}";
    out << "\n], \"displayTimeUnit\": \"ms\"}\n";
}

void writeReportTimings(std::ostream& out, const LoadReport& report) {
    struct Row {
        std::string name;
        std::string file;
        double open;
        double init;
    };
    std::vector<Row> rows;
    // Opening time by path. A path opened more than once in the report has its times added up.
    std::map<std::string, double> openOf;
    for (const LoadReport::File& file : report.files)
        if (file.outcome == FileDecision::Outcome::Opened) {
            openOf[file.path] += file.seconds;
            // A file that gave no plugin still cost time to open; without this row that time would
            // appear nowhere in the table.
            if (file.plugins().empty())
                rows.push_back({"(no plugin)", file.path, file.seconds, 0});
        }
    for (const LoadReport::PluginEntry& plugin : report.plugins) {
        // Every plugin is charged the full opening time of its file. If a file took 10 ms to open
        // and registered two plugins with 1 ms of init each, both rows show 11 ms, while the last
        // line counts the opening once. A plugin whose file was not opened in this load gets 0.
        auto open = openOf.find(plugin.file);
        rows.push_back({plugin.name, plugin.file, open == openOf.end() ? 0 : open->second,
                        plugin.initSeconds});
    }
    // Slowest first. The sort is stable, so rows with equal totals stay in the order they were
    // added: files without a plugin, then the plugins in report order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.open + a.init > b.open + b.init; });
    char line[96];
    std::snprintf(line, sizeof line, "%12s %12s %12s  %s\n", "total ms", "open ms", "init ms",
                  "plugin (file)");
    out << line;
    for (const Row& row : rows) {
        // Only the fixed-width numbers pass through the buffer. Name and file go straight to the
        // stream, so long ones are not cut off at its 96 bytes.
        std::snprintf(line, sizeof line, "%12.3f %12.3f %12.3f  ", (row.open + row.init) * 1e3,
                      row.open * 1e3, row.init * 1e3);
        out << line << printable(row.name)
            << (row.file.empty() ? std::string() : " (" + printable(row.file) + ")") << "\n";
    }
    const double total = report.totalSeconds;
    // The guard avoids dividing by zero for a load with no recorded time. With a total of 1.0 s
    // and a loader share of 0.1 s this gives 10.0%.
    const double share = total > 0 ? 100.0 * report.loaderSeconds() / total : 0;
    out << "load " << ms(total) << ": opening " << ms(report.openSeconds()) << ", init "
        << ms(report.initSeconds()) << ", the loader's own share " << ms(report.loaderSeconds())
        << " (" << number(share, 1) << "%)\n";
}

} // namespace Plugin
