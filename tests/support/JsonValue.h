// A small strict JSON reader for tests: validates a whole document (UTF-8 included) and
// gives its values for assertions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string; ///< decoded to UTF-8; \u0080 to \u00ff as UTF-8 of that code point
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; ///< in document order

    bool isNull() const { return type == Type::Null; }
    /// The member `name` of an object; throws std::runtime_error when absent.
    const JsonValue& operator[](const std::string& name) const;
    const JsonValue& operator[](std::size_t index) const;
    bool has(const std::string& name) const;
    std::size_t size() const { return type == Type::Array ? items.size() : members.size(); }
    /// The strings of an array of strings.
    std::vector<std::string> strings() const;
};

/// Parses `text` as one strict JSON document (RFC 8259: no trailing commas, no comments,
/// raw bytes must be well-formed UTF-8, no raw control characters in strings). Throws
/// std::runtime_error naming the offset of the first fault.
JsonValue parseJson(const std::string& text);

} // namespace TestSupport
