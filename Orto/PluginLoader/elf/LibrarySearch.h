// The library search of the dynamic linker's dl-load.c as the model reproduces it: the
// directories of the search paths, each known once, as glibc keeps a status per element of a
// search path, the subdirectories tried below every directory and one search's findings.
#pragma once

#include "elf/LinkerCache.h"
#include "elf/LoadedObject.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

/// The longest path the kernel takes, with its terminating NUL: a longer one fails with
/// ENAMETOOLONG before any directory is looked at.
constexpr std::size_t PathMax = PATH_MAX;

/// One directory of a search path, shared by every path that names it (glibc's
/// r_search_path_elem): what the search has learnt of it and of its subdirectories.
struct SearchDir {
    enum class Status : unsigned char { Unknown, Missing, Exists };

    /// The directory, ending in "/"; one as long as PathMax or longer is kept cut to its
    /// first PathMax bytes, as no open below it can succeed.
    std::string path;
    std::size_t length = 0; // the whole directory's length
    /// Per subdirectory of SearchPaths::caps, the directory itself ("") last.
    std::vector<Status> status;
    /// What the open below a missing directory failed with: the error a search that opens
    /// nothing else is taken to end with, as the linker leaves errno as it was.
    int missingError = ENOENT;

    bool tooLong() const { return length >= PathMax; }
};

/// The search's directories and what it has learnt of them.
struct SearchPaths {
    std::string platform; // AT_PLATFORM, for $PLATFORM and the legacy subdirectories
    /// The subdirectories tried below every directory searched, in the linker's order, the
    /// directory itself ("") last.
    std::vector<std::string> caps;
    /// The glibc-hwcaps subdirectories this processor supports, best first.
    std::vector<std::string> hwcaps;
    std::vector<std::string> systemDirs; // the default directories
    std::vector<SearchDir*> systemDirList;
    /// LD_LIBRARY_PATH as split for the program, once it is known.
    std::vector<SearchDir*> libraryPath;
    bool libraryPathSplit = false;
    /// Every directory of every search path, by its path (and length, for one cut short).
    std::unordered_map<std::string, SearchDir> dirs;
    LinkerCache cache;
};

/// What one search for a library has found so far.
struct SearchState {
    /// How many of the directories a search tried its failure lists.
    static constexpr std::size_t MostListed = 64;

    LoadedObject* found = nullptr;
    bool fatal = false;
    bool otherClass = false;
    int lastError = ENOENT;
    bool errorSeen = false;         // an open of this search has set lastError
    std::vector<std::string> tried; // the first MostListed directories tried
    std::size_t triedCount = 0;     // all of them

    bool done() const { return found || fatal; }
    void addTried(const SearchDir& dir);
    void addTried(const std::string& what);
};

/// The text that lists `dir` among the directories tried: its path, or for one too long to
/// open anything below, its first 256 bytes and its length.
std::string listedPath(const SearchDir& dir);

/// The glibc-hwcaps subdirectories this processor supports, best first.
std::vector<std::string> hwcapsSubdirectories();

/// The subdirectories tried below every directory searched, in the linker's order, the
/// directory itself last: glibc-hwcaps, then the legacy tls/PLATFORM/HWCAP combinations.
std::vector<std::string> capabilityStrings(const std::string& platform);

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
