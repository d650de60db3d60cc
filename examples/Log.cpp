// Example plugin "log": opens the log
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[core] log: opens the log" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "log", "core", "log", "config", start);

} // namespace
