// A plugin whose init throws an exception that is not the loader's own.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <stdexcept>

namespace {

void start() {
    throw std::runtime_error("thrower: cannot start");
}

PLUGINLOADER_PLUGIN("consumer", "thrower", "", "", "greeting", start);

} // namespace
