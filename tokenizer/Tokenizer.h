// Orto::Tokenizer: an ordered set of distinct words split from a text at separator bytes.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <ostream>
#include <set>
#include <string>

namespace Orto {

/// An ordered set of distinct, non-empty words, ordered byte-wise. It is a std::set of
/// strings, so callers iterate, copy, assign and erase it as one. Throws only on memory
/// exhaustion; one object follows the threading rules of a standard container.
class PLUGINLOADER_EXPORT Tokenizer : public std::set<std::string> {
public:
    /// Splits `text` at every byte that occurs in `separators`; empty words drop out and
    /// repeated words collapse.
    explicit Tokenizer(const std::string& text = std::string(),
                       const std::string& separators = " \t");

    /// Every word in order, each followed by one space; empty for an empty set.
    std::string string() const;
};

/// Writes exactly `tokenizer.string()`.
PLUGINLOADER_EXPORT std::ostream& operator<<(std::ostream& out, const Tokenizer& tokenizer);

} // namespace Orto
