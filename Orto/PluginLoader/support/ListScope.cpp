// Which directories the package's plugin list governs, and what the load report says of it.
#include "support/ListScope.h"

#include "support/Environment.h"
#include "system/System.h"
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstring>

namespace Plugin {
namespace Impl {

// Works out whether the package's plugin list applies to a directory and words the answer for the
// load report. One function finds where the list's entry starts in a path, another names the list
// file from the environment, and listScopeOf joins both with the parser's state. Until a list is
// published it can only explain why there is none; after that, the path component at the start
// position is looked up in the parsed map.
std::string::size_type governedStart(const std::string& dirName, bool testMode) {
    // The match itself is the start, so "/a/testPlugins/x" gives 3 and the entry is "testPlugins".
    if (testMode)
        return dirName.find("testPlugins");
    const char* const governedPrefix = SorterLoader::DefaultPluginDir;
    const std::string::size_type length = std::strlen(governedPrefix);
    // A path shorter than the prefix just compares unequal; "/usr/lib/foo/bar" gives 9.
    return dirName.compare(0, length, governedPrefix) == 0 ? length : std::string::npos;
}

std::string configuredListFile() {
    if (const char* path = environmentValue(JsonPluginFileParser::TestPluginJsonFPathEnvVar))
        return path;
    const char* package = environmentValue(JsonPluginFileParser::CurPkgEnvVar);
    return std::string(JsonPluginFileParser::DepsDir) + (package ? package : "") + "/" +
           SorterLoader::jsonPluginFileParser_.pluginType_ + JsonPluginFileParser::JsonExt;
}

/// Which plugin list governs `dir`, as canLoad decides it, or why none does.
LoadReport::ListScope listScopeOf(const std::string& dir) {
    using Parser = JsonPluginFileParser;
    const Parser& parser = SorterLoader::jsonPluginFileParser_;
    LoadReport::ListScope scope;
    const char* const admitted = ", so every file is admitted";
    // Published by parse() with a matching store; the map never changes once it is set.
    if (!__atomic_load_n(&parser.parsed_, __ATOMIC_ACQUIRE)) {
        std::string reason;
        // The order matters: under secure execution environmentValue returns null, so testing the
        // package variable first would report it as not set even when it is.
        if (parser.listFailure(scope.list, reason))
            scope.reason = "none: " + scope.list + " was not read (" + reason + ")" + admitted;
        else if (System::secureExecution())
            scope.reason =
                std::string("none: the environment is ignored under secure execution") + admitted;
        else if (!environmentValue(Parser::CurPkgEnvVar))
            scope.reason = std::string("none: ") + Parser::CurPkgEnvVar + " is not set" + admitted;
        else if (const char* off = environmentValue("CPP_PLUGIN_LOADING_FROM_DEPS");
                 off && std::string(off) == "0")
            scope.reason = std::string("none: CPP_PLUGIN_LOADING_FROM_DEPS is 0") + admitted;
        else
            scope.reason = std::string("none: no list was read") + admitted;
        return scope;
    }
    const bool testMode = environmentValue(Parser::TestPluginJsonFPathEnvVar) != nullptr;
    scope.list = configuredListFile();
    const std::string::size_type start = governedStart(dir, testMode);
    if (start == std::string::npos) {
        scope.reason =
            "none governs this directory: " + scope.list + " governs only " +
            (testMode ? std::string("directories whose path contains testPlugins (") +
                            Parser::TestPluginJsonFPathEnvVar + " is set)"
                      : std::string("directories below ") + SorterLoader::DefaultPluginDir) +
            admitted;
        return scope;
    }
    scope.governs = true;
    const std::string::size_type slash = dir.find('/', start);
    // For "/usr/lib/foo/bar" the start is 9 and the slash 12, giving "foo"; with no further slash,
    // npos as the count takes the rest.
    scope.entry = dir.substr(start, slash == std::string::npos ? slash : slash - start);
    // Needs no lock, since the acquire load of parsed_ makes the finished map visible here. A
    // missing entry leaves governs true: the list applies and admits nothing.
    scope.entryListed = parser.pluginMap_.count(scope.entry) != 0;
    scope.reason = scope.list + " governs this directory through its entry " +
                   jsonString(scope.entry) +
                   (scope.entryListed ? "" : ", which it does not have, so no file is admitted");
    return scope;
}

} // namespace Impl
} // namespace Plugin
