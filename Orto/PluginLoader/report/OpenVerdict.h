// A report's verdict on one open, from the failure that the linker model or the linker's text
// gave (private to the library).
#pragma once

#include "elf/OpenFailure.h"
#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/LoadReport.h>

namespace Plugin {
namespace Impl {

/// The report's fields of `failure`, each as it is: its category's name, detail, library,
/// the object that needs it, the directories tried, the symbol, demangled, version and
/// whether it was predictable.
PLUGINLOADER_EXPORT LoadReport::OpenVerdict openVerdict(const OpenFailure& failure);

} // namespace Impl
} // namespace Plugin
