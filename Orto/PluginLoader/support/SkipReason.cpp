// The texts of the reasons a load skips a file.
#include "support/SkipReason.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace Plugin {
namespace Impl {

namespace {

std::string fixed9(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(9) << value;
    return text.str();
}

std::string exactText(const ChangeTime& time) {
    std::int64_t seconds = time.seconds;
    std::int64_t nanoseconds = time.nanoseconds;
    const char* sign = "";
    // Before the epoch the whole seconds count down and the nanoseconds up: -2 s + 0.5 s is
    // -1.5 s.
    if (seconds < 0) {
        sign = "-";
        seconds = -seconds;
        if (nanoseconds > 0) {
            seconds -= 1;
            nanoseconds = 1000000000 - nanoseconds;
        }
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s%" PRId64 ".%09" PRId64, sign, seconds, nanoseconds);
    return text;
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
                       const std::string& listFile, const ChangeTime* exactCtime) {
    switch (skip) {
    case FileDecision::Skip::None:
        return std::string();
    case FileDecision::Skip::Hidden:
        return "hidden name";
    case FileDecision::Skip::ChangedAfterLimit:
        return "changed after the limit FWK_PLUGIN_CTIME_LIMIT: changed " + utcDate(fileCtime) +
               " (fileCtime " + (exactCtime ? exactText(*exactCtime) : fixed9(fileCtime)) +
               "), the limit " + utcDate(ctimeLimit) + " (ctimeLimit " + fixed9(ctimeLimit) + ")";
    case FileDecision::Skip::NotInList:
        return listFile.empty() ? std::string("not in the plugin list")
                                : "not in the plugin list " + listFile;
    case FileDecision::Skip::NotRegularFile:
        return "not a regular file";
    }
    return std::string();
}

} // namespace Impl
} // namespace Plugin
