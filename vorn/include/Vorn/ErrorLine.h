// One line to standard error that cannot forge another: the escaping and the single write.
#pragma once

#include <Vorn/Export.h>

#include <string>

namespace Vorn {

/// Escapes line feeds as `\n`, carriage returns as `\r`, the other control characters
/// (0x00 to 0x1f and 0x7f) except tab, and each byte of the UTF-8 forms of the C1 controls
/// (U+0080 to U+009F, so U+0085 too) and of U+2028 and U+2029 as `\xhh`, two lowercase hex
/// digits (`\x1b`, `\xc2\x85`). Every other byte, a backslash and invalid UTF-8 included, is
/// kept as it is, so escaping an escaped text changes nothing. Throws only std::bad_alloc.
VORN_EXPORT std::string escapeControl(const std::string& text);

/// Writes `line`, escaped as escapeControl does, and one line feed to standard error with one
/// write(2), so that the line can neither forge another nor interleave with lines of other
/// threads. Every line that the library or its tools write to standard error goes through
/// here or is escaped the same way. Never throws; a failure (memory, a closed descriptor)
/// drops the line.
VORN_EXPORT void writeErrorLine(const std::string& line) noexcept;

} // namespace Vorn
