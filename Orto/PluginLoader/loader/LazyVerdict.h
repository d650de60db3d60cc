// Whether the files a lazy load defers would open in the full load, told by the model of the
// dynamic linker or by the metadata cache's record of its verdicts (private to the library).
#pragma once

#include "loader/LazyLoad.h"

#include <Orto/PluginLoader/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

class LinkerModel;
class MetadataReader;

/// Tells whether a file of a lazy load would open where the full load opens it: in scan order,
/// after every admitted file before it, in the scope of the objects that were loaded when the
/// load began. A verdict comes from the cache when it holds one for the same file, the same
/// files before it and the same environment (the host's objects, /etc/ld.so.cache, the
/// variables the model reads); else the model opens every file up to the one asked for.
class PLUGINLOADER_EXPORT DeferredOpenCheck {
public:
    /// `loaded`: the objects of the process when the load began, the program first.
    DeferredOpenCheck(const std::vector<LazyFile>& files, std::vector<std::string> loaded,
                      MetadataReader& reader);
    ~DeferredOpenCheck();
    DeferredOpenCheck(const DeferredOpenCheck&) = delete;
    DeferredOpenCheck& operator=(const DeferredOpenCheck&) = delete;

    /// Whether file `file` would fail to open in the full load.
    bool wouldFail(std::size_t file);
    /// The files the model has opened so far: none when every verdict came from the cache.
    std::size_t modelled() const { return modelled_; }

private:
    void identify();
    void advanceModel(std::size_t through);
    bool neededAreLoaded(const std::string& path);

    const std::vector<LazyFile>& files_;
    std::vector<std::string> loaded_;
    MetadataReader& reader_;
    /// Per file: 0 unknown, 1 opens, 2 fails.
    std::vector<std::uint8_t> verdicts_;
    /// Per file: the cache's key of its verdict, valid where `keyed_` holds.
    std::vector<std::uint64_t> keys_;
    std::vector<bool> keyed_;
    bool identified_ = false;
    std::unique_ptr<LinkerModel> model_;
    std::size_t modelled_ = 0;
    /// Whether every file modelled so far needs only libraries loaded at the start, so that
    /// no search of a directory took part in a verdict: only then are verdicts kept.
    bool keepable_ = true;
    std::vector<std::string> loadedNames_;
    bool loadedNamesRead_ = false;
};

/// The SONAME and the DT_NEEDED names of the ELF image of this platform at `data`; false when
/// its dynamic section cannot be read whole.
bool dynamicNames(const unsigned char* data, std::size_t size, std::string& soname,
                  std::vector<std::string>& needed);

} // namespace Impl
} // namespace Plugin
