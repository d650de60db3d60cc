// Example plugin "config": reads the settings
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[core] config: reads the settings" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "config", "core", "config", "", start);

} // namespace
