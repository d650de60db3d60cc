// The one text of each reason a load skips a file: the load's decisions, the inspector's and
// the report's renderings all say it in these words.
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>

#include <cstdint>
#include <string>

namespace Plugin {
namespace Impl {

/// A status change time as the file system gives it.
struct ChangeTime {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

/// Why a file was skipped, as the load tells its observer: "hidden name", "changed after the
/// limit FWK_PLUGIN_CTIME_LIMIT: changed DATE (fileCtime F), the limit DATE (ctimeLimit L)"
/// (UTC dates; F and L with the file system's 9 decimals, F from `exactCtime` when given,
/// which a double cannot hold), "not in the plugin list LIST" (no LIST when `listFile` is
/// empty), "not a regular file"; empty for Skip::None.
std::string skipReason(FileDecision::Skip skip, double fileCtime, double ctimeLimit,
                       const std::string& listFile = std::string(),
                       const ChangeTime* exactCtime = nullptr);

} // namespace Impl
} // namespace Plugin
