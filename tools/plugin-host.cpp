// plugin-host: loads one plugin directory through the loader's front door.
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const Usage =
    "usage: plugin-host [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                   [--trace LEVEL] [--dump] [--order] [--explain] PLUGIN_DIR\n";

const char* const Help =
    "\n"
    "Loads the plugins of PLUGIN_DIR under the loader key KEY, sorts them by their features\n"
    "and initialises those of GROUP (all when no group is given) in dependency order.\n"
    "\n"
    "  --key KEY            loader key the plugins register under (default: empty)\n"
    "  --files NAMES        only these library files, separated by blanks (default: all)\n"
    "  --search-path PATHS  directory prefixes separated by ':', tried in ascending order\n"
    "                       (default: the directory is /usr/lib/PLUGIN_DIR)\n"
    "  --group GROUP        initialise only plugins registered with this group\n"
    "  --trace LEVEL        trace levels 0 to LEVEL of PluginLoader on standard error\n"
    "  --dump               after a successful load, print the plugin graph\n"
    "  --order              after a successful load, print the sorted plugins and their groups\n"
    "  --help               print this help\n"
    "\n"
    "Environment:\n"
    "  VORN_TRACE                     trace levels, e.g. PluginLoader=5\n"
    "  VORN_LOG_RATE_LIMIT_SECONDS    window in which a repeated event is dropped (0: off)\n"
    "  FWK_PLUGIN_CTIME_LIMIT         skip files changed after this time (seconds since epoch)\n"
    "  V9_CURRENT_PACKAGE             package whose plugin list admits files\n"
    "  CPP_PLUGIN_LOADING_FROM_DEPS   0 switches the plugin list off\n"
    "  TEST_PLUGIN_JSON_FPATH         path of the plugin list; governs testPlugins directories\n"
    "  V9_MOCK                        1 silences a plugin list that does not open\n"
    "\n"
    "Exit status: 0 loaded, 1 the load failed, 2 usage error.\n";

int usageError(const std::string& message) {
    std::cerr << "plugin-host: " << message << "\n" << Usage;
    return 2;
}

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string key, files, searchPath, group, pluginDir;
    bool dump = false;
    bool order = false;
    bool haveDir = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help") {
            std::cout << Usage << Help;
            return 0;
        } else if (arg == "--key") {
            if (!value(key))
                return usageError("--key needs a value");
        } else if (arg == "--files") {
            if (!value(files))
                return usageError("--files needs a value");
        } else if (arg == "--search-path") {
            if (!value(searchPath))
                return usageError("--search-path needs a value");
        } else if (arg == "--group") {
            if (!value(group))
                return usageError("--group needs a value");
        } else if (arg == "--trace") {
            std::string level;
            if (!value(level) || !isDecimal(level))
                return usageError("--trace needs a decimal level");
            // Appended last, so it wins over an earlier PluginLoader item.
            const char* existing = std::getenv("VORN_TRACE");
            std::string spec = existing && *existing ? std::string(existing) + "," : "";
            spec += "PluginLoader=" + level;
            ::setenv("VORN_TRACE", spec.c_str(), 1);
        } else if (arg == "--dump") {
            dump = true;
        } else if (arg == "--order") {
            order = true;
        } else if (arg == "--") {
            if (i + 1 != argc - 1 || haveDir)
                return usageError("expected one PLUGIN_DIR");
            pluginDir = argv[++i];
            haveDir = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            if (haveDir)
                return usageError("expected one PLUGIN_DIR");
            pluginDir = arg;
            haveDir = true;
        }
    }
    if (!haveDir)
        return usageError("missing PLUGIN_DIR");

    try {
        Plugin::Impl::LoaderImpl::loadPlugins(key, pluginDir, files, searchPath, group);
    } catch (const std::exception& e) {
        std::cerr << "plugin-host: " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "plugin-host: a plugin threw an exception of unknown type" << std::endl;
        return 1;
    }
    Plugin::Impl::SorterLoader& loader = *Plugin::Impl::SorterLoader::instance(key);
    if (dump)
        std::cout << loader.pluginGraph_;
    if (order)
        for (const PluginGraphNode& node : loader.pluginGraph_.nodes_)
            std::cout << node.name_ << " (" << loader.pluginInfos_[node.name_].pluginGroup
                      << ")\n";
    return 0;
}
