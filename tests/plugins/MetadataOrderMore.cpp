// The second unit of the order fixture; its registrations run after the first unit's.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

} // namespace

PLUGINLOADER_PLUGIN("order", "b1", "core", "", "", init);
PLUGINLOADER_PLUGIN("order", "b2", "core", "", "", init);
PLUGINLOADER_PLUGIN("order", "b3", "core", "", "", init);
