// Which files a lazy load of a group leaves unopened, decided from their notes as the load
// decides it, for the prediction of a lazy load.
#pragma once

#include "loader/LazyLoad.h"

#include <string>
#include <vector>

namespace PluginInspect {

/// For each of `files` (the files the load would open, in its order, those of them marked in
/// `failing` sound files that would not open), whether a lazy load of `key` and `group` defers
/// it: the group does not need it and, for one that would not open, the full load's verdict
/// does not depend on it (a plugin of the key in it provides what another requires or provides
/// too, requires what none provides, or shares a name with another deferred one). Each file
/// that would not open and that the verdict needs is opened and fails, and its plugins leave
/// the full load's; so until no more is needed.
std::vector<bool> lazilyDeferred(const std::vector<Plugin::Impl::LazyFile>& files,
                                 const std::vector<bool>& failing, const std::string& key,
                                 const std::string& group);

} // namespace PluginInspect
