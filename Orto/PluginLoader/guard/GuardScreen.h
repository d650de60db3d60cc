// The guard's screen of a library file's ELF headers: what shows, before anything is mapped,
// that opening the file would fault or write outside its own mapping (private to the library).
#pragma once

#include <cstdint>
#include <string>

namespace Plugin {
namespace Impl {

enum class Screen {
    /// Not an ELF file at all: the dynamic linker refuses it before running anything.
    NotElf,
    /// The headers show a fault to come; the reason says which.
    Unmappable,
    /// Nothing in the headers speaks against it, or they could not be read (left to a scan).
    Plausible,
};

/// Reads the headers of `path`, a file of `fileSize` bytes. On Unmappable, `reason` is e.g.
/// "truncated: segment 2 ends at byte 14096, the file has 9000 bytes".
Screen screenElf(const std::string& path, std::int64_t fileSize, std::string& reason);

} // namespace Impl
} // namespace Plugin
