// Example plugin "net": brings up the network stack
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[core] net: brings up the network stack" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "net", "core", "ip tcp", "config log", start);

} // namespace
