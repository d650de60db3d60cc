// A plugin whose static initialisation leaves a file behind (its path from
// PLUGIN_WITNESS_FILE), so a test can tell whether any of its code ran.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <cstdio>
#include <cstdlib>

namespace {

void init() {}

struct Witness {
    Witness() {
        if (const char* path = std::getenv("PLUGIN_WITNESS_FILE"))
            if (std::FILE* file = std::fopen(path, "w")) {
                std::fputs("static initialisation ran\n", file);
                std::fclose(file);
            }
    }
} witness;

PLUGINLOADER_PLUGIN("test", "witness", "core", "seen", "x", init);

} // namespace
