// Writes a generated plugin set as plugin-sort input and as tsort input (its edges as pairs).
#include "PluginSetGenerator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

// Generates the set once and passes over it twice: first to mark the plugins that others depend
// on, then to write both files, so that they describe the same graph.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: generate-plugins COUNT PLUGIN_SORT_FILE TSORT_FILE\n", stderr);
        return 2;
    }
    const auto plugins =
        generatePlugins(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)));
    FILE* sortFile = std::fopen(argv[2], "w");
    FILE* tsortFile = std::fopen(argv[3], "w");
    if (!sortFile || !tsortFile) {
        std::perror("generate-plugins");
        return 2;
    }
    std::vector<bool> linked(plugins.size());
    for (const GeneratedPlugin& plugin : plugins)
        for (std::uint32_t provider : plugin.providers)
            linked[provider] = true;
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const GeneratedPlugin& plugin = plugins[i];
        std::fprintf(sortFile, "%s\t%s\t%s\n", plugin.name.c_str(), plugin.provides.c_str(),
                     plugin.requires_.c_str());
        // std::unique drops only adjacent repeats, hence the sort: providers 3, 1, 3 become 1, 3
        // and give two pairs.
        std::vector<std::uint32_t> providers = plugin.providers;
        std::sort(providers.begin(), providers.end());
        providers.erase(std::unique(providers.begin(), providers.end()), providers.end());
        // tsort puts the left name of a pair first, so the provider goes there.
        for (std::uint32_t provider : providers)
            std::fprintf(tsortFile, "%s %s\n", plugins[provider].name.c_str(), plugin.name.c_str());
        // A plugin without edges appears in no pair; paired with itself, it enters tsort's input
        // without an ordering.
        if (providers.empty() && !linked[i])
            std::fprintf(tsortFile, "%s %s\n", plugin.name.c_str(), plugin.name.c_str());
    }
    // Buffered output may reach the disk only here, so a failed write can first show now.
    const bool ok = std::fclose(sortFile) == 0 && std::fclose(tsortFile) == 0;
    return ok ? 0 : 2;
}
