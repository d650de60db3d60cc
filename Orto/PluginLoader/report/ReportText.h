// The pieces the report's renderings share: UTF-8 lengths, names made printable, numbers and
// JSON values (private).
#pragma once

#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/LoadReport.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// Length of the well-formed UTF-8 sequence at `i`, or 0 when the byte there starts none.
std::size_t utf8Length(const std::string& text, std::size_t i);
/// A name for one line of text or a dot label: control characters escaped as
/// Vorn::escapeControl does, and bytes that are not well-formed UTF-8 as \xhh.
PLUGINLOADER_EXPORT std::string printable(const std::string& text);
/// A number for JSON, independent of the locale; non-finite values as 0.
std::string number(double value, int decimals);
std::string jsonOrNull(bool present, const std::string& text);
std::string jsonArray(const std::vector<std::string>& items);
/// Whether `text` is well-formed UTF-8 throughout.
bool isUtf8(const std::string& text);
/// `text`'s bytes as a JSON string of lowercase hex digits, two a byte.
std::string jsonBytes(const std::string& text);
/// `"name": value` (null when not `present`), and beside a value that is not valid UTF-8 its
/// bytes as `"nameBytes": "hex"`: the string alone decodes two such names alike.
std::string jsonNamed(const char* name, const std::string& value, bool present = true);
/// `"name": [values]`, and when one is not valid UTF-8 `"nameBytes": [...]` beside it, one
/// item a value: its bytes in hex, or null for a valid one.
std::string jsonNamedList(const char* name, const std::vector<std::string>& values);
/// The file's cause as text: the loader's own, or the one of its skip.
std::string fileReason(const LoadReport::File& file);

} // namespace Impl
} // namespace Plugin
