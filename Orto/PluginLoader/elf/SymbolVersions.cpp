// Version checks as the dynamic linker's dl-version.c makes them: each version an object needs
// must be defined by the object it names.
#include "elf/DynamicLinker.h"

#include <algorithm>

namespace Plugin {
namespace Impl {
namespace Rtld {

namespace {

/// Whether `object` defines version `name` of hash `hash`; an object without definitions
/// satisfies every need.
bool definesVersion(const LoadedObject& object, std::uint32_t hash, std::string_view name) {
    if (!object.verdef)
        return true;
    // The chain is walked once per object; each need is then a look along its hashes.
    if (!object.definitionsRead) {
        // Set before the walk, so an object whose chain yields nothing is not walked again. The
        // object is const here, yet the flag and the sorted list stay with it for later calls.
        object.definitionsRead = true;
        const unsigned char* const end = object.file.data + object.file.size;
        const unsigned char* ent = object.verdef;
        // The order of the tests matters: `ent <= end` must hold before the difference is cast,
        // since a negative one would become a huge size. The count bounds the walk whatever the
        // offsets say.
        for (std::size_t n = 0; n < 65536 && ent >= object.file.data && ent <= end &&
                                static_cast<std::size_t>(end - ent) >= sizeof(Verdef);
             ++n) {
            Verdef def;
            // Copied out rather than read through a cast pointer, so the entry's alignment in the
            // file does not matter.
            std::memcpy(&def, ent, sizeof def);
            const unsigned char* aux = ent;
            // Only the first auxiliary entry is read, as it names the version itself; further ones
            // name its parents. If it lies outside the file, this definition is left out and the
            // walk goes on.
            if (advance(object.file.data, object.file.size, aux, def.vd_aux) && aux <= end &&
                static_cast<std::size_t>(end - aux) >= sizeof(Verdaux)) {
                Verdaux vda;
                std::memcpy(&vda, aux, sizeof vda);
                object.definitions.push_back({def.vd_hash, object.view(vda.vda_name)});
            }
            if (def.vd_next == 0)
                break;
            if (!advance(object.file.data, object.file.size, ent, def.vd_next))
                break;
        }
        std::sort(object.definitions.begin(), object.definitions.end(),
                  [](const LoadedObject::Definition& a, const LoadedObject::Definition& b) {
                      return a.hash < b.hash;
                  });
    }
    const auto first = std::lower_bound(
        object.definitions.begin(), object.definitions.end(), hash,
        [](const LoadedObject::Definition& a, std::uint32_t h) { return a.hash < h; });
    // Different names may share a hash, so the whole run of equal hashes is compared by name. With
    // hashes 3, 7, 7, 9 and a need of 7, the search starts at the second entry, tries two names
    // and stops at 9.
    for (auto it = first; it != object.definitions.end() && it->hash == hash; ++it)
        if (it->name == name)
            return true;
    return false;
}

} // namespace

/// The linker's _dl_check_map_versions for one object.
bool DynamicLinker::checkVersions(LoadedObject& object,
                                  const std::vector<LoadedObject*>& searchList,
                                  OpenFailure& failure) {
    const unsigned char* const end = object.file.data + object.file.size;
    const auto inFile = [&](const unsigned char* p, std::size_t n) {
        return p >= object.file.data && p <= end && static_cast<std::size_t>(end - p) >= n;
    };
    const unsigned char* ent = object.verneed;
    for (std::size_t n = 0; ent && n < 4096 && inFile(ent, sizeof(Verneed)); ++n) {
        Verneed need;
        std::memcpy(&need, ent, sizeof need);
        const std::string_view file = object.view(need.vn_file);
        LoadedObject* needed = nullptr;
        // The loaded objects are asked first; the search list counts only when none of them
        // answers to the name.
        for (LoadedObject& other : objects)
            if (other.matchesName(file)) {
                needed = &other;
                break;
            }
        for (std::size_t i = 0; !needed && i < searchList.size(); ++i)
            if (searchList[i]->matchesName(file))
                needed = searchList[i];
        const unsigned char* aux = ent;
        const bool auxIn = advance(object.file.data, object.file.size, aux, need.vn_aux);
        // With no object found for the file name, `needed` stays null and this entry's versions
        // are passed over without a failure.
        for (std::size_t a = 0;
             auxIn && needed && need.vn_aux && a < 4096 && inFile(aux, sizeof(Vernaux)); ++a) {
            Vernaux vna;
            std::memcpy(&vna, aux, sizeof vna);
            const std::string_view name = object.view(vna.vna_name);
            // A weak need is accepted without looking at the definitions. The first other need
            // that is not met fills `failure` and ends the check.
            if (!(vna.vna_flags & VER_FLG_WEAK) && !definesVersion(*needed, vna.vna_hash, name)) {
                failure.kind = OpenFailureKind::MissingVersion;
                failure.version = std::string(name);
                failure.library = needed->name;
                failure.neededBy = object.name;
                // For example: libb.so: version `B_2' not found (required by liba.so).
                failure.linkerText = needed->name + ": version `" + failure.version +
                                     "' not found (required by " + object.name + ")";
                return false;
            }
            if (vna.vna_next == 0)
                break;
            // Ends this library's versions only; the outer loop still goes on to the next one.
            if (!advance(object.file.data, object.file.size, aux, vna.vna_next))
                break;
        }
        if (need.vn_next == 0)
            break;
        if (!advance(object.file.data, object.file.size, ent, need.vn_next))
            break;
    }
    return true;
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
