// One-line output to standard error, shared by traces and events (private to libvorn).
#pragma once

#include <string>

namespace Vorn {
namespace Impl {

/// Writes `line` (already escaped) and a line feed to standard error with one write(2), so
/// that lines from several threads do not interleave. Never throws; a failure drops the line.
void writeStderrLine(const std::string& line) noexcept;

} // namespace Impl
} // namespace Vorn
