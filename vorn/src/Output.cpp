// One-line output to standard error: the escaping of control characters and the single write.
#include "Output.h"

#include <Vorn/Trace.h>

#include <cerrno>
#include <unistd.h>

namespace Vorn {

std::string escapeControl(const std::string& text) {
    static const char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += Hex[c >> 4];
            out += Hex[c & 0xf];
        } else {
            out += byte;
        }
    }
    return out;
}

namespace Impl {

void writeStderrLine(const std::string& line) noexcept {
    try {
        const std::string buffer = line + '\n';
        const char* data = buffer.data();
        std::size_t left = buffer.size();
        // One write carries the whole line; the loop only finishes a write that a signal or
        // a full pipe cut short.
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    } catch (...) {
    }
}

} // namespace Impl
} // namespace Vorn
