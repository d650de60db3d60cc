// The template of the inspection benchmark's plugins: InspectBench copies it under many names,
// rewriting the placeholder texts below in place, in the note and the registration alike.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

PLUGINLOADER_PLUGIN("bench", "name@@@@@@@@", "", "prov@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
                    "reqs@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@", init);

} // namespace
