// The one text of each reason a load skips a file: the load's decisions, the inspector's and
// the report's renderings all say it in these words.
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>

#include <string>

namespace Plugin {
namespace Impl {

/// Why a file was skipped, as the load tells its observer: "hidden name", "changed after the
/// limit: fileCtime F > ctimeLimit L" (12 decimals), "not in the plugin list", "not a regular
/// file"; empty for Skip::None.
std::string skipReason(FileDecision::Skip skip, double fileCtime, double ctimeLimit);

} // namespace Impl
} // namespace Plugin
