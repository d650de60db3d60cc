// One-line output to standard error: the escaping of control characters and the single write.
#include "Output.h"

#include <Vorn/ErrorLine.h>

#include <cerrno>
#include <unistd.h>

namespace Vorn {

namespace {

/// Bytes from `at` that form a sequence escaped byte by byte: one control character, or the
/// UTF-8 form of a C1 control or of U+2028 or U+2029; 0 when the byte at `at` is kept.
std::size_t escapedLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned c = byte(at);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
        return 1;
    if (c == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f)
        return 2;
    if (c == 0xe2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9))
        return 3;
    return 0;
}

} // namespace

std::string escapeControl(const std::string& text) {
    static const char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0; // start of the bytes not yet copied
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = escapedLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        out.append(text, kept, at - kept);
        for (const std::size_t end = at + length; at < end; ++at) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                out += "\\x";
                out += Hex[c >> 4];
                out += Hex[c & 0xf];
            }
        }
        kept = at;
    }
    out.append(text, kept, std::string::npos);
    return out;
}

void writeErrorLine(const std::string& line) noexcept {
    try {
        Impl::writeStderrLine(escapeControl(line));
    } catch (...) {
        // Out of memory while escaping: the line is lost, as a failed write would lose it.
    }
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
