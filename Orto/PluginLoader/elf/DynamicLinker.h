// The model of the dynamic linker in one process: its loaded objects, its global scope, the
// indexes over them, its search paths and its static TLS, and the opens that change them. Its
// work is cut as glibc's elf/ is: the model drives the opens (DynamicLinker.cpp), reading an
// object (LoadedObject.cpp), the search (LibrarySearch.cpp) with the cache (LinkerCache.cpp),
// versions (SymbolVersions.cpp), binding (SymbolBinding.cpp) and static TLS (StaticTls.cpp).
#pragma once

#include "elf/LibrarySearch.h"
#include "elf/LinkerModel.h"
#include "elf/LoadedObject.h"
#include "elf/StaticTls.h"
#include "elf/SymbolBinding.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

class DynamicLinker {
public:
    LinkerModel::Options options;
    SearchPaths search;
    std::deque<LoadedObject> objects; // the loaded objects, in the linker's list order
    std::vector<LoadedObject*> scope; // the global scope
    LoadedObject* main = nullptr;
    std::string hostProblem;
    /// The weak references of the file the last open named that it left unbound.
    std::set<std::string> unresolvedWeak;
    const LoadedObject* weakOf = nullptr;
    StaticTls staticTls;
    LinkerModel::Work work;

    // Indexes over `objects`: the names each answers to, its file, the symbols it defines.
    std::unordered_map<std::string, std::size_t> nameIndex;
    std::unordered_map<std::string, std::size_t> sonameIndex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> fileIndex;
    std::unordered_map<std::string_view, std::vector<LoadedObject*>> symbolIndex;

    /// The objects of the host's start, which come first in every lookup: they are searched
    /// through their own hash tables, as the linker does, instead of indexing the thousands of
    /// symbols each of them defines for the few that the opens ask for.
    std::vector<const LoadedObject*> startObjects;
    bool starting = false;
    StartAnswers startAnswers;
    bool startAllGlobal = false;

    std::uint64_t generation = 0; // the opens that reached binding
    std::uint64_t walks = 0;      // the walks of dependencies
    bool programPending = false;  // the next object adopted is the program

    /// Objects opened by the last open that nothing can ask about again: they define no
    /// symbol and no version, and nothing binds to them.
    std::vector<LoadedObject*> droppable;
    /// The memory of the last file let go of, for the next one read.
    System::MappedFile spare;
    // The open's lists live in the model, so that each open reuses their memory.
    std::vector<LoadedObject*> openList, openAdded;
    std::vector<const LoadedObject*> openStaticTlsUsers;

    /// Builds the host's scope: the loaded objects given, or the program and what it needs.
    explicit DynamicLinker(const LinkerModel::Options& options);
    ~DynamicLinker();
    DynamicLinker(const DynamicLinker&) = delete;
    DynamicLinker& operator=(const DynamicLinker&) = delete;

    /// Predicts dlopen(path, RTLD_NOW | RTLD_GLOBAL), or the program's start with `asProgram`.
    OpenFailure open(const std::string& path, bool asProgram);

    // The model (DynamicLinker.cpp).
    void startFromLoaded(const std::vector<std::string>& loaded);
    void startHost(const std::string& host);
    std::size_t position(const LoadedObject* object) const;
    void addName(std::size_t at, const std::string& name);
    void indexObject(std::size_t at);
    /// Takes the object at `at`, the last one added, out of the indexes.
    void unindexObject(std::size_t at);
    LoadedObject* loadedByName(const std::string& name);
    LoadedObject* loadedByFile(const System::MappedFile& file);
    /// Makes a verified file an object, or finds it already loaded under another name.
    LoadedObject* adopt(Attempt attempt, const std::string& path, const std::string& name,
                        LoadedObject* loader, OpenFailure& failure, bool& fatal);
    /// Maps the dependencies of `root` breadth first, as the linker does; the objects in the
    /// order of its search list, or false with `failure`.
    bool mapDependencies(LoadedObject* root, std::vector<LoadedObject*>& list,
                         OpenFailure& failure);
    /// Checks the versions, binds and gives static TLS to what an open added; false with
    /// `failure`.
    bool relocateAdded(LoadedObject& root, const std::vector<LoadedObject*>& list,
                       OpenFailure& failure);
    /// Undoes the objects a failed open added.
    void rollback(std::size_t objectCount);
    /// Lets go of the bytes of the droppable objects, so that the next file reuses their
    /// memory.
    void dropBytes();

    // The search (LibrarySearch.cpp).
    /// $ORIGIN, $LIB and $PLATFORM in a run path or a needed name, into `out` up to PathMax
    /// bytes, with the whole `length` and the `last` character; false when the text cannot be
    /// used (an $ORIGIN under secure execution, an unknown origin).
    bool expand(const LoadedObject& object, const std::string& text, std::string& out,
                std::size_t& length, char* last = nullptr);
    /// The one SearchDir of a directory.
    SearchDir* directory(const std::string& path, std::size_t length);
    /// A search path split as the linker splits it, each directory ending in "/", duplicates
    /// dropped.
    std::vector<SearchDir*> splitPath(const LoadedObject& object, const std::string& text,
                                      const char* separators);
    /// The object's DT_RUNPATH, or its DT_RPATH, split once.
    const std::vector<SearchDir*>& runPath(LoadedObject& object, bool runpath);
    /// Whether subdirectory `cap` of `dir` (the last: the directory itself) is there, asked of
    /// the system once.
    bool subdirectoryExists(SearchDir& dir, std::size_t cap);
    /// One candidate file opened and checked.
    Attempt probe(const std::string& path);
    /// The candidate `name` in subdirectory `cap` of `dir`: one too long for the kernel fails
    /// as it fails, never built.
    Attempt probe(const SearchDir& dir, const std::string& cap, const std::string& name);
    /// The linker's open_path over `dirs`: the object found, or a fatal failure, or nothing.
    LoadedObject* searchDirs(const std::vector<SearchDir*>& dirs, const std::string& name,
                             LoadedObject* loader, OpenFailure& failure, SearchState& state);
    /// The linker's _dl_map_object for `name`, needed by `loader` (null for an open).
    LoadedObject* mapObject(LoadedObject* loader, const std::string& name, OpenFailure& failure);

    // Versions (SymbolVersions.cpp).
    /// The linker's _dl_check_map_versions for one object.
    bool checkVersions(LoadedObject& object, const std::vector<LoadedObject*>& searchList,
                       OpenFailure& failure);

    // Binding (SymbolBinding.cpp).
    /// Whether `lookup` finds a definition in the scope (the global one and the open's search
    /// list), and where.
    const LoadedObject* find(const Lookup& lookup);
    /// Whether `object` is in the scope being searched (a copy relocation skips the program)
    /// and defines what `lookup` looks for.
    bool searchedAndDefines(const LoadedObject& object, const Lookup& lookup) const;
    /// The first object of the host's start that defines what `lookup` looks for.
    const LoadedObject* findInStart(const Lookup& lookup) const;
    /// Whether every object of the host's start is in the global scope, where it stays.
    bool startInGlobalScope();
    /// Binds every symbol a relocation of `object` uses, as RTLD_NOW does.
    bool bind(LoadedObject& object, OpenFailure& failure,
              std::vector<const LoadedObject*>& staticTlsUsers);
};

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
