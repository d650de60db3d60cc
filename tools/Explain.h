// What the tools say about a failed sort, read from the graph's account of it.
#pragma once

#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>

#include "elf/ElfReader.h"

#include <functional>
#include <ostream>
#include <vector>

/// Writes, one "explain: " line each (names escaped), what `graph.failure()` shows: the two
/// providers of a clash, the unresolved features, or the cycles and the plugins blocked behind
/// them, listing at most 100 elementary cycles (a dense cluster has exponentially many).
/// Writes nothing when the last sort did not fail. Linear in the size of the account, apart
/// from the cycles, each of which may cost a pass over its strongly connected part.
void explainSortFailure(std::ostream& out, const PluginGraph& graph);

/// What a file's metadata notes declare, for an explanation that crosses files.
struct FileNotes {
    bool hasMetadata = false;
    std::vector<Plugin::Impl::ElfPluginRecord> plugins;
};

/// The notes of the file at `path`, read with the bounds-checked reader; none for a damaged
/// file. Never throws for bad input.
FileNotes readFileNotes(const std::string& path);

/// After explainSortFailure of a missing feature, one "explain: " line each (names escaped) for
/// the files of `report` that could have provided an unprovided feature and gave nothing: a
/// file whose notes declare a provider and that failed to open (its category and detail),
/// that admission skipped (why), that a lazy load deferred, that registers the provider under
/// another key (which key) or whose registration was rejected (why); then how many files
/// without notes failed to open, any of which could have provided them. `notesOf(i)` gives the
/// notes of report.files[i], asked only for the files that did not register a provider of the
/// key. Writes nothing for any other kind of failure. At most `MaxCauses` lines a feature.
void explainUnprovided(std::ostream& out, const PluginGraph& graph,
                       const Plugin::LoadReport& report,
                       const std::function<FileNotes(std::size_t)>& notesOf);
