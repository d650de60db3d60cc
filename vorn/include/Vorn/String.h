// The support library's text type: a byte string, no encoding awareness.
#pragma once

#include <Vorn/Export.h>

#include <string>

namespace Vorn {

/// A byte string; converts from zero-terminated texts and std::string.
class VORN_EXPORT String {
public:
    String() = default;
    String(const char* text) : str_(text ? text : "") {}
    String(const std::string& text) : str_(text) {}

    const std::string& str() const { return str_; }
    const char* c_str() const { return str_.c_str(); }
    bool empty() const { return str_.empty(); }

    friend bool operator==(const String& a, const String& b) { return a.str_ == b.str_; }

private:
    std::string str_;
};

/// Text form of a zero-terminated text; a null pointer gives the empty text.
VORN_EXPORT String valueToString(const char* value);
/// Text form of a string, unchanged.
VORN_EXPORT String valueToString(const std::string& value);

} // namespace Vorn
