// In-process cost of registering and sorting random acyclic plugin sets: the graph's sort
// and, up to where it still finishes in about a minute, the straightforward pair-scan sort.
// Run one size per process (--benchmark_filter) for figures unaffected by earlier runs.
#include "PluginSetGenerator.h"
#include "support/ReferenceSort.h"

#include <Orto/PluginLoader/PluginGraph.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

namespace {

const std::vector<GeneratedPlugin>& pluginsOf(std::uint32_t count) {
    static std::map<std::uint32_t, std::vector<GeneratedPlugin>> made;
    auto found = made.find(count);
    if (found == made.end())
        found = made.emplace(count, generatePlugins(count)).first;
    return found->second;
}

// Registers every plugin with newPlugin and sorts. Each graph is built on fresh memory, as a
// loader builds its one graph, so the graphs of a run are kept until it ends (untimed: the
// clock stops with the loop).
template <void (*Sort)(PluginGraph&)> void registerAndSort(benchmark::State& state) {
    const auto& plugins = pluginsOf(static_cast<std::uint32_t>(state.range(0)));
    std::vector<std::unique_ptr<PluginGraph>> graphs;
    for (auto _ : state) {
        graphs.push_back(std::make_unique<PluginGraph>());
        PluginGraph& graph = *graphs.back();
        for (const GeneratedPlugin& plugin : plugins)
            graph.newPlugin(plugin.name, plugin.provides, plugin.requires_);
        Sort(graph);
        benchmark::DoNotOptimize(graph.nodes_.front().name_.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same on memory that earlier graphs of the run have freed, which scatters the nodes.
void onReusedMemory(benchmark::State& state) {
    const auto& plugins = pluginsOf(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto graph = std::make_unique<PluginGraph>();
        for (const GeneratedPlugin& plugin : plugins)
            graph->newPlugin(plugin.name, plugin.provides, plugin.requires_);
        graph->topoSort();
        benchmark::DoNotOptimize(graph->nodes_.front().name_.data());
        state.PauseTiming();
        graph.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void graphSort(PluginGraph& graph) {
    graph.topoSort();
}

} // namespace

BENCHMARK_TEMPLATE(registerAndSort, graphSort)
    ->Name("topoSort")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(onReusedMemory)
    ->Name("topoSortOnReusedMemory")
    ->Arg(100000)
    ->Arg(1000000)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(registerAndSort, referenceTopoSort)
    ->Name("referenceTopoSort")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
