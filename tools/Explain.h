// What the tools say about a failed sort, read from the graph's account of it.
#pragma once

#include <Orto/PluginLoader/PluginGraph.h>

#include <ostream>

/// Writes, one "explain: " line each (names escaped), what `graph.failure()` shows: the two
/// providers of a clash, the unresolved features, or the cycles and the plugins blocked behind
/// them, listing at most 100 elementary cycles (a dense cluster has exponentially many).
/// Writes nothing when the last sort did not fail. Linear in the size of the account, apart
/// from the cycles, each of which may cost a pass over its strongly connected part.
void explainSortFailure(std::ostream& out, const PluginGraph& graph);
