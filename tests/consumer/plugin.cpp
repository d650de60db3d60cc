// A minimal plugin: registers itself and says hello when initialised. The greeting is a
// function of namespace scope, so that only hidden visibility keeps it out of the library's
// dynamic symbols.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <iostream>

namespace consumer {

void hello() {
    std::cout << "hello from an installed loader" << std::endl;
}

} // namespace consumer

namespace {

PLUGINLOADER_PLUGIN("consumer", "hello", "", "greeting", "", consumer::hello);

} // namespace
