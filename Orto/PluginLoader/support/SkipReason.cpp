// The texts of the reasons a load skips a file.
#include "support/SkipReason.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace Plugin {
namespace Impl {

namespace {

// Turns a skip decision into its text. Only the changed-after-limit case reads the two times, and
// it gives each as a UTC date and as a raw number, since the date drops the fraction that may be
// all that tells them apart.
std::string fixed12(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(12) << value;
    return text.str();
}

/// `seconds` since the epoch as a UTC date to the second, or "an unreadable time".
std::string utcDate(double seconds) {
    // Negated so that NaN, which fails both comparisons, is refused too; converting an
    // out-of-range value to time_t would be undefined.
    if (!(seconds > -1e12 && seconds < 1e12))
        return "an unreadable time";
    // floor keeps times before 1970 in their own second: -0.5 becomes -1, where a bare cast would
    // give 0.
    const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts;
    char text[64];
    if (!gmtime_r(&whole, &parts) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "an unreadable time";
    return text;
}

} // namespace

std::string skipReason(FileDecision::Skip skip, double fileCtime, double ctimeLimit,
                       const std::string& listFile) {
    switch (skip) {
    case FileDecision::Skip::None:
        return std::string();
    case FileDecision::Skip::Hidden:
        return "hidden name";
    case FileDecision::Skip::ChangedAfterLimit:
        return "changed after the limit FWK_PLUGIN_CTIME_LIMIT: changed " + utcDate(fileCtime) +
               " (fileCtime " + fixed12(fileCtime) + "), the limit " + utcDate(ctimeLimit) +
               " (ctimeLimit " + fixed12(ctimeLimit) + ")";
    case FileDecision::Skip::NotInList:
        return listFile.empty() ? std::string("not in the plugin list")
                                : "not in the plugin list " + listFile;
    case FileDecision::Skip::NotRegularFile:
        return "not a regular file";
    }
    // Reached when skip holds a value no case names; it reads like None.
    return std::string();
}

} // namespace Impl
} // namespace Plugin
