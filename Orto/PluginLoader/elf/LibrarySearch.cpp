// The library search of the dynamic linker (dl-load.c's _dl_map_object and open_path): loaded
// objects by name, DT_RPATH, LD_LIBRARY_PATH, DT_RUNPATH, the cache and the default
// directories, each with its glibc-hwcaps and legacy subdirectories, and the tokens of a path.
#include "elf/DynamicLinker.h"

#include "support/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Plugin {
namespace Impl {
namespace Rtld {

// Finds the file for a library name and has it adopted as a loaded object, or records why none was
// found. mapObject returns an object already loaded under the name, else opens a name with a slash
// directly and takes one without through the search paths in turn. One SearchState travels through
// that search, and a found object or a fatal failure stops it. Path texts become SearchDir records
// kept in search.dirs, so later searches reuse what was learnt of a directory. search.caps must be
// filled before the first record is made, as each status list takes its size from it.
std::vector<std::string> hwcapsSubdirectories() {
    std::vector<std::string> names;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return names;
    // Each query overwrites a to d, so the words needed later are copied out at once. A leaf the
    // processor lacks leaves its word 0, which fails the levels that test it.
    const unsigned ecx1 = c;
    unsigned ecx81 = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        ecx81 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        ebx7 = b;
    unsigned long long xcr0 = 0;
    // xgetbv raises an invalid opcode fault unless the operating system has enabled it, which bit
    // 27 reports. Without it xcr0 stays 0 and neither v3 nor v4 can hold.
    if (ecx1 & (1u << 27)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    const auto bit = [](unsigned word, int n) { return (word >> n) & 1u; };
    const bool v2 = bit(ecx1, 0) && bit(ecx1, 9) && bit(ecx1, 13) && bit(ecx1, 19) &&
                    bit(ecx1, 20) && bit(ecx1, 23) && bit(ecx81, 0);
    // The processor having the wide registers is not enough: the operating system must also save
    // them on a context switch. 6 asks for bits 1 and 2 of xcr0, and 0xe6 below adds bits 5, 6 and
    // 7.
    const bool ymm = (xcr0 & 6) == 6;
    const bool v3 = v2 && ymm && bit(ecx1, 28) && bit(ebx7, 5) && bit(ebx7, 3) && bit(ebx7, 8) &&
                    bit(ecx1, 29) && bit(ecx1, 12) && bit(ecx81, 5) && bit(ecx1, 22);
    const bool zmm = (xcr0 & 0xe6) == 0xe6;
    const bool v4 = v3 && zmm && bit(ebx7, 16) && bit(ebx7, 30) && bit(ebx7, 28) && bit(ebx7, 17) &&
                    bit(ebx7, 31);
    // Each level includes the one below, so a v4 processor gets all three names. Best first
    // matters twice: the directories are tried in this order, and the cache lookup ranks an entry
    // by its position here.
    if (v4)
        names.push_back("glibc-hwcaps/x86-64-v4/");
    if (v3)
        names.push_back("glibc-hwcaps/x86-64-v3/");
    if (v2)
        names.push_back("glibc-hwcaps/x86-64-v2/");
#endif
    return names;
}

// The result is never empty: its last element is always "", the directory itself, from mask 0
// without "tls". searchDirs relies on that when it takes caps.size() - 1 as the index of the plain
// directory.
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
        // Counting the mask down with the first part on the highest bit gives the order. For the
        // parts haswell and x86_64, masks 3, 2, 1, 0 give tls/haswell/x86_64/, tls/haswell/,
        // tls/x86_64/ and tls/, then the same four without tls/, the last being "".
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
void SearchState::addTried(const SearchDir& dir) {
    // Past MostListed a directory is only counted. The failure text works out its "and N more"
    // from the difference between the count and the list.
    if (tried.size() < MostListed)
        tried.push_back(listedPath(dir));
    ++triedCount;
}

void SearchState::addTried(const std::string& what) {
    if (tried.size() < MostListed)
        tried.push_back(what);
    ++triedCount;
}

std::string listedPath(const SearchDir& dir) {
    if (!dir.tooLong())
        return dir.path;
    // A directory of 5000 bytes is listed as its first 256 bytes followed by "... (5000 bytes)",
    // which keeps the failure text short.
    return dir.path.substr(0, 256) + "... (" + std::to_string(dir.length) + " bytes)";
}

namespace {

/// An expansion of tokens that keeps the first PathMax bytes and counts the rest.
struct Expanded {
    // The caller's string, written in place. It must start empty, since its size decides how much
    // more is kept.
    std::string& out;
    // The full length of the expansion, cut or not. Callers compare this with PathMax, because out
    // alone can't show that something was dropped.
    std::size_t length = 0;
    // The last byte of the full expansion, even where it fell beyond the cut, so that splitPath
    // can tell whether a "/" is still to be added.
    char last = 0;
    std::uint64_t& bytes;

    void append(const char* text, std::size_t size) {
        if (size == 0)
            return;
        length += size;
        last = text[size - 1];
        if (out.size() < PathMax) {
            // With 4090 bytes held and a PathMax of 4096, a piece of 10 bytes adds 6 to out and to
            // the work counter, but 10 to length.
            const std::size_t kept = std::min(size, PathMax - out.size());
            out.append(text, kept);
            bytes += kept;
        }
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
};

bool isTokenChar(char c) {
    // isalnum is undefined for a negative value other than EOF, which a plain char above 127 can
    // be, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

// Replaces $ORIGIN, $LIB and $PLATFORM, with or without braces, and copies the rest. False means
// that a token has no value here; out may then hold a part of the text, and length and last are
// not written. splitPath drops such an element, while openPath falls back to the name as it was
// given.
bool DynamicLinker::expand(const LoadedObject& object, const std::string& text, std::string& out,
                           std::size_t& length, char* last) {
    out.clear();
    Expanded expanded{out, 0, 0, work.bytesExpanded};
    for (std::size_t i = 0; i < text.size();) {
        // Plain text is copied in one piece up to the next "$".
        if (text[i] != '$') {
            std::size_t end = text.find('$', i);
            if (end == std::string::npos)
                end = text.size();
            expanded.append(text.data() + i, end - i);
            i = end;
            continue;
        }
        std::string_view token;
        std::size_t next = i + 1;
        if (next < text.size() && text[next] == '{') {
            const std::size_t close = text.find('}', next);
            // A "${" that is never closed is no token: the "$" alone is copied, and what follows
            // is read as plain text.
            if (close == std::string::npos) {
                expanded.append(text.data() + i++, 1);
                continue;
            }
            token = std::string_view(text).substr(next + 1, close - next - 1);
            next = close + 1;
        } else {
            std::size_t end = next;
            // Without braces the token takes in every letter, digit and "_" that follows, so
            // "$ORIGINAL" is the unknown token ORIGINAL, while "${ORIGIN}AL" is the origin
            // followed by "AL".
            while (end < text.size() && isTokenChar(text[end]))
                ++end;
            token = std::string_view(text).substr(next, end - next);
            next = end;
        }
        if (token == "ORIGIN") {
            if (options.secure || object.origin.empty())
                return false;
            expanded.append(object.origin);
        } else if (token == "LIB") {
            expanded.append(LibDir, std::strlen(LibDir));
        } else if (token == "PLATFORM") {
            if (search.platform.empty())
                return false;
            expanded.append(search.platform);
        } else {
            // An unknown token stays as written. Only its "$" is consumed here, and the next pass
            // copies the remainder as text.
            expanded.append(text.data() + i++, 1);
            continue;
        }
        i = next;
    }
    length = expanded.length;
    if (last)
        *last = expanded.last;
    return true;
}

// Returns the one record for a directory, making it on first use. The pointers stay valid as the
// map grows, since unordered_map does not move its elements on a rehash, so the path lists may
// hold them.
SearchDir* DynamicLinker::directory(const std::string& path, std::size_t length) {
    // Two long directories can share their kept bytes, so the length joins the key: lengths of
    // 5000 and 6000 with the same start give two records. The NUL keeps the digits apart from the
    // path.
    const std::string key = length >= PathMax ? path + '\0' + std::to_string(length) : path;
    const auto known = search.dirs.find(key);
    if (known != search.dirs.end())
        return &known->second;
    SearchDir& dir = search.dirs[key];
    dir.path = path;
    dir.length = length;
    dir.status.assign(search.caps.size(), SearchDir::Status::Unknown);
    return &dir;
}

// Turns a path text into directories in order, each one once. The same directory in another path
// yields the same record, but is still listed in both.
std::vector<SearchDir*> DynamicLinker::splitPath(const LoadedObject& object,
                                                 const std::string& text, const char* separators) {
    std::vector<SearchDir*> dirs;
    std::unordered_set<const SearchDir*> seen;
    std::string dir;
    // The bound is inclusive, so a text that ends in a separator gives one more, empty, element.
    // "/a::/b:" yields "/a/", "./" and "/b/": the second empty element is a duplicate and is
    // dropped.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        std::size_t length = 0;
        char last = 0;
        if (expand(object, text.substr(start, end - start), dir, length, &last)) {
            if (length == 0)
                dir = "./", length = 2, last = '/';
            // Each directory ends in "/", the one cut short too, though it no longer shows it.
            if (last != '/') {
                // The "/" is written only when nothing was cut off, as length and size then agree.
                // For a cut path it is only counted.
                if (length == dir.size())
                    dir += '/';
                ++length;
            }
            SearchDir* known = directory(dir, length);
            if (seen.insert(known).second)
                dirs.push_back(known);
        }
        start = end + 1;
    }
    return dirs;
}

// Splits an object's DT_RPATH or DT_RUNPATH on first use and keeps the result, with $ORIGIN taken
// from that object. The flag is needed because an empty list is also a valid result, when every
// element was dropped.
const std::vector<SearchDir*>& DynamicLinker::runPath(LoadedObject& object, bool runpath) {
    std::vector<SearchDir*>& dirs = runpath ? object.runpathDirs : object.rpathDirs;
    bool& split = runpath ? object.runpathSplit : object.rpathSplit;
    if (!split) {
        dirs = splitPath(object, runpath ? object.runpath : object.rpath, ":");
        split = true;
    }
    return dirs;
}

// Answers from the status kept for the pair of directory and subdirectory, and asks the system at
// most once for each. Later changes on disk are therefore not seen.
bool DynamicLinker::subdirectoryExists(SearchDir& dir, std::size_t cap) {
    SearchDir::Status& status = dir.status[cap];
    if (status == SearchDir::Status::Unknown) {
        const std::string& sub = search.caps[cap];
        bool exists = false;
        // The linker asks without the last "/": of "/" itself it asks "", which is missing.
        if (dir.length + sub.size() <= PathMax) {
            ++work.directoryChecks;
            std::string asked = dir.path + sub;
            asked.pop_back();
            System::FileStatus file;
            exists = System::targetStatus(asked, file) && file.type == System::FileType::Directory;
        }
        status = exists ? SearchDir::Status::Exists : SearchDir::Status::Missing;
    }
    return status == SearchDir::Status::Exists;
}

namespace {

/// Whether a failed open in a directory that is there ends the search path, as open_path
/// gives up on one that fails otherwise than missing or unreadable.
bool endsSearchPath(int error) {
    return error != ENOENT && error != EACCES;
}

} // namespace

Attempt DynamicLinker::probe(const std::string& path) {
    ++work.candidates;
    return verifyFile(path, spare);
}

Attempt DynamicLinker::probe(const SearchDir& dir, const std::string& cap,
                             const std::string& name) {
    // The terminating NUL needs a byte too, so 4095 bytes still fit in a PathMax of 4096 and 4096
    // do not. The real length is used, as dir.path may have been cut.
    if (dir.length + cap.size() + name.size() >= PathMax) {
        // The kernel refuses it before it looks at any directory.
        ++work.candidates;
        Attempt attempt;
        attempt.error = ENAMETOOLONG;
        return attempt;
    }
    return probe(dir.path + cap + name);
}

// Tries the name below each directory, in every subdirectory of search.caps and then in the
// directory itself. Null has two meanings: with state.fatal set the whole search is over,
// otherwise only this path is, and the caller goes on to the next one.
LoadedObject* DynamicLinker::searchDirs(const std::vector<SearchDir*>& dirs,
                                        const std::string& name, LoadedObject* loader,
                                        OpenFailure& failure, SearchState& state) {
    const std::size_t plain = search.caps.size() - 1;
    for (SearchDir* dir : dirs) {
        state.addTried(*dir);
        // The linker never takes a relative directory to be missing: it opens below it every
        // time, which fails as it failed before. An absolute one that is not there is not
        // tried again, nor anything below it, and errno keeps what the last open set.
        const bool relative = dir->path[0] != '/';
        // The plain status turns Missing only after an open there failed, so missingError holds
        // that open's error by now.
        if (dir->status[plain] == SearchDir::Status::Missing) {
            // An absolute directory passes on its old error only while no open of this search has
            // set one. A relative one always does, as if it had been opened again.
            if (relative || !state.errorSeen)
                state.lastError = dir->missingError;
            state.errorSeen = state.errorSeen || relative;
            if (relative && endsSearchPath(state.lastError))
                return nullptr;
            continue;
        }
        bool anyThere = relative;
        for (std::size_t cap = 0; cap <= plain; ++cap) {
            // Subdirectories are checked before any open, so one that is missing costs a single
            // query over all searches. The plain directory is opened without asking first.
            if (cap != plain && !subdirectoryExists(*dir, cap))
                continue;
            Attempt attempt = probe(*dir, search.caps[cap], name);
            // A file for the other word size does not stop the search. It is only remembered, and
            // decides the kind of failure if nothing else turns up.
            if (attempt.otherClass)
                state.otherClass = true;
            if (attempt.result == Try::Fatal) {
                failure = attempt.failure;
                state.fatal = true;
                return nullptr;
            }
            if (attempt.result == Try::Found)
                return adopt(std::move(attempt), dir->path + search.caps[cap] + name, name, loader,
                             failure, state.fatal);
            // Each failed open replaces the error before it, so the message in the end carries the
            // last one.
            state.lastError = attempt.error;
            state.errorSeen = true;
            // Only now is the directory itself asked about, as the linker asks.
            if (cap == plain && !subdirectoryExists(*dir, plain))
                dir->missingError = attempt.error;
            anyThere = anyThere || dir->status[cap] == SearchDir::Status::Exists;
        }
        // A link loop or a name too long there ends this search path.
        if (anyThere && endsSearchPath(state.lastError))
            return nullptr;
    }
    return nullptr;
}

namespace {

/// The cache's file for `name`, unless DF_1_NODEFLIB rules out the default directories it
/// lies in.
void searchCache(DynamicLinker& linker, const std::string& name, LoadedObject* loader,
                 bool nodeflib, OpenFailure& failure, SearchState& state) {
    std::string cached = linker.search.cache.lookup(name, linker.search.hwcaps);
    // Clearing the hit makes the cache count as having no entry, so it is not listed among the
    // places tried either.
    if (nodeflib)
        for (const std::string& dir : linker.search.systemDirs)
            if (cached.compare(0, dir.size(), dir) == 0)
                cached.clear();
    if (cached.empty())
        return;
    state.addTried("/etc/ld.so.cache");
    Attempt attempt = linker.probe(cached);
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
    const auto searchIn = [&](const std::vector<SearchDir*>& dirs) {
        state.found = linker.searchDirs(dirs, name, loader, failure, state);
    };
    // A DT_RUNPATH in the loader switches off every DT_RPATH, including those of the objects
    // further up and of the main program.
    if (!loader || !loader->hasRunpath) {
        bool didMain = false;
        // Walks from the object that needs the library up through those that loaded it. didMain
        // keeps the main program's path from being searched a second time when the chain has
        // already reached it.
        for (LoadedObject* l = loader; l && !state.done(); l = l->loader)
            if (l->hasRpath) {
                searchIn(linker.runPath(*l, false));
                didMain = didMain || l == main;
            }
        if (!state.done() && !didMain && main && main->hasRpath)
            searchIn(linker.runPath(*main, false));
    }
    const LinkerModel::Options& options = linker.options;
    // LD_LIBRARY_PATH is split once, with the tokens of the main program and not of the loader,
    // and accepts ";" as well as ":". Secure execution ignores it.
    if (!state.done() && options.haveLibraryPath && !options.secure && main) {
        if (!linker.search.libraryPathSplit) {
            linker.search.libraryPath = linker.splitPath(*main, options.libraryPath, ":;");
            linker.search.libraryPathSplit = true;
        }
        searchIn(linker.search.libraryPath);
    }
    // Only the loader's own DT_RUNPATH counts. Unlike DT_RPATH, it is not inherited from the
    // objects above it.
    if (!state.done() && loader && loader->hasRunpath)
        searchIn(linker.runPath(*loader, true));
    const LoadedObject* flagged = loader ? loader : main;
    const bool nodeflib = flagged && (flagged->flags1 & DF_1_NODEFLIB);
    if (!state.done())
        searchCache(linker, name, loader, nodeflib, failure, state);
    if (!state.done() && !nodeflib)
        searchIn(linker.search.systemDirList);
}

/// The open of a name with a slash, its tokens expanded for a needed name.
void openPath(DynamicLinker& linker, const std::string& name, LoadedObject* loader,
              OpenFailure& failure, SearchState& state) {
    std::string expanded;
    std::size_t length = name.size();
    // Tokens are expanded only for a name that a loaded object needs. A path opened directly,
    // without a loader, is taken literally.
    const bool usable = loader && linker.expand(*loader, name, expanded, length);
    if (!usable)
        length = name.size();
    const std::string& path = usable ? expanded : name;
    Attempt attempt;
    // The expansion may have been cut, so the full length decides. Opening the cut text could
    // reach a different file.
    if (length >= PathMax) {
        ++linker.work.candidates;
        attempt.error = ENAMETOOLONG;
    } else {
        attempt = linker.probe(path);
    }
    if (attempt.result == Try::Fatal) {
        failure = attempt.failure;
        state.fatal = true;
    } else if (attempt.result == Try::Found) {
        state.found = linker.adopt(std::move(attempt), path, name, loader, failure, state.fatal);
    } else {
        state.otherClass = attempt.otherClass;
        state.lastError = attempt.error;
        // Left in failure as a note for notFound, which reads the kind before it resets the rest.
        if (attempt.failure.kind == OpenFailureKind::WrongMachine)
            failure.kind = OpenFailureKind::WrongMachine;
    }
}

/// The failure of a search that found nothing.
void notFound(const std::string& name, const LoadedObject* loader, SearchState& state,
              OpenFailure& failure) {
    // Must be read before the next line, which wipes the kind that openPath left behind.
    const bool wrongMachine = failure.kind == OpenFailureKind::WrongMachine;
    failure = OpenFailure();
    failure.library = name;
    failure.neededBy = loader ? loader->name : std::string();
    failure.directoriesTried = std::move(state.tried);
    failure.directoriesTriedCount = state.triedCount;
    // The other word size outranks the last error, since a file by that name was there.
    if (state.otherClass) {
        failure.kind = OpenFailureKind::WrongClass;
        failure.linkerText = name + ": " + OtherClassText;
    } else {
        // EACCES becomes NoPermission only for a file opened directly. For a needed library it
        // counts as missing, though the linker's text still names the error.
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
    // A known name is answered before any path is searched, so it costs no open.
    if (LoadedObject* known = loadedByName(name))
        return known;
    SearchState state;
    if (name.find('/') == std::string::npos)
        searchByName(*this, name, loader, failure, state);
    else
        openPath(*this, name, loader, failure, state);
    if (state.done()) {
        // A fatal failure that names no object gets the loader's name; one that is already set is
        // kept. The returned pointer is null in the fatal case, and failure says why.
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
