// Example plugin "metrics": collects metrics
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[services] metrics: collects metrics" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "metrics", "services", "metrics", "log", start);

} // namespace
