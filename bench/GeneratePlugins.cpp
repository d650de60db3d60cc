// Writes a generated plugin set as plugin-sort input and as tsort input: one `provider
// dependent` pair per requirement and one `name name` pair per plugin.
#include "PluginSetGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Parses the shape word, generates the set in memory, then writes both files in a single pass, so
// the two describe the same plugins; bad usage and file errors exit with 2.
int main(int argc, char** argv) {
    PluginSetShape shape = PluginSetShape::Random;
    if (argc == 5 && std::strcmp(argv[4], "wide") == 0)
        shape = PluginSetShape::Wide;
    else if (argc == 5 && std::strcmp(argv[4], "chain") == 0)
        shape = PluginSetShape::Chain;
    else if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "random") == 0)) {
        std::fputs(
            "usage: generate-plugins COUNT PLUGIN_SORT_FILE TSORT_FILE [random|wide|chain]\n",
            stderr);
        return 2;
    }
    // A COUNT that does not start with a number parses as 0 instead of reaching the usage message.
    const auto plugins =
        generatePlugins(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)), 1, shape);
    FILE* sortFile = std::fopen(argv[2], "w");
    FILE* tsortFile = std::fopen(argv[3], "w");
    if (!sortFile || !tsortFile) {
        std::perror("generate-plugins");
        return 2;
    }
    for (const GeneratedPlugin& plugin : plugins) {
        std::fprintf(sortFile, "%s\t%s\t%s\n", plugin.name.c_str(), plugin.provides.c_str(),
                     plugin.requires_.c_str());
        // Providers are indices into plugins; tsort puts a pair's first name before its second, so
        // the provider leads.
        for (std::uint32_t provider : plugin.providers)
            std::fprintf(tsortFile, "%s %s\n", plugins[provider].name.c_str(), plugin.name.c_str());
        // A pair of equal names adds no ordering, but keeps a plugin without requirements or
        // dependents in tsort's output.
        std::fprintf(tsortFile, "%s %s\n", plugin.name.c_str(), plugin.name.c_str());
    }
    // Closing flushes buffered output, so a full disk may first show here.
    const bool ok = std::fclose(sortFile) == 0 && std::fclose(tsortFile) == 0;
    return ok ? 0 : 2;
}
