// A fast matcher for the admission patterns that wildcards produce (private to the library).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// The patterns that plugin lists usually hold, "^(" alternatives joined by "|" ")$" made of
/// plain characters, "." and ".*", matched without the regular-expression engine. For every
/// pattern it accepts and every subject without a line feed or carriage return (which "."
/// does not match), `matches` answers as an ECMAScript std::regex_match would.
class WildcardPattern {
public:
    /// Builds the matcher for `pattern`; false when the pattern uses anything else, and
    /// then the regular-expression engine must answer.
    bool assign(const std::string& pattern);

    bool matches(const std::string& subject) const;

private:
    enum Kind : std::uint8_t { Literal, AnyOne, AnyRun };
    struct Token {
        Kind kind;
        char byte;
    };
    using Alternative = std::vector<Token>;

    static bool matchesAlternative(const Alternative& alternative, const std::string& subject);

    std::vector<Alternative> alternatives_;
    // Alternatives that begin with a wildcard or are empty, and by first byte the others, so
    // that a subject is tried only against alternatives it can match.
    std::vector<std::uint32_t> anyStart_;
    std::array<std::vector<std::uint32_t>, 256> byFirstByte_;
};

} // namespace Impl
} // namespace Plugin
