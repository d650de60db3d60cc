// The library search of the dynamic linker (dl-load.c's _dl_map_object and open_path): loaded
// objects by name, DT_RPATH, LD_LIBRARY_PATH, DT_RUNPATH, the cache and the default
// directories, each with its glibc-hwcaps and legacy subdirectories, and the tokens of a path.
#include "elf/DynamicLinker.h"

#include "support/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Plugin {
namespace Impl {
namespace Rtld {

std::vector<std::string> hwcapsSubdirectories() {
    std::vector<std::string> names;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return names;
    const unsigned ecx1 = c;
    unsigned ecx81 = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        ecx81 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        ebx7 = b;
    unsigned long long xcr0 = 0;
    if (ecx1 & (1u << 27)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    const auto bit = [](unsigned word, int n) { return (word >> n) & 1u; };
    const bool v2 = bit(ecx1, 0) && bit(ecx1, 9) && bit(ecx1, 13) && bit(ecx1, 19) &&
                    bit(ecx1, 20) && bit(ecx1, 23) && bit(ecx81, 0);
    const bool ymm = (xcr0 & 6) == 6;
    const bool v3 = v2 && ymm && bit(ecx1, 28) && bit(ebx7, 5) && bit(ebx7, 3) && bit(ebx7, 8) &&
                    bit(ecx1, 29) && bit(ecx1, 12) && bit(ecx81, 5) && bit(ecx1, 22);
    const bool zmm = (xcr0 & 0xe6) == 0xe6;
    const bool v4 = v3 && zmm && bit(ebx7, 16) && bit(ebx7, 30) && bit(ebx7, 28) && bit(ebx7, 17) &&
                    bit(ebx7, 31);
    if (v4)
        names.push_back("glibc-hwcaps/x86-64-v4/");
    if (v3)
        names.push_back("glibc-hwcaps/x86-64-v3/");
    if (v2)
        names.push_back("glibc-hwcaps/x86-64-v2/");
#endif
    return names;
}

std::vector<std::string> capabilityStrings(const std::string& platform) {
    std::vector<std::string> caps = hwcapsSubdirectories();
#if defined(__x86_64__)
    const std::string hwcap = "x86_64";
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    const std::string hwcap = __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 26)) ? "sse2" : "";
#endif
    std::vector<std::string> parts;
    if (!platform.empty())
        parts.push_back(platform);
    if (!hwcap.empty())
        parts.push_back(hwcap);
    // Every subset of the parts, the larger first, with and without "tls".
    for (const bool tls : {true, false}) {
        const std::size_t n = parts.size();
        for (std::size_t mask = (std::size_t{1} << n); mask-- > 0;) {
            std::string sub = tls ? "tls/" : "";
            for (std::size_t i = 0; i < n; ++i)
                if (mask & (std::size_t{1} << (n - 1 - i)))
                    sub += parts[i] + "/";
            caps.push_back(sub);
        }
    }
    return caps;
}
bool SearchPaths::directoryExists(const std::string& dir) {
    const auto known = dirExists.find(dir);
    if (known != dirExists.end())
        return known->second;
    System::FileStatus status;
    const bool exists =
        System::targetStatus(dir, status) && status.type == System::FileType::Directory;
    dirExists.emplace(dir, exists);
    return exists;
}

bool DynamicLinker::expand(const LoadedObject& object, const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::string token;
        std::size_t next = i + 1;
        if (next < text.size() && text[next] == '{') {
            const std::size_t close = text.find('}', next);
            if (close == std::string::npos) {
                out += text[i++];
                continue;
            }
            token = text.substr(next + 1, close - next - 1);
            next = close + 1;
        } else {
            std::size_t end = next;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            token = text.substr(next, end - next);
            next = end;
        }
        if (token == "ORIGIN") {
            if (options.secure || object.origin.empty())
                return false;
            out += object.origin;
        } else if (token == "LIB") {
            out += LibDir;
        } else if (token == "PLATFORM") {
            if (search.platform.empty())
                return false;
            out += search.platform;
        } else {
            out += text[i++];
            continue;
        }
        i = next;
    }
    return true;
}

std::vector<std::string> DynamicLinker::splitPath(const LoadedObject* object,
                                                  const std::string& text, const char* separators) {
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        std::string dir;
        const bool usable = object ? expand(*object, part, dir) : (dir = part, true);
        if (usable) {
            if (dir.empty())
                dir = "./";
            if (dir.back() != '/')
                dir += '/';
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
                dirs.push_back(dir);
        }
        start = end + 1;
    }
    return dirs;
}

LoadedObject* DynamicLinker::searchDirs(const std::vector<std::string>& dirs,
                                        const std::string& name, LoadedObject* loader,
                                        bool& otherClass, int& lastError, OpenFailure& failure,
                                        std::vector<std::string>& tried, bool& fatal) {
    for (const std::string& dir : dirs) {
        tried.push_back(dir);
        for (const std::string& cap : search.caps) {
            const std::string candidateDir = dir + cap;
            if (!cap.empty() && !search.directoryExists(candidateDir))
                continue;
            Attempt attempt = verifyFile(candidateDir + name, spare);
            if (attempt.otherClass)
                otherClass = true;
            if (attempt.result == Try::Fatal) {
                failure = attempt.failure;
                fatal = true;
                return nullptr;
            }
            if (attempt.result == Try::Found)
                return adopt(std::move(attempt), candidateDir + name, name, loader, failure, fatal);
            lastError = attempt.error;
        }
    }
    return nullptr;
}

