// In-process cost of explaining a failed sort (what plugin-host --explain adds to a load), against
// the failed sort alone: plugin sets that miss features, and cyclic ones.
#include "Explain.h"
#include "PluginSetGenerator.h"

#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

enum Shape : std::int64_t {
    AllMissing,  // every plugin of a random acyclic set also requires a feature nobody provides
    LastMissing, // only the last-registered one does
    Ring,        // each plugin requires what the next provides, the last what the first does
    Pairs,       // plugins in pairs that require each other
    BackEdge,    // a random acyclic set whose first plugin requires the last one's feature
};

std::vector<GeneratedPlugin> makePlugins(Shape shape, std::uint32_t count) {
    std::vector<GeneratedPlugin> plugins;
    switch (shape) {
    case AllMissing:
        plugins = generatePlugins(count);
        for (GeneratedPlugin& plugin : plugins)
            plugin.requires_ += " absent";
        break;
    case LastMissing:
        plugins = generatePlugins(count);
        plugins.back().requires_ += " absent";
        break;
    case Ring:
    case Pairs:
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t next = shape == Ring ? (i + 1) % count : i ^ 1;
            plugins.push_back({"plugin" + std::to_string(i),
                               "f" + std::to_string(i),
                               "f" + std::to_string(next < count ? next : i - 1),
                               {}});
        }
        break;
    case BackEdge:
        plugins = generatePlugins(count);
        plugins.front().requires_ = plugins.back().provides;
        break;
    }
    return plugins;
}

const std::vector<GeneratedPlugin>& pluginsOf(Shape shape, std::uint32_t count) {
    static std::map<std::pair<Shape, std::uint32_t>, std::vector<GeneratedPlugin>> made;
    auto found = made.find({shape, count});
    if (found == made.end())
        found = made.emplace(std::make_pair(shape, count), makePlugins(shape, count)).first;
    return found->second;
}

/// Counts what is written to it.
class CountingBuffer : public std::streambuf {
public:
    std::size_t bytes = 0;

protected:
    int overflow(int c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize count) override {
        bytes += static_cast<std::size_t>(count);
        return count;
    }
};

// Registers every plugin, sorts (which fails) and, when `explain` is set, explains the failure.
template <bool explain> void failAndExplain(benchmark::State& state) {
    const auto& plugins =
        pluginsOf(static_cast<Shape>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    CountingBuffer counted;
    std::ostream out(&counted);
    for (auto _ : state) {
        PluginGraph graph;
        for (const GeneratedPlugin& plugin : plugins)
            graph.newPlugin(plugin.name, plugin.provides, plugin.requires_);
        try {
            graph.topoSort();
            state.SkipWithError("the sort did not fail");
        } catch (const Plugin::Exception&) {
        }
        if (explain)
            explainSortFailure(out, graph);
        benchmark::DoNotOptimize(counted.bytes);
        state.PauseTiming();
        // The graph is destroyed untimed.
        {
            PluginGraph dying;
            dying.nodes_.swap(graph.nodes_);
            dying.output_.swap(graph.output_);
        }
        state.ResumeTiming();
    }
    state.counters["output_bytes"] =
        static_cast<double>(counted.bytes) / static_cast<double>(state.iterations());
}

void shapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"shape", "plugins"});
    for (Shape shape : {AllMissing, LastMissing, Ring, Pairs, BackEdge})
        for (std::int64_t count : {40000, 400000})
            benchmark->Args({shape, count});
}

} // namespace

BENCHMARK_TEMPLATE(failAndExplain, false)
    ->Name("failedSort")
    ->Apply(shapes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(failAndExplain, true)
    ->Name("failedSortAndExplain")
    ->Apply(shapes)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
