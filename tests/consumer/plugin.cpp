// A minimal plugin: registers itself and says hello when initialised.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace {

void hello() { std::cout << "hello from an installed loader" << std::endl; }

PLUGINLOADER_PLUGIN("consumer", "hello", "", "greeting", "", hello);

} // namespace
