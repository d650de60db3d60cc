// The model of the dynamic linker in one process: the host's start, the opens, the indexes
// over the loaded objects, and the rollback after a failed open.
#include "elf/DynamicLinker.h"

#include "support/Paths.h"

#include "system/LinkerView.h"

#include <algorithm>
#include <unordered_set>

namespace Plugin {
namespace Impl {
namespace Rtld {

// A list of loaded objects takes precedence over a host path; with neither, the model starts with
// no objects. A host that cannot be started is reported through hostProblem, while an unreadable
// entry of the loaded list is skipped.
DynamicLinker::DynamicLinker(const LinkerModel::Options& options_) : options(options_) {
    search.platform = System::auxPlatform();
    search.caps = capabilityStrings(search.platform);
    search.hwcaps = hwcapsSubdirectories();
    search.systemDirs = {std::string("/") + LibDir + "/", std::string("/usr/") + LibDir + "/",
                         "/lib/", "/usr/lib/"};
    for (const std::string& dir : search.systemDirs)
        search.systemDirList.push_back(directory(dir, dir.size()));
    // While this is set, indexObject records names and files but no symbols. It must be cleared
    // before the first real open, or the symbols of opened libraries would be missing from
    // symbolIndex.
    starting = true;
    if (!options.loaded.empty())
        startFromLoaded(options.loaded);
    else if (!options.host.empty())
        startHost(options.host);
    starting = false;
    // Pointers into `objects` stay valid because a deque does not move its elements when others
    // are added or removed at its end. From here on, startObjects.size() is also the position
    // where the opened objects begin.
    for (const LoadedObject& object : objects)
        startObjects.push_back(&object);
    // The start's TLS blocks, the program's first, then the libraries' in load order.
    std::vector<const LoadedObject*> modules;
    if (main && main->hasTls)
        modules.push_back(main);
    // The program is skipped here because it was put first above; otherwise its block would be
    // laid out twice.
    for (const LoadedObject& object : objects)
        if (object.hasTls && &object != main)
            modules.push_back(&object);
    staticTls.layOut(modules, options.namespaces, options.optionalStaticTls);
}

// The spare buffer belongs to the model and to no object, so it is released here.
DynamicLinker::~DynamicLinker() {
    System::unmapFile(spare);
}

// A running process: its objects as loaded, in its order.
void DynamicLinker::startFromLoaded(const std::vector<std::string>& loaded) {
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const std::string& path = loaded[i];
        Attempt attempt = probe(path);
        // A second path to a file already loaded, such as a symbolic link, is skipped like an
        // unreadable one, so a file has one object.
        if (attempt.result != Try::Found || loadedByFile(attempt.file)) {
            System::unmapFile(attempt.file);
            continue;
        }
        objects.emplace_back();
        LoadedObject& object = objects.back();
        object.file = attempt.take();
        object.name = path;
        // The test is on the place in the given list, not in `objects`: if the first entry is
        // skipped, no later one becomes the program and `main` stays null.
        object.isMain = i == 0;
        object.origin = directoryOf(path);
        OpenFailure ignored;
        if (!readObject(object, ignored)) {
            objects.pop_back();
            continue;
        }
        if (i == 0)
            main = &object;
        // The program's dependencies were found already, so its names are its SONAMEs.
        if (!object.soname.empty())
            object.names.push_back(object.soname);
        object.inGlobalScope = true;
        object.staticTlsGiven = object.hasTls;
        scope.push_back(&object);
        // This comes last because indexObject reads the names, the SONAME and isMain set above.
        indexObject(objects.size() - 1);
    }
}

// The program's interpreter is loaded before the program's dependencies are searched.
void DynamicLinker::startHost(const std::string& host) {
    // This first probe serves to read the interpreter's path; the file is let go at once, and
    // open() below finds and maps the host again.
    Attempt program = probe(host);
    const std::string interpreter =
        program.result == Try::Found ? interpreterOf(program.file) : std::string();
    System::unmapFile(program.file);
    if (program.result != Try::Found) {
        hostProblem = "the host " + host + " cannot be read: " +
                      (program.failure.linkerText.empty() ? errnoText(program.error)
                                                          : program.failure.linkerText);
        return;
    }
    if (!interpreter.empty()) {
        OpenFailure failure;
        // A failure to load the interpreter does not end the start; the host is opened regardless.
        // programPending is still false here, so the interpreter is not taken for the program.
        if (LoadedObject* rtld = mapObject(nullptr, interpreter, failure)) {
            if (!rtld->soname.empty()) {
                rtld->names.push_back(rtld->soname);
                // The object is in the indexes by now, so a name pushed onto its list must be
                // added to nameIndex by hand. A program that needs the interpreter by its SONAME
                // then finds this object.
                addName(position(rtld), rtld->soname);
            }
        }
    }
    const OpenFailure failure = open(host, true);
    if (failure.failed())
        hostProblem = "the host " + host + " would not start: " + failure.linkerText;
}

// Searches by address, since a deque is not contiguous and pointer subtraction would give no
// index. An object that is not in the list yields objects.size().
std::size_t DynamicLinker::position(const LoadedObject* object) const {
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (&objects[i] == object)
            return i;
    return objects.size();
}

void DynamicLinker::addName(std::size_t at, const std::string& name) {
    // try_emplace leaves an existing entry alone, so a name stays with the object that claimed it
    // first.
    nameIndex.try_emplace(name, at);
}

namespace {

/// Calls `visit` with each symbol index the object's hash table reaches, once each, and counts
/// the steps. Buckets may share a chain, or one chain's tail: a symbol seen already ends the
/// walk, as the rest of its chain was walked with it.
template <typename Visit>
void forEachHashed(const LoadedObject& object, std::uint64_t& steps, Visit visit) {
    if (object.gnuBuckets) {
        // One flag per symbol from gnuSymoffset on; symbols below that are not in the GNU table.
        // With one bucket starting at 5 and running to 7, and another starting at 6, the second
        // walk stops at once, so the total work is bounded by the symbols and not by the buckets.
        std::vector<bool> seen(object.symbolLimit - object.gnuSymoffset);
        for (std::uint32_t b = 0; b < object.gnuNbuckets; ++b)
            for (std::uint32_t index = object.gnuBuckets[b];
                 index >= object.gnuSymoffset && index < object.symbolLimit && index != 0 &&
                 !seen[index - object.gnuSymoffset];
                 ++index) {
                seen[index - object.gnuSymoffset] = true;
                ++steps;
                visit(index);
                // The low bit of a chain word marks the last symbol of its chain; the other bits
                // are hash bits.
                if (object.gnuChain[index - object.gnuSymoffset] & 1)
                    break;
            }
    } else if (object.sysvBuckets) {
        // The SysV chain array has one entry per symbol, so counting through it reaches them
        // without following buckets. Index 0 is the reserved undefined symbol.
        for (std::uint32_t index = 1; index < object.sysvNchain; ++index) {
            ++steps;
            visit(index);
        }
    }
}

/// The name symbol `index` gives the symbol index, or empty when it defines nothing.
std::string_view definedName(const LoadedObject& object, std::uint32_t index) {
    // A zero value normally means undefined, but an absolute symbol may truly be zero, and a TLS
    // symbol's value is an offset, which is zero for the first variable of the block.
    const Sym* sym = object.symbol(index);
    if (!sym ||
        (sym->st_value == 0 && sym->st_shndx != SHN_ABS && ELF32_ST_TYPE(sym->st_info) != STT_TLS))
        return std::string_view();
    return object.view(sym->st_name);
}

} // namespace

// Expects the object's names, SONAME and file to be final; a name given later has to go through
// addName as well.
void DynamicLinker::indexObject(std::size_t at) {
    LoadedObject& object = objects[at];
    if (!object.isMain)
        addName(at, object.name);
    for (const std::string& name : object.names)
        addName(at, name);
    if (!object.soname.empty())
        sonameIndex.try_emplace(object.soname, at);
    fileIndex.emplace(std::make_pair(object.file.device, object.file.inode), at);
    // Objects of the start are searched through their own hash tables, so their symbols stay out
    // of symbolIndex and their definedCount is not raised.
    if (starting || at < startObjects.size())
        return;
    forEachHashed(object, work.chainSteps, [&](std::uint32_t index) {
        const std::string_view name = definedName(object, index);
        if (name.empty())
            return;
        // The key is a view into the string table of the first object to define the name, so that
        // object's bytes must outlive the entry. Removal from the end of the list keeps to this:
        // the first definer is the last to leave, and the entry goes with it.
        std::vector<LoadedObject*>& definers = symbolIndex[name];
        // An object may define one name several times, for instance under two versions. Its
        // symbols are visited in one run, so comparing with the last definer is enough: two
        // versions of one name give one entry and raise definedCount by 1.
        if (definers.empty() || definers.back() != &object)
            definers.push_back(&object), ++object.definedCount;
    });
}

// The last object added is the last entry of each index that names it.
void DynamicLinker::unindexObject(std::size_t at) {
    LoadedObject& object = objects[at];
    // Erases an entry only if it points to this object; a name that an earlier object claimed
    // first stays with that object.
    const auto drop = [at](auto& index, const auto& key) {
        const auto found = index.find(key);
        if (found != index.end() && found->second == at)
            index.erase(found);
    };
    if (!object.isMain)
        drop(nameIndex, object.name);
    for (const std::string& name : object.names)
        drop(nameIndex, name);
    if (!object.soname.empty())
        drop(sonameIndex, object.soname);
    drop(fileIndex, std::make_pair(object.file.device, object.file.inode));
    if (object.definedCount == 0)
        return;
    // Walks the same symbols as indexObject did. When a name comes up a second time, this object
    // is no longer the last definer or the entry is gone, so nothing more is popped.
    forEachHashed(object, work.chainSteps, [&](std::uint32_t index) {
        const auto found = symbolIndex.find(definedName(object, index));
        if (found == symbolIndex.end() || found->second.back() != &object)
            return;
        found->second.pop_back();
        if (found->second.empty())
            symbolIndex.erase(found);
    });
}

LoadedObject* DynamicLinker::loadedByName(const std::string& name) {
    const auto byName = nameIndex.find(name);
    const auto bySoname = sonameIndex.find(name);
    // objects.size() stands for "not found", which makes the comparison pick the object loaded
    // earlier. A name at 5 and a SONAME at 2 give object 2; two misses compare equal and give
    // null.
    const std::size_t first = byName == nameIndex.end() ? objects.size() : byName->second;
    const std::size_t second = bySoname == sonameIndex.end() ? objects.size() : bySoname->second;
    if (first <= second)
        return first < objects.size() ? &objects[first] : nullptr;
    // A match on the SONAME gives the object that name as well.
    LoadedObject& object = objects[second];
    object.names.push_back(name);
    addName(second, name);
    return &object;
}

LoadedObject* DynamicLinker::loadedByFile(const System::MappedFile& file) {
    // Device and inode identify the file, so different paths and links to it lead to one object.
    const auto found = fileIndex.find(std::make_pair(file.device, file.inode));
    return found == fileIndex.end() ? nullptr : &objects[found->second];
}

LoadedObject* DynamicLinker::adopt(Attempt attempt, const std::string& path,
                                   const std::string& name, LoadedObject* loader,
                                   OpenFailure& failure, bool& fatal) {
    // The file was mapped before its identity could be compared, so the new copy is released and
    // the loaded object just gains the name.
    if (LoadedObject* same = loadedByFile(attempt.file)) {
        System::unmapFile(attempt.file);
        same->names.push_back(name);
        addName(position(same), name);
        return same;
    }
    objects.emplace_back();
    LoadedObject& object = objects.back();
    object.file = attempt.take();
    object.name = path;
    object.loader = loader;
    // The flag is used up by the first new object, so the dependencies mapped after the program
    // are not marked as programs.
    object.isMain = programPending;
    programPending = false;
    // The program answers to no path of its own; any other object to its path already.
    if (object.isMain || name != path)
        object.names.push_back(name);
    // The origin must be absolute, so a relative path is completed with the directory current at
    // this moment.
    object.origin = directoryOf(path[0] == '/' ? path : System::currentDirectory() + "/" + path);
    if (!readObject(object, failure)) {
        // The object has not been indexed yet, so removing it from the end is the whole undo.
        // `fatal` tells the caller that a file was found but could not be used, as opposed to no
        // file being found.
        objects.pop_back();
        fatal = true;
        return nullptr;
    }
    indexObject(objects.size() - 1);
    return &object;
}

bool DynamicLinker::mapDependencies(LoadedObject* root, std::vector<LoadedObject*>& list,
                                    OpenFailure& failure) {
    list.clear();
    list.push_back(root);
    // A fresh number per walk makes the marks of earlier walks stale, so no object has to be
    // reset.
    const std::uint64_t walk = ++walks;
    root->walkMark = walk;
    // The list grows during the loop, hence the index instead of an iterator. If the root needs a
    // and b, and a needs b and c, the result is root, a, b, c; the marks drop the second b and
    // also end cycles.
    for (std::size_t i = 0; i < list.size(); ++i) {
        LoadedObject* object = list[i];
        if (!object->depsKnown) {
            object->deps.clear();
            object->deps.reserve(object->needed.size());
            for (const std::string& name : object->needed) {
                // This may append to `objects`, yet `object` stays valid because the deque does
                // not move it.
                LoadedObject* dep = mapObject(object, name, failure);
                if (!dep) {
                    // A partial list is not kept, and depsKnown stays false, so a later open
                    // searches for the dependencies again.
                    object->deps.clear();
                    return false;
                }
                object->deps.push_back(dep);
            }
            object->depsKnown = true;
        }
        for (LoadedObject* dep : object->deps)
            if (dep->walkMark != walk) {
                dep->walkMark = walk;
                list.push_back(dep);
            }
    }
    return true;
}

void DynamicLinker::rollback(std::size_t objectCount) {
    if (objects.size() <= objectCount)
        return;
    std::unordered_set<const LoadedObject*> removed;
    // Goes from the last object down to objectCount: with 5 objects and a count of 3 it visits 4,
    // then 3. unindexObject needs this order, as it expects the object to be the last definer of
    // its symbols.
    for (std::size_t at = objects.size(); at-- > objectCount;) {
        unindexObject(at);
        removed.insert(&objects[at]);
    }
    // Dependencies that pointed into the removed objects are forgotten.
    for (std::size_t i = 0; i < objectCount; ++i) {
        // An object that stays may have had its dependencies resolved during the failed open. Its
        // list would then hold dangling pointers, so it is cleared and looked up afresh next time.
        LoadedObject& object = objects[i];
        if (object.depsKnown &&
            std::any_of(object.deps.begin(), object.deps.end(),
                        [&](const LoadedObject* dep) { return removed.count(dep) != 0; })) {
            object.depsKnown = false;
            object.deps.clear();
        }
    }
    // Destroyed only now, because the loops above still read the removed objects and compare their
    // addresses.
    while (objects.size() > objectCount)
        objects.pop_back();
}

void DynamicLinker::dropBytes() {
    for (LoadedObject* object : droppable) {
        // The object stays loaded and in fileIndex, so its device and inode must survive the loss
        // of the bytes.
        System::MappedFile kept;
        kept.device = object->file.device;
        kept.inode = object->file.inode;
        kept.type = object->file.type;
        // The larger buffer becomes the spare, and the smaller one, now in object->file, is
        // released by the next call.
        if (!object->file.mapped && object->file.capacity > spare.capacity)
            std::swap(spare, object->file);
        System::unmapFile(object->file);
        object->file = kept;
        // These pointed into the released bytes. With both hash tables null and symbolLimit at 0,
        // a walk over the object's symbols finds nothing.
        object->symtab = nullptr;
        object->strtab = nullptr;
        object->strsz = 0;
        object->symbolLimit = 0;
        object->gnuBuckets = nullptr;
        object->sysvBuckets = nullptr;
        object->versym = nullptr;
        object->verneed = nullptr;
        // Their memory too, for the objects of the opens to come.
        std::vector<Version>().swap(object->versions);
        std::vector<RelTable>().swap(object->relocations);
        std::vector<Phdr>().swap(object->loads);
    }
    droppable.clear();
}

OpenFailure DynamicLinker::open(const std::string& path, bool asProgram) {
    dropBytes();
    OpenFailure failure;
    // Objects from this position on belong to this open; every rollback below cuts the list back
    // to it.
    const std::size_t before = objects.size();
    programPending = asProgram;
    LoadedObject* root = mapObject(nullptr, path, failure);
    // Cleared again because adopt does so only when it creates an object; otherwise the flag would
    // leak into the next open.
    programPending = false;
    if (asProgram && root)
        main = root;
    if (!root) {
        rollback(before);
        return failure;
    }
    if (objects.size() == before)
        return OpenFailure(); // already loaded: nothing is mapped or bound again
    std::vector<LoadedObject*>& list = openList;
    const bool mapped = mapDependencies(root, list, failure);
    // The start ends here without version checks or binding, and without a rollback on failure, so
    // what was mapped remains for later opens.
    if (asProgram) {
        // The host's start: what it maps is its scope, whatever the outcome.
        for (LoadedObject& object : objects)
            if (!object.inGlobalScope) {
                object.inGlobalScope = true;
                object.staticTlsGiven = object.hasTls;
                scope.push_back(&object);
            }
        return mapped ? OpenFailure() : failure;
    }
    if (!mapped) {
        rollback(before);
        return failure;
    }
    // Stamping the search list with a new number lets membership be tested by comparing listMark
    // with generation, with no marks to clear.
    ++generation;
    for (LoadedObject* object : list)
        object->listMark = generation;
    std::vector<LoadedObject*>& added = openAdded;
    added.clear();
    for (std::size_t i = before; i < objects.size(); ++i)
        added.push_back(&objects[i]);
    if (!relocateAdded(*root, list, failure)) {
        rollback(before);
        return failure;
    }
    // The scope is extended only after binding has succeeded, which is why rollback never has to
    // take anything out of it. Objects already in it keep their place.
    for (LoadedObject* object : list)
        if (!object->inGlobalScope) {
            object->inGlobalScope = true;
            scope.push_back(object);
        }
    // definedCount was set by indexObject, so it is 0 only if no key of symbolIndex points into
    // this object's strings. The bytes are kept until the next open calls dropBytes.
    for (LoadedObject* object : added)
        if (object->definedCount == 0 && !object->verdef && !object->hasTls)
            droppable.push_back(object);
    return OpenFailure();
}

bool DynamicLinker::relocateAdded(LoadedObject& root, const std::vector<LoadedObject*>& list,
                                  OpenFailure& failure) {
    const std::vector<LoadedObject*>& added = openAdded;
    // All versions are checked before anything is bound, so a version failure is reported ahead of
    // a missing symbol, even one in another object.
    for (LoadedObject* object : added)
        if (!checkVersions(*object, list, failure))
            return false;
    std::vector<const LoadedObject*>& staticTlsUsers = openStaticTlsUsers;
    staticTlsUsers.clear();
    // The root is the first object an open adds, since its dependencies are mapped after it; the
    // front of the list is therefore the file that was named.
    weakOf = added.empty() ? nullptr : added.front();
    // Binds in reverse load order, so the root comes last. bind may add to staticTlsUsers, which
    // is why the allocation waits until all objects are bound.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        if (!bind(**it, failure, staticTlsUsers))
            return false;
    // Objects that declare static TLS through their flags join those that binding found.
    for (LoadedObject* object : added)
        if (object->hasTls && (object->flags & DF_STATIC_TLS))
            staticTlsUsers.push_back(object);
    // The linker's _dl_try_allocate_static_tls for each, from what is left of the block.
    return staticTls.allocate(staticTlsUsers, root, failure);
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
