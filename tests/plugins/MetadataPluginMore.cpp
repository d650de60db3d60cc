// The second unit of the metadata fixture: registrations from another translation unit of the
// same library, on the same lines as registrations of the first unit.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

} // namespace

PLUGINLOADER_PLUGIN("meta", "more-one", "core", "", "a b", init);
PLUGINLOADER_PLUGIN("meta", "more-two", "extra", "m", "", [] {});
