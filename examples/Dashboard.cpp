// Example plugin "dashboard": shows the dashboard
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void start() { std::cout << "[services] dashboard: shows the dashboard" << std::endl; }

PLUGINLOADER_PLUGIN("demo", "dashboard", "services", "", "http metrics", start);

} // namespace
