// Example plugin "http": serves HTTP
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[services] http: serves HTTP" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "http", "services", "http", "tcp log", start);

} // namespace
