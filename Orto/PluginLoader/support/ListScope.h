// Which directories the package's plugin list governs: the one rule that the admission check
// applies and the load report explains.
#pragma once

#include <Orto/PluginLoader/LoadReport.h>

#include <string>

namespace Plugin {
namespace Impl {

/// Where the plugin part of `dirName` begins, the part whose first component names the list's
/// entry: in test mode (TEST_PLUGIN_JSON_FPATH set) at the first "testPlugins", otherwise right
/// after a leading "/usr/lib/". npos when the list does not govern `dirName`.
std::string::size_type governedStart(const std::string& dirName, bool testMode);

/// The plugin list file that the environment names now: TEST_PLUGIN_JSON_FPATH, else
/// /bld/deps/PACKAGE/CppPlugin.json.
std::string configuredListFile();

/// Which plugin list governs the files of `dir`, as the admission check decides it now, or
/// that none does and why, for the load report.
LoadReport::ListScope listScopeOf(const std::string& dir);

} // namespace Impl
} // namespace Plugin
