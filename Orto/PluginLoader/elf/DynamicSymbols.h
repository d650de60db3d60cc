// A library's dynamic symbols, needed libraries and search paths, read through its section
// headers without opening it as a library.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <set>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// What a library's dynamic symbol table and dynamic section show.
struct DynamicSymbols {
    bool read = false; ///< false: not a readable ELF shared object of this platform
    std::vector<std::string> needed;
    std::string runpath;
    std::string rpath;
    /// Symbols it defines for others: global, weak or unique binding, default or protected.
    std::set<std::string> defined;
    /// Undefined weak symbols that a dynamic relocation names, sorted.
    std::vector<std::string> weakReferences;
};

/// Reads the file at `path` with open, fstat and pread only; every table is checked against
/// the file before it is read. Never throws for bad input; std::bad_alloc may pass.
PLUGINLOADER_EXPORT DynamicSymbols readDynamicSymbols(const std::string& path);

} // namespace Impl
} // namespace Plugin
