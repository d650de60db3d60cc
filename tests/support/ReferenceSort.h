// The straightforward topological sort of a PluginGraph, kept as the oracle for the fast one.
#pragma once

#include <Orto/PluginLoader/PluginGraph.h>

/// Sorts `graph` exactly as PluginGraph::topoSort must: every ordered pair of nodes examined in
/// the edge phase, and a rescan from the front after each append. Quadratic; for tests only.
/// Throws Plugin::Exception with the same first error and leaves the same state behind.
void referenceTopoSort(PluginGraph& graph);

/// The same, and sets `failure` to what PluginGraph::failure() must give after the sort,
/// worked out the long way (reachability for the strongly connected parts).
void referenceTopoSort(PluginGraph& graph, PluginGraphFailure& failure);
