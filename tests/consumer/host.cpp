// A minimal host: loads the plugin directory given on the command line.
#include <Orto/PluginLoader/PluginLoader.h>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer-host SEARCH_PATH PLUGIN_DIR\n";
        return 2;
    }
    try {
        Plugin::Impl::LoaderImpl::loadPlugins("consumer", argv[2], "", argv[1], "");
    } catch (const std::exception& e) {
        std::cerr << "consumer-host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
