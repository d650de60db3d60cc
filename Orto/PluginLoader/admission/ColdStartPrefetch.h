// Cold-start prefetch: when a load's first library to open is not in the page cache, the
// kernel is asked to read the load's other candidate files ahead of their opens.
#pragma once

#include <string>

namespace Plugin {
namespace Impl {

/// The variable that turns the prefetch on: exactly "1".
constexpr char PrefetchEnvVar[] = "PLUGIN_LOADER_PREFETCH";

/// Whether PLUGIN_LOADER_PREFETCH is "1", read now.
bool prefetchEnabled();

/// One load's prefetch, given once, before the load's first open. Silent: no trace, no event,
/// no admission decision, and failures are ignored. Not thread-safe: it belongs to the
/// loading thread.
class ColdStartPrefetch {
public:
    /// The load of `dir` with the host's `pluginFiles`, as the scan takes them.
    ColdStartPrefetch(std::string dir, std::string pluginFiles);

    /// Before the open of the admitted library `path` (the directory, "/" and its name):
    /// probes that file, and when reading it would wait for the disk, advises the kernel to
    /// read the candidate files from that one on, in the scan's order (the names of the file
    /// list, or the directory's entries read afresh, dot names, directories and special files
    /// left out). Returns "cached" (nothing advised) or "advised" once; an empty text when the
    /// probe could not tell (a directory, a file gone: the next open probes again) and on
    /// every call after the one that decided.
    std::string beforeOpen(const std::string& path);

private:
    std::string dir_;
    std::string pluginFiles_;
    bool done_ = false;
};

/// The prefetch of the load running on this thread, or null: set for its scope by the load.
ColdStartPrefetch* currentPrefetch();

/// Makes `prefetch` the current one on this thread while it lives.
class PrefetchScope {
public:
    explicit PrefetchScope(ColdStartPrefetch* prefetch);
    ~PrefetchScope();
    PrefetchScope(const PrefetchScope&) = delete;
    PrefetchScope& operator=(const PrefetchScope&) = delete;

private:
    ColdStartPrefetch* previous_;
};

} // namespace Impl
} // namespace Plugin
