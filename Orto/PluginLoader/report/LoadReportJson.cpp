// The load report as one JSON document: every key of docs/report.md, and beside each name that
// is not valid UTF-8 a sibling key with its bytes.
#include <Orto/PluginLoader/LoadReport.h>

#include "report/ReportText.h"

#include <algorithm>
#include <cstdio>

namespace Plugin {

using Impl::fileReason;
using Impl::jsonArray;
using Impl::jsonOrNull;
using Impl::number;
using Impl::utf8Length;

namespace {

// Gives the word the report uses for why a file was skipped. None yields a null pointer, not an
// empty string, and writeFileJson turns that into a JSON null. These words are part of the
// document that readers parse, so changing one changes the format.
const char* skipName(FileDecision::Skip skip) {
    switch (skip) {
    case FileDecision::Skip::None:
        return nullptr;
    case FileDecision::Skip::Hidden:
        return "hidden";
    case FileDecision::Skip::ChangedAfterLimit:
        return "changed-after-limit";
    case FileDecision::Skip::NotInList:
        return "not-in-list";
    case FileDecision::Skip::NotRegularFile:
        return "not-regular-file";
    }
    // Reached only by a value outside the enumerators above. With no default label in the switch,
    // a compiler that checks enum switches can point out a newly added enumerator that has no word
    // here.
    return nullptr;
}

} // namespace

namespace Impl {

// Walks the text one sequence at a time; a length of 0 from utf8Length means the bytes at that
// position form no valid sequence. Empty text counts as valid. jsonString relies on the same
// helper, so the texts it has to escape byte by byte are the ones this function rejects.
bool isUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Two lower-case hex digits for each byte, in order and without separators: the bytes 0x41 0xff
// become "41ff" in quotes. Unlike the output of jsonString, this can be turned back into the exact
// original bytes.
std::string jsonBytes(const std::string& text) {
    static const char Hex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(2 * text.size() + 2);
    for (const char c : text) {
        // The cast comes first because plain char may be signed: 0xff would otherwise be -1, and
        // shifting it would give a negative index into Hex.
        out += Hex[static_cast<unsigned char>(c) >> 4];
        out += Hex[static_cast<unsigned char>(c) & 0xf];
    }
    return out + "\"";
}

std::string jsonNamed(const char* name, const std::string& value, bool present) {
    std::string out = std::string("\"") + name + "\": " + (present ? jsonString(value) : "null");
    if (present && !isUtf8(value))
        out.append(", \"").append(name).append("Bytes\": ").append(jsonBytes(value));
    return out;
}

// The Bytes list runs parallel to the list of values, with null where the text is already valid,
// so an index means the same in both. For the values a and the single byte 0xff, the second list
// is [null, "ff"]. If all the values are valid, or there are none, it is left out.
std::string jsonNamedList(const char* name, const std::vector<std::string>& values) {
    std::string out = std::string("\"") + name + "\": " + jsonArray(values);
    if (std::all_of(values.begin(), values.end(), isUtf8))
        return out;
    out.append(", \"").append(name).append("Bytes\": [");
    for (std::size_t i = 0; i < values.size(); ++i)
        out.append(i ? ", " : "").append(isUtf8(values[i]) ? "null" : jsonBytes(values[i]));
    return out + "]";
}

} // namespace Impl

/// The fields of a file's "open": its category, and for a failure the detail.
void writeOpenVerdict(std::ostream& out, const LoadReport::OpenVerdict& open) {
    // Starts with a comma because it continues an object that already has fields; writeFileJson
    // calls it in the middle of one. The category "ok" ends the output here, so a reader must not
    // expect the openDetail and later keys on a successful open.
    out << ", \"open\": " << jsonString(open.category);
    if (open.category == "ok")
        return;
    // Empty stands for unknown in these fields, so they come out as null and not as "".
    const auto text = [](const char* name, const std::string& value) {
        return Impl::jsonNamed(name, value, !value.empty());
    };
    out << ", \"openDetail\": " << jsonString(open.detail) << ", "
        << text("openLibrary", open.library) << ", " << text("openNeededBy", open.neededBy) << ", "
        << Impl::jsonNamedList("openSearched", open.searched);
    // The key appears only when the list of searched directories was cut, so its absence means
    // that the list is complete.
    if (open.searchedCut)
        out << ", \"openSearchedCut\": " << open.searchedCut;
    out << ", " << text("openSymbol", open.symbol) << ", " << text("openDemangled", open.demangled)
        << ", " << text("openVersion", open.version)
        << ", \"openPredictable\": " << (open.predictable ? "true" : "false");
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    // Room for the longest escape written here: a backslash, the letter u, four digits and the
    // terminating zero make 7 characters.
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        // JSON lets neither character stand bare inside a string, so a backslash goes in front:
        // the two characters a" become a\".
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (length == 1 && (c < 0x20 || c == 0x7f)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            // Moves on by one byte and skips the common step below, which would add a length of 0
            // and repeat this byte forever.
            ++i;
            continue;
        } else if (length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
            // Line and paragraph separators are valid JSON but end lines in JavaScript.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        } else {
            // A valid sequence is copied whole, so non-ASCII text stays readable in the document.
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

namespace {

using Impl::jsonNamed;
using Impl::jsonNamedList;

/// The load's own fields, up to the plugin list's scope.
void writeHeadJson(std::ostream& out, const LoadReport& report) {
    // Any result other than Loaded is written as failed, and the same flag decides whether error
    // holds text or null.
    const bool loaded = report.result == LoadReport::Result::Loaded;
    out << "{\n  " << jsonNamed("key", report.key) << ",\n  "
        << jsonNamed("directory", report.directory, !report.directory.empty()) << ",\n  "
        << jsonNamed("group", report.group)
        << ",\n  \"result\": " << (loaded ? "\"loaded\"" : "\"failed\"")
        << ",\n  \"error\": " << jsonOrNull(!loaded, report.error) << ",\n  "
        << jsonNamed("pluginDir", report.pluginDir) << ",\n  "
        << jsonNamed("pluginFiles", report.pluginFiles) << ",\n  "
        << jsonNamed("searchPath", report.searchPath) << ",\n  \"directoriesTried\": [";
    // The brace and the key after jsonNamed rely on it adding no comma of its own, even when it
    // writes a pathBytes key as well.
    for (std::size_t i = 0; i < report.directoriesTried.size(); ++i)
        out << (i ? ", " : "") << "{" << jsonNamed("path", report.directoriesTried[i].first)
            << ", \"exists\": " << (report.directoriesTried[i].second ? "true" : "false") << "}";
    out << "],\n  \"list\": ";
    // The object is there only when the list could not be read; null therefore covers both a list
    // that was read and no list at all.
    if (report.listNotRead)
        out << "{" << jsonNamed("file", report.listFile)
            << ", \"reason\": " << jsonString(report.listReason) << "}";
    else
        out << "null";
    const LoadReport::ListScope& scope = report.listScope;
    out << ",\n  \"listScope\": ";
    // An empty reason marks a load without a scope. In a scope that does not govern, entry is null
    // even if the report holds a text for it.
    if (scope.reason.empty())
        out << "null";
    else
        out << "{\"governs\": " << (scope.governs ? "true" : "false") << ", "
            << jsonNamed("list", scope.list, !scope.list.empty()) << ", "
            << jsonNamed("entry", scope.entry, scope.governs)
            << ", \"entryListed\": " << (scope.entryListed ? "true" : "false")
            << ", \"reason\": " << jsonString(scope.reason) << "}";
}

/// One file of the report, `first` of the list or after a comma.
void writeFileJson(std::ostream& out, const LoadReport::File& file, bool first) {
    // Decides whether reason is null: an opened file has none, any other outcome gets the text
    // from fileReason.
    const bool opened = file.outcome == FileDecision::Outcome::Opened;
    const char* skip = skipName(file.skip);
    out << (first ? "" : ",") << "\n    {" << jsonNamed("path", file.path) << ", \"outcome\": \""
        << outcomeName(file.outcome) << "\", \"reason\": " << jsonOrNull(!opened, fileReason(file))
        << ", \"seconds\": " << number(file.seconds, 9) << ", "
        << jsonNamedList("plugins", file.plugins())
        << ", \"skip\": " << (skip ? jsonString(skip) : "null")
        << ", \"start\": " << number(file.start, 9);
    // Both times are left out, not set to null, when the check did not take place, so a reader
    // must test for the keys.
    if (file.ctimeChecked)
        out << ", \"fileCtime\": " << number(file.fileCtime, 9)
            << ", \"ctimeLimit\": " << number(file.ctimeLimit, 9);
    out << ", " << jsonNamed("listFile", file.listFile, !file.listFile.empty())
        << ", \"guard\": " << jsonOrNull(!file.guard.empty(), file.guard)
        << ", \"guardFromCache\": " << (file.guardFromCache ? "true" : "false")
        << ", \"damage\": " << jsonOrNull(file.hasDamage, file.damage)
        << ", \"screen\": " << jsonOrNull(!file.screen.empty(), file.screen);
    // The verdict's keys go straight into this file's object, not into one of their own, which is
    // why they carry the open prefix.
    if (file.hasOpen)
        writeOpenVerdict(out, file.open);
    out << ", \"loadedBefore\": " << (file.loadedBefore ? "true" : "false")
        << ", \"registrations\": [";
    for (std::size_t r = 0; r < file.registrations.size(); ++r) {
        // A refused registration is listed too, with its error; firstFile is null when the report
        // names no such file.
        const LoadReport::Registration& registration = file.registrations[r];
        out << (r ? ", " : "") << "{" << jsonNamed("name", registration.name) << ", "
            << jsonNamed("key", registration.key)
            << ", \"accepted\": " << (registration.accepted ? "true" : "false")
            << ", \"error\": " << jsonOrNull(!registration.accepted, registration.error) << ", "
            << jsonNamed("firstFile", registration.firstFile, !registration.firstFile.empty())
            << "}";
    }
    out << "]}";
}

/// One plugin of the report, `first` of the list or after a comma.
void writePluginJson(std::ostream& out, const LoadReport::PluginEntry& plugin, bool first) {
    // The leading comma belongs to the entry itself, so first must be true for exactly one entry,
    // the first one written. The status word is put between quotes without escaping, and initError
    // has text only for a plugin whose status is Threw.
    out << (first ? "" : ",") << "\n    {" << jsonNamed("name", plugin.name) << ", "
        << jsonNamed("key", plugin.key) << ", " << jsonNamed("group", plugin.group) << ", "
        << jsonNamed("file", plugin.file, !plugin.file.empty()) << ", "
        << jsonNamedList("provides", plugin.provides) << ", "
        << jsonNamedList("requires", plugin.requires_) << ", \"status\": \""
        << statusName(plugin.status) << "\", \"initSeconds\": " << number(plugin.initSeconds, 9)
        << ", \"initStart\": " << number(plugin.initStart, 9) << ", \"initError\": "
        << jsonOrNull(plugin.status == LoadReport::Status::Threw, plugin.initError) << "}";
}

/// What closes a list of `items`: on a line of its own after items, else at once.
const char* closeList(std::size_t items) {
    // An empty list thus reads [] on one line, while a filled one closes on its own line, below
    // the entries that each began with a line break.
    return items ? "\n  ]" : "]";
}

/// After the edges: the sort, the warnings, the times, and the keys only some loads have.
void writeTailJson(std::ostream& out, const LoadReport& report) {
    // The sort object has the same keys whether or not the sort failed: without a failure the
    // single texts are null and the lists empty.
    const LoadReport::SortFailure& failure = report.sortFailure;
    out << ",\n  \"sort\": {\"ran\": " << (report.sortRan ? "true" : "false")
        << ", \"error\": " << jsonOrNull(!report.sortError.empty(), report.sortError) << ", "
        << jsonNamedList("unsorted", report.unsorted)
        << ", \"kind\": " << jsonOrNull(!failure.kind.empty(), failure.kind) << ", "
        << jsonNamed("plugin", failure.plugin, !failure.plugin.empty()) << ", "
        << jsonNamed("other", failure.other, !failure.other.empty()) << ", "
        << jsonNamedList("features", failure.features) << "},\n  \"warnings\": [";
    for (std::size_t i = 0; i < report.warnings.size(); ++i)
        out << (i ? "," : "") << "\n    {\"kind\": \"" << warningName(report.warnings[i].kind)
            << "\", \"text\": " << jsonString(report.warnings[i].text) << "}";
    out << closeList(report.warnings.size())
        << ",\n  \"seconds\": {\"total\": " << number(report.totalSeconds, 9)
        << ", \"open\": " << number(report.openSeconds(), 9)
        << ", \"init\": " << number(report.initSeconds(), 9)
        << ", \"loader\": " << number(report.loaderSeconds(), 9)
        << "},\n  \"nestedLoads\": " << report.nestedLoads;
    // Only a load that ran the prefetch has the key: without it the document is as it was.
    if (!report.prefetch.empty())
        out << ",\n  \"prefetch\": " << jsonString(report.prefetch);
    // Only the report written on the way out of an init or an open that ended the process
    // has it.
    const LoadReport::CutShort& cut = report.cutShort;
    // The text in how is what marks the record as present; markCutShort sets it in both of its
    // cases. There, an ended init has a plugin but no file, and an ended open has a file and
    // perhaps a plugin.
    if (!cut.how.empty())
        out << ",\n  \"cutShort\": {" << jsonNamed("plugin", cut.plugin, !cut.plugin.empty())
            << ", " << jsonNamed("file", cut.file, !cut.file.empty())
            << ", \"how\": " << jsonString(cut.how) << ", \"status\": " << cut.status << "}";
}

} // namespace

// Puts the document together in a fixed order. writeHeadJson opens the outer object and leaves it
// open, every later section begins with its own comma, and the brace is closed at the end. A new
// section must therefore start with a comma and not end with one.
void writeReportJson(std::ostream& out, const LoadReport& report) {
    writeHeadJson(out, report);
    out << ",\n  \"files\": [";
    for (std::size_t i = 0; i < report.files.size(); ++i)
        writeFileJson(out, report.files[i], i == 0);
    out << closeList(report.files.size()) << ",\n  \"plugins\": [";
    for (std::size_t i = 0; i < report.plugins.size(); ++i)
        writePluginJson(out, report.plugins[i], i == 0);
    out << closeList(report.plugins.size()) << ",\n  \"edges\": [";
    // Edges are written in the order the report holds them. The features list may be empty, since
    // addEdges keeps an edge even when it can attribute no feature to it.
    for (std::size_t i = 0; i < report.edges.size(); ++i) {
        const LoadReport::Edge& edge = report.edges[i];
        out << (i ? "," : "") << "\n    {" << jsonNamed("dependent", edge.dependent) << ", "
            << jsonNamed("provider", edge.provider) << ", "
            << jsonNamedList("features", edge.features)
            << ", \"onCycle\": " << (edge.onCycle ? "true" : "false") << "}";
    }
    out << closeList(report.edges.size());
    writeTailJson(out, report);
    out << "\n}\n";
}

} // namespace Plugin
