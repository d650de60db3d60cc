// Which sibling of a load's files defines a symbol that a failed open lacked, for the report of
// the load and its prediction alike (private to the library and its tools).
#pragma once

#include "elf/DynamicSymbols.h"

#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>
#include <tokenizer/Tokenizer.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {

/// One file of a load, in the load's order, as a sibling of the files that failed to open.
struct SiblingFile {
    std::string path;
    /// Skipped, failed, deferred, or never reached (a list that ended first); Opened for one
    /// the load opened.
    FileDecision::Outcome outcome = FileDecision::Outcome::Opened;
    std::string reason; ///< why skipped or deferred
    /// When its open failed for want of a symbol: the symbol as the file names it, demangled,
    /// who uses it, and the detail of the failure, to which the sibling is added.
    std::string symbol;
    std::string demangled;
    std::string version;
    std::string neededBy;
    std::string* detail = nullptr;
};

/// What a sibling that defines `symbol` means for the file at `at`: it opens after it, it did
/// not open, admission skips it or a lazy load defers it; empty when it was in scope.
inline std::string siblingPhrase(const std::vector<SiblingFile>& files, std::size_t definer,
                                 std::size_t at) {
    const SiblingFile& file = files[definer];
    const std::string who = file.path + ", which defines it, ";
    switch (file.outcome) {
    case FileDecision::Outcome::Skipped:
        return who + "is skipped: " + file.reason;
    case FileDecision::Outcome::Deferred:
        return who + "is deferred: " + file.reason;
    case FileDecision::Outcome::Failed:
        return who + (definer > at ? "opens after this file" : "failed to open before it");
    case FileDecision::Outcome::Opened:
        break;
    }
    return definer > at ? who + "opens after this file" : std::string();
}

/// Adds to the detail of each failure of `files` that lacks a symbol the sibling that defines
/// it and why it was not in scope, preferring one that comes after the file. Reads the dynamic
/// symbol table of each file once (without blocking; one that is no regular file reads as
/// none), and none while no open lacks a symbol; keeps only the names looked for, and at most
/// 16 definers of each.
inline void nameSiblingDefiners(std::vector<SiblingFile>& files) {
    const std::size_t MaxDefiners = 16;
    std::unordered_map<std::string, std::vector<std::size_t>> definers;
    for (const SiblingFile& file : files)
        if (file.detail && !file.symbol.empty())
            definers.emplace(file.symbol, std::vector<std::size_t>());
    if (definers.empty())
        return;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DynamicSymbols symbols = readDynamicSymbols(files[i].path);
        for (auto& wanted : definers)
            if (wanted.second.size() < MaxDefiners && symbols.defined.count(wanted.first))
                wanted.second.push_back(i);
    }
    for (std::size_t at = 0; at < files.size(); ++at) {
        const SiblingFile& failed = files[at];
        if (!failed.detail || failed.symbol.empty())
            continue;
        const auto found = definers.find(failed.symbol);
        if (found == definers.end())
            continue;
        std::string phrase;
        for (std::size_t definer : found->second)
            if (definer > at && (phrase = siblingPhrase(files, definer, at)).size())
                break;
        for (std::size_t definer : found->second)
            if (phrase.empty() && definer != at)
                phrase = siblingPhrase(files, definer, at);
        if (phrase.empty())
            continue;
        // The linker's own words alone, when the model found the symbol in scope afterwards,
        // with the sibling loaded: the model's words for the scope of the open.
        std::string& detail = *failed.detail;
        if (detail.compare(0, 11, "the symbol ") != 0)
            detail = "the symbol " + failed.symbol +
                     (failed.demangled.empty() ? "" : " (" + failed.demangled + ")") +
                     (failed.version.empty() ? "" : ", version " + failed.version) + ", used by " +
                     (failed.neededBy.empty() ? failed.path : failed.neededBy) +
                     ", is defined nowhere in scope";
        detail += "; " + phrase;
    }
}

/// Adds the names of `pluginFiles` after the last of `files`, which a list that ended at its
/// failure never reached, when the last failed for want of a symbol: in the list's order, in
/// the last one's directory.
inline void addUnreached(std::vector<SiblingFile>& files, const std::string& pluginFiles) {
    if (files.empty() || !files.back().detail)
        return;
    const std::string last = files.back().path;
    const std::string::size_type slash = last.rfind('/');
    if (slash == std::string::npos)
        return;
    for (const std::string& name : Orto::Tokenizer(pluginFiles, " \t"))
        if (name > last.substr(slash + 1)) {
            SiblingFile later;
            later.path = last.substr(0, slash + 1) + name;
            files.push_back(std::move(later));
        }
}

/// nameSiblingDefiners over the files of a load's report, whose failed opens carry their
/// verdicts: the recorder's.
inline void nameSiblingDefiners(LoadReport& report) {
    std::vector<SiblingFile> files;
    for (LoadReport::File& file : report.files) {
        SiblingFile sibling;
        sibling.path = file.path;
        sibling.outcome = file.outcome;
        sibling.reason = file.reason;
        if (file.hasOpen && file.open.category == "undefined-symbol") {
            sibling.symbol = file.open.symbol;
            sibling.demangled = file.open.demangled;
            sibling.version = file.open.version;
            sibling.neededBy = file.open.neededBy;
            sibling.detail = &file.open.detail;
        }
        files.push_back(std::move(sibling));
    }
    addUnreached(files, report.pluginFiles);
    nameSiblingDefiners(files);
}

} // namespace Impl
} // namespace Plugin
