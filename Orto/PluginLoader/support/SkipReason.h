// The one text of each reason a load skips a file: the load's decisions, the inspector's and
// the report's renderings all say it in these words.
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>

#include <string>

namespace Plugin {
namespace Impl {

/// Why a file was skipped, as the load tells its observer: "hidden name", "changed after the
/// limit FWK_PLUGIN_CTIME_LIMIT: changed DATE (fileCtime F), the limit DATE (ctimeLimit L)"
/// (UTC dates, 12 decimals), "not in the plugin list LIST" (no LIST when `listFile` is empty),
/// "not a regular file"; empty for Skip::None.
std::string skipReason(FileDecision::Skip skip, double fileCtime, double ctimeLimit,
                       const std::string& listFile = std::string());

} // namespace Impl
} // namespace Plugin
