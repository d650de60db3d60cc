// A minimal host: loads the plugin directory given on the command line and tells a failed load
// from a plugin whose init failed.
#include <Orto/PluginLoader/PluginLoader.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer-host SEARCH_PATH PLUGIN_DIR\n";
        return 2;
    }
    try {
        Plugin::Impl::LoaderImpl::loadPlugins("consumer", argv[2], "", argv[1], "");
    } catch (const Plugin::Exception& e) {
        // The loader's own failure, already reported as the event SYS_PLUGIN_LOAD_FAILED.
        std::cerr << "consumer-host: the load failed: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Thrown by a plugin's init (or std::regex_error from the plugin list); no event.
        std::cerr << "consumer-host: a plugin failed: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "consumer-host: a plugin failed with an exception of unknown type\n";
        return 1;
    }
    return 0;
}
