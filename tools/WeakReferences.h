// Weak references that nothing defines: which undefined weak symbols a library's dynamic
// relocations name, and whether any library in its scope defines them.
#pragma once

#include "Inspection.h"

#include <set>
#include <string>
#include <vector>

namespace PluginInspect {

/// What a library's dynamic symbol table and dynamic section show, read from its section
/// headers without opening it as a library.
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

/// Reads the file at `path`. Never throws for bad input; std::bad_alloc may pass.
DynamicSymbols readDynamicSymbols(const std::string& path);

/// Adds one "unresolved-weak" warning for each file the load would open that carries weak
/// references no library of its scope defines, naming them and saying how to remove them. With
/// the opens predicted (`report.resolve`), the scope is the linker model's; without, the
/// libraries loaded in this process stand for those of a host like it, with the file's needed
/// libraries and theirs, found as the dynamic linker searches, and the files the load opens
/// before it.
void addWeakReferenceWarnings(Report& report);

} // namespace PluginInspect
