// Reading the metadata notes of a lazy load's files.
#include "loader/MetadataCache.h"

namespace Plugin {
namespace Impl {

LazyFile MetadataReader::read(const std::string& path) {
    LazyFile file;
    file.path = path;
    ElfInspection inspection = inspectElfFile(path);
    file.hasMetadata = inspection.damage.empty() && inspection.hasMetadata;
    if (file.hasMetadata)
        file.plugins = std::move(inspection.plugins);
    return file;
}

} // namespace Impl
} // namespace Plugin
