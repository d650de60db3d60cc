// The support library's text type: conversions of argument values to Vorn::String.
#include <Vorn/String.h>

namespace Vorn {

String valueToString(const char* value) {
    return String(value);
}

String valueToString(const std::string& value) {
    return String(value);
}

} // namespace Vorn