namespace {

/// What one search for a library has found so far.
struct SearchState {
    LoadedObject* found = nullptr;
    bool fatal = false;
    bool otherClass = false;
    int lastError = ENOENT;
    std::vector<std::string> tried;

    bool done() const { return found || fatal; }
};

void searchPath(DynamicLinker& linker, const LoadedObject* owner, const std::string& text,
                const char* separators, const std::string& name, LoadedObject* loader,
                OpenFailure& failure, SearchState& state) {
    state.found =
        linker.searchDirs(linker.splitPath(owner, text, separators), name, loader, state.otherClass,
                          state.lastError, failure, state.tried, state.fatal);
}

/// The cache's file for `name`, unless DF_1_NODEFLIB rules out the default directories it
/// lies in.
void searchCache(DynamicLinker& linker, const std::string& name, LoadedObject* loader,
                 bool nodeflib, OpenFailure& failure, SearchState& state) {
    std::string cached = linker.search.cache.lookup(name, linker.search.hwcaps);
    if (nodeflib)
        for (const std::string& dir : linker.search.systemDirs)
            if (cached.compare(0, dir.size(), dir) == 0)
                cached.clear();
    if (cached.empty())
        return;
    state.tried.push_back("/etc/ld.so.cache");
    Attempt attempt = verifyFile(cached, linker.spare);
    if (attempt.otherClass)
        state.otherClass = true;
    if (attempt.result == Try::Fatal) {
        failure = attempt.failure;
        state.fatal = true;
    } else if (attempt.result == Try::Found) {
        state.found = linker.adopt(std::move(attempt), cached, name, loader, failure, state.fatal);
    }
}

/// The search for a name without a slash, in the linker's order.
void searchByName(DynamicLinker& linker, const std::string& name, LoadedObject* loader,
                  OpenFailure& failure, SearchState& state) {
    LoadedObject* const main = linker.main;
    if (!loader || !loader->hasRunpath) {
        bool didMain = false;
        for (LoadedObject* l = loader; l && !state.done(); l = l->loader)
            if (l->hasRpath) {
                searchPath(linker, l, l->rpath, ":", name, loader, failure, state);
                didMain = didMain || l == main;
            }
        if (!state.done() && !didMain && main && main->hasRpath)
            searchPath(linker, main, main->rpath, ":", name, loader, failure, state);
    }
    const LinkerModel::Options& options = linker.options;
    if (!state.done() && options.haveLibraryPath && !options.secure && main)
        searchPath(linker, main, options.libraryPath, ":;", name, loader, failure, state);
    if (!state.done() && loader && loader->hasRunpath)
        searchPath(linker, loader, loader->runpath, ":", name, loader, failure, state);
    const LoadedObject* flagged = loader ? loader : main;
    const bool nodeflib = flagged && (flagged->flags1 & DF_1_NODEFLIB);
    if (!state.done())
        searchCache(linker, name, loader, nodeflib, failure, state);
    if (!state.done() && !nodeflib)
        state.found = linker.searchDirs(linker.search.systemDirs, name, loader, state.otherClass,
                                        state.lastError, failure, state.tried, state.fatal);
}

/// The open of a name with a slash, its tokens expanded for a needed name.
void openPath(DynamicLinker& linker, const std::string& name, LoadedObject* loader,
              OpenFailure& failure, SearchState& state) {
    std::string expanded;
    const std::string& path = loader && linker.expand(*loader, name, expanded) ? expanded : name;
    Attempt attempt = verifyFile(path, linker.spare);
    if (attempt.result == Try::Fatal) {
        failure = attempt.failure;
        state.fatal = true;
    } else if (attempt.result == Try::Found) {
        state.found = linker.adopt(std::move(attempt), path, name, loader, failure, state.fatal);
    } else {
        state.otherClass = attempt.otherClass;
        state.lastError = attempt.error;
        if (attempt.failure.kind == OpenFailureKind::WrongMachine)
            failure.kind = OpenFailureKind::WrongMachine;
    }
}

/// The failure of a search that found nothing.
void notFound(const std::string& name, const LoadedObject* loader, SearchState& state,
              OpenFailure& failure) {
    const bool wrongMachine = failure.kind == OpenFailureKind::WrongMachine;
    failure = OpenFailure();
    failure.library = name;
    failure.neededBy = loader ? loader->name : std::string();
    failure.directoriesTried = std::move(state.tried);
    if (state.otherClass) {
        failure.kind = OpenFailureKind::WrongClass;
        failure.linkerText = name + ": " + OtherClassText;
    } else {
        failure.kind = wrongMachine                           ? OpenFailureKind::WrongMachine
                       : state.lastError == EACCES && !loader ? OpenFailureKind::NoPermission
                                                              : OpenFailureKind::MissingLibrary;
        failure.linkerText =
            name + ": cannot open shared object file: " + errnoText(state.lastError);
    }
}

} // namespace

LoadedObject* DynamicLinker::mapObject(LoadedObject* loader, const std::string& name,
                                       OpenFailure& failure) {
    if (LoadedObject* known = loadedByName(name))
        return known;
    SearchState state;
    if (name.find('/') == std::string::npos)
        searchByName(*this, name, loader, failure, state);
    else
        openPath(*this, name, loader, failure, state);
    if (state.done()) {
        if (state.fatal && failure.neededBy.empty() && loader)
            failure.neededBy = loader->name;
        return state.found;
    }
    notFound(name, loader, state, failure);
    return nullptr;
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
