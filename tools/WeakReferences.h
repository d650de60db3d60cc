// Weak references that nothing defines: which undefined weak symbols a library's dynamic
// relocations name, and whether any library in its scope defines them.
#pragma once

#include "Inspection.h"

namespace PluginInspect {

/// Adds to `prediction.warnings` one "unresolved-weak" warning for each file the load would open
/// that carries weak references no library of its scope defines, naming them and saying how to
/// remove them. With the opens predicted (`request.resolve`), the scope is the linker model's;
/// without, the libraries loaded in this process stand for those of a host like it, with the file's
/// needed libraries and theirs, found as the dynamic linker searches, and the files the load opens
/// before it.
void addWeakReferenceWarnings(Prediction& prediction);

} // namespace PluginInspect
