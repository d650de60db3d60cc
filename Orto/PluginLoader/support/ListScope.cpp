// Which directories the package's plugin list governs.
#include "support/ListScope.h"

#include "support/Environment.h"
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstring>

namespace Plugin {
namespace Impl {

std::string::size_type governedStart(const std::string& dirName, bool testMode) {
    if (testMode)
        return dirName.find("testPlugins");
    const char* const governedPrefix = SorterLoader::DefaultPluginDir;
    const std::string::size_type length = std::strlen(governedPrefix);
    return dirName.compare(0, length, governedPrefix) == 0 ? length : std::string::npos;
}

std::string configuredListFile() {
    if (const char* path = environmentValue(JsonPluginFileParser::TestPluginJsonFPathEnvVar))
        return path;
    const char* package = environmentValue(JsonPluginFileParser::CurPkgEnvVar);
    return std::string(JsonPluginFileParser::DepsDir) + (package ? package : "") + "/" +
           SorterLoader::jsonPluginFileParser_.pluginType_ + JsonPluginFileParser::JsonExt;
}

} // namespace Impl
} // namespace Plugin
