// Reading the metadata notes of a lazy load's files (private to the library).
#pragma once

#include "loader/LazyLoad.h"

#include <string>

namespace Plugin {
namespace Impl {

/// Reads the notes of one load's files with the ELF reader.
class MetadataReader {
public:
    /// The notes of the file at `path`; a damaged or unreadable file has no metadata.
    LazyFile read(const std::string& path);
};

} // namespace Impl
} // namespace Plugin
