// A path's directory and last name, as the shell's dirname and basename give them (private to
// the library).
#pragma once

#include <string>

namespace Plugin {
namespace Impl {

/// The directory part of `path`: "." when it has no slash, "/" for a name at the root.
inline std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

/// The last name of `path`: all after its last slash.
inline std::string baseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace Impl
} // namespace Plugin
