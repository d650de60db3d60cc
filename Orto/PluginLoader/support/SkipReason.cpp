// The texts of the reasons a load skips a file.
#include "support/SkipReason.h"

#include <iomanip>
#include <sstream>

namespace Plugin {
namespace Impl {

namespace {

std::string fixed12(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(12) << value;
    return text.str();
}

} // namespace

std::string skipReason(FileDecision::Skip skip, double fileCtime, double ctimeLimit) {
    switch (skip) {
    case FileDecision::Skip::None:
        return std::string();
    case FileDecision::Skip::Hidden:
        return "hidden name";
    case FileDecision::Skip::ChangedAfterLimit:
        return "changed after the limit: fileCtime " + fixed12(fileCtime) + " > ctimeLimit " +
               fixed12(ctimeLimit);
    case FileDecision::Skip::NotInList:
        return "not in the plugin list";
    case FileDecision::Skip::NotRegularFile:
        return "not a regular file";
    }
    return std::string();
}

} // namespace Impl
} // namespace Plugin
