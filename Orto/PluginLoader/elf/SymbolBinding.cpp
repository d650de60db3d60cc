// Symbol binding as the dynamic linker's dl-lookup.c makes it: each object's hash tables and
// Bloom filter, the test of a definition (check_match), the scope's order, and the binding of
// every symbol a relocation uses.
#include "elf/DynamicLinker.h"

#include <algorithm>
#include <cstring>

namespace Plugin {
namespace Impl {
namespace Rtld {

namespace {

// Decides which loaded object defines each symbol that an object's relocations use. bind turns a
// relocation into a Lookup and hands it to find, which asks the start's objects first and then the
// candidates symbolIndex holds for the name. definedIn walks one object's hash table and matches
// judges each symbol on the chain. The Lookup carries its hashes along so they are computed once,
// and StartAnswers remembers the start's answers, but only once all the start's objects are in the
// global scope.
std::uint32_t gnuHash(std::string_view name) {
    std::uint32_t h = 5381;
    // Bytes must be taken as unsigned, or names with bytes above 127 would hash differently from
    // the file's table. "a" gives 5381 * 33 + 97 = 177670.
    for (const unsigned char c : name)
        h = h * 33 + c;
    return h;
}

std::uint32_t elfHash(std::string_view name) {
    std::uint32_t h = 0;
    for (const unsigned char c : name) {
        h = (h << 4) + c;
        // The top four bits are folded into bits 4 to 7 and then cleared, so the result stays
        // below 2^28. "ab" gives 97 * 16 + 98 = 1650.
        const std::uint32_t g = h & 0xf0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

/// A quick hash of a name, eight bytes at a time, for the model's own tables.
std::uint64_t quickHash(std::string_view name) {
    // The length goes into the seed because the tail below is padded with zeros or read twice,
    // which alone could make names of different lengths look alike.
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ name.size();
    const char* p = name.data();
    std::size_t n = name.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The last bytes: two loads of four that may overlap, or one at a time.
    std::uint64_t word = 0;
    // Five remaining bytes are read as bytes 0 to 3 and 1 to 4, which stays inside the name.
    if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        word = first | std::uint64_t{last} << 32;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

/// The linker's check_match: whether symbol `index` of `object` answers the lookup.
bool matches(const LoadedObject& object, std::uint32_t index, const Lookup& lookup,
             int& numVersions, bool& versionedSeen) {
    const Sym* sym = object.symbol(index);
    if (!sym)
        return false;
    const unsigned type = ELF32_ST_TYPE(sym->st_info);
    // A zero value normally means no definition, but an absolute symbol may be zero and a TLS
    // symbol's value is an offset that may start at zero. An undefined symbol with a value is a
    // program's PLT entry standing for the function's address; it answers address lookups but not
    // PLT ones, which would lead back to itself.
    if ((sym->st_value == 0 && sym->st_shndx != SHN_ABS && type != STT_TLS) ||
        (lookup.plt && sym->st_shndx == SHN_UNDEF))
        return false;
    if (type > STT_FUNC && type != STT_COMMON && type != STT_TLS && type != STT_GNU_IFUNC)
        return false;
    if (object.view(sym->st_name) != lookup.name)
        return false;
    const unsigned bind = ELF32_ST_BIND(sym->st_info);
    if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)
        return false;
    const std::uint16_t* verstab = object.versym;
    if (lookup.version) {
        // An object without a version table satisfies any version asked for.
        if (!verstab)
            return true;
        const std::uint16_t raw = verstab[index];
        const std::uint16_t ndx = raw & 0x7fff;
        const Version* have = ndx < object.versions.size() ? &object.versions[ndx] : nullptr;
        const bool same =
            have && have->hash == lookup.version->hash && have->name == lookup.version->name;
        const std::uint32_t haveHash = have ? have->hash : 0;
        // Without an exact match, only a symbol with no version hash and no hidden bit will do,
        // and only if the wanted version is not hidden. An entry of 0x8002 is therefore refused
        // unless hash and name agree.
        if (!same && (lookup.version->hidden || haveHash != 0 || (raw & 0x8000)))
            return false;
        return true;
    }
    // A lookup without a version takes indexes 0 to 2 at once. Higher ones are refused here, but
    // those not hidden are counted, so that definedIn can accept the symbol if exactly one turned
    // up.
    if (verstab && (verstab[index] & 0x7fff) >= 3) {
        if ((verstab[index] & 0x8000) == 0 && numVersions++ == 0)
            versionedSeen = true;
        return false;
    }
    return true;
}

} // namespace

std::uint32_t gnuOf(const Lookup& lookup) {
    if (!lookup.gnuKnown) {
        lookup.gnu = gnuHash(lookup.name);
        lookup.gnuKnown = true;
    }
    return lookup.gnu;
}

bool StartAnswers::find(const Lookup& lookup, std::uint64_t hash,
                        const LoadedObject*& answer) const {
    if (slots_.empty())
        return false;
    // Masking replaces the modulo, so the number of slots must be a power of two. The probe ends
    // at the first unused slot, which exists because remember keeps at least half of them free.
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[at];
        if (!slot.used)
            return false;
        if (slot.hash == hash && same(slot, lookup)) {
            // The answer may be null: that no start object defines the symbol is remembered too.
            answer = slot.answer;
            return true;
        }
    }
}

// Call this only after find has missed, since no check for an equal entry is made.
void StartAnswers::remember(const Lookup& lookup, std::uint64_t hash, const LoadedObject* answer) {
    // The table grows from 0 to 64 slots and then doubles; the 33rd entry makes it 128. Old slots
    // are placed anew because their positions depend on the size, and place counts them again from
    // zero.
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        count_ = 0;
        for (Slot& slot : old)
            if (slot.used)
                place(std::move(slot));
    }
    Slot slot;
    slot.used = true;
    slot.hash = hash;
    // Names are copied, so an entry does not depend on the memory behind the lookup's views.
    slot.name.assign(lookup.name.data(), lookup.name.size());
    if (lookup.version) {
        slot.versioned = true;
        slot.versionHash = lookup.version->hash;
        slot.versionName.assign(lookup.version->name.data(), lookup.version->name.size());
        slot.hidden = lookup.version->hidden;
    }
    slot.plt = lookup.plt;
    slot.copy = lookup.copy;
    slot.answer = answer;
    place(std::move(slot));
}

std::uint64_t StartAnswers::hashOf(const Lookup& lookup) {
    std::uint64_t h = quickHash(lookup.name);
    // Adding one keeps a version whose hash is 0 apart from no version at all. The hidden flag is
    // left to `same`.
    if (lookup.version)
        h ^= (std::uint64_t{lookup.version->hash} + 1) * 0x9e3779b97f4a7c15ull;
    return h ^ (lookup.plt ? 0x51 : 0) ^ (lookup.copy ? 0xa200 : 0);
}

bool StartAnswers::same(const Slot& slot, const Lookup& lookup) {
    if (slot.plt != lookup.plt || slot.copy != lookup.copy || slot.name != lookup.name ||
        slot.versioned != (lookup.version != nullptr))
        return false;
    return !lookup.version ||
           (slot.versionHash == lookup.version->hash && slot.hidden == lookup.version->hidden &&
            slot.versionName == lookup.version->name);
}

void StartAnswers::place(Slot&& slot) {
    std::size_t at = slot.hash & (slots_.size() - 1);
    while (slots_[at].used)
        at = (at + 1) & (slots_.size() - 1);
    slots_[at] = std::move(slot);
    ++count_;
}

// A quick test before the full search: true means the object cannot define the name, false only
// that it may. An object without a GNU table is never rejected.
bool bloomRejects(const LoadedObject& object, std::uint32_t h) {
    if (!object.gnuBuckets)
        return false;
    if (object.gnuBloomSize == 0)
        return true;
    constexpr unsigned Bits = sizeof(Addr) * 8;
    const Addr word = object.gnuBloom[(h / Bits) & (object.gnuBloomSize - 1)];
    // The linker shifts a hash value of the machine's word width.
    const std::uint64_t shifted = object.gnuShift < 64 ? std::uint64_t{h} >> object.gnuShift : 0;
    // Both bits must be set. For the hash 177670 with 64-bit words, four words and a shift of 6,
    // the word is 2776 & 3 = 0 and the bits are 6 and 2776 % 64 = 24. The number of words must be
    // a power of two.
    const Addr mask = (Addr{1} << (h % Bits)) | (Addr{1} << (shifted % Bits));
    return (word & mask) != mask;
}

bool definedIn(const LoadedObject& object, const Lookup& lookup) {
    int numVersions = 0;
    bool versionedSeen = false;
    if (object.gnuBuckets) {
        const std::uint32_t h = gnuOf(lookup);
        if (object.gnuBloomSize == 0)
            return false;
        constexpr unsigned Bits = sizeof(Addr) * 8;
        const Addr word = object.gnuBloom[(h / Bits) & (object.gnuBloomSize - 1)];
        // The linker shifts a hash value of the machine's word width.
        const std::uint64_t shifted =
            object.gnuShift < 64 ? std::uint64_t{h} >> object.gnuShift : 0;
        const Addr mask = (Addr{1} << (h % Bits)) | (Addr{1} << (shifted % Bits));
        // The filter is applied here as well because candidates from symbolIndex come without a
        // call of bloomRejects.
        if ((word & mask) != mask)
            return false;
        std::uint32_t index = object.gnuBuckets[h % object.gnuNbuckets];
        // Zero marks an empty bucket, and an index below gnuSymoffset would wrap around in the
        // chain subscript.
        if (index == 0 || index < object.gnuSymoffset)
            return false;
        for (; index < object.symbolLimit; ++index) {
            ++lookup.steps;
            const std::uint32_t chain = object.gnuChain[index - object.gnuSymoffset];
            // The lowest bit of a chain word marks the end of the chain, so it is left out of the
            // comparison with the hash.
            if (((chain ^ h) >> 1) == 0 &&
                matches(object, index, lookup, numVersions, versionedSeen))
                return true;
            if (chain & 1)
                break;
        }
    } else if (object.sysvBuckets) {
        std::size_t steps = 0;
        if (!lookup.sysvKnown) {
            lookup.sysv = elfHash(lookup.name);
            lookup.sysvKnown = true;
        }
        // Counting the steps ends the walk even if the chain runs in a circle.
        for (std::uint32_t index = object.sysvBuckets[lookup.sysv % object.sysvNbuckets];
             index != STN_UNDEF && index < object.sysvNchain && steps++ < object.sysvNchain;
             index = object.sysvChain[index]) {
            ++lookup.steps;
            if (matches(object, index, lookup, numVersions, versionedSeen))
                return true;
        }
    }
    // No direct match: a sole version that is not hidden still answers a lookup without a version,
    // while two of them are ambiguous.
    return numVersions == 1 && versionedSeen;
}

const LoadedObject* DynamicLinker::find(const Lookup& lookup) {
    const LoadedObject* start = nullptr;
    // Until all the start's objects are global, the answer depends on the current open's search
    // list and must not be remembered.
    if (startInGlobalScope()) {
        const std::uint64_t hash = StartAnswers::hashOf(lookup);
        if (!startAnswers.find(lookup, hash, start)) {
            start = findInStart(lookup);
            startAnswers.remember(lookup, hash, start);
        }
    } else {
        start = findInStart(lookup);
    }
    if (start)
        return start;
    const auto found = symbolIndex.find(lookup.name);
    if (found == symbolIndex.end())
        return nullptr;
    // The first candidate that is in scope and defines the symbol wins, so the order of this list
    // decides the binding.
    for (const LoadedObject* object : found->second) {
        if (searchedAndDefines(*object, lookup))
            return object;
    }
    return nullptr;
}

bool DynamicLinker::searchedAndDefines(const LoadedObject& object, const Lookup& lookup) const {
    // An object counts if it is global or carries the mark of the current open.
    if (!object.inGlobalScope && object.listMark != generation)
        return false;
    // A copy relocation needs the original in another object, not the program's own copy.
    if (lookup.copy && object.isMain)
        return false;
    return definedIn(object, lookup);
}

const LoadedObject* DynamicLinker::findInStart(const Lookup& lookup) const {
    for (const LoadedObject* object : startObjects) {
        if (!bloomRejects(*object, gnuOf(lookup)) && searchedAndDefines(*object, lookup))
            return object;
    }
    return nullptr;
}

bool DynamicLinker::startInGlobalScope() {
    // Once true, this is not tested again, so it relies on the start's objects staying global.
    if (!startAllGlobal)
        startAllGlobal =
            std::all_of(startObjects.begin(), startObjects.end(),
                        [](const LoadedObject* object) { return object->inGlobalScope; });
    return startAllGlobal;
}

bool DynamicLinker::bind(LoadedObject& object, OpenFailure& failure,
                         std::vector<const LoadedObject*>& staticTlsUsers) {
    for (const RelTable& table : object.relocations) {
        for (std::size_t i = 0; i < table.count; ++i) {
            const unsigned char* entry = table.data + i * table.entrySize;
            Rel rel;
            // Rela begins with the same two fields as Rel, so this read serves both kinds; the
            // addend is not needed. Copying avoids relying on the entry's alignment.
            std::memcpy(&rel, entry, sizeof rel);
            const std::uint32_t index = relSym(rel.r_info);
            const std::uint32_t type = relType(rel.r_info);
            if (index == 0)
                continue;
            const Sym* sym = object.symbol(index);
            if (!sym)
                continue;
            const unsigned bind = ELF32_ST_BIND(sym->st_info);
            const unsigned visibility = ELF32_ST_VISIBILITY(sym->st_other);
            // Such a symbol binds within its own object, so no lookup is made and a static TLS use
            // counts against the object itself.
            if (bind == STB_LOCAL || visibility == STV_HIDDEN || visibility == STV_INTERNAL) {
                if (staticTlsReloc(type) && ELF32_ST_TYPE(sym->st_info) == STT_TLS)
                    staticTlsUsers.push_back(&object);
                continue;
            }
            Lookup lookup;
            lookup.name = object.view(sym->st_name);
            lookup.plt = pltClass(type);
            lookup.copy = copyClass(type);
            if (object.versym) {
                const std::uint16_t ndx = object.versym[index] & 0x7fff;
                // A version hash of 0 means no particular version, and the lookup goes without
                // one.
                if (ndx < object.versions.size() && object.versions[ndx].hash != 0)
                    lookup.version = &object.versions[ndx];
            }
            const LoadedObject* definer = find(lookup);
            work.chainSteps += lookup.steps;
            if (!definer) {
                // A weak reference may stay unresolved without failing the open; its name is
                // recorded only for the object `weakOf` points to.
                if (bind == STB_WEAK) {
                    if (&object == weakOf)
                        unresolvedWeak.emplace(lookup.name);
                    continue;
                }
                failure.kind = OpenFailureKind::UndefinedSymbol;
                failure.symbol = std::string(lookup.name);
                failure.demangled = demangledName(failure.symbol);
                failure.neededBy = object.name;
                if (lookup.version)
                    failure.version = std::string(lookup.version->name);
                // This has the form classifyLinkerText takes apart, version included.
                failure.linkerText =
                    object.name + ": undefined symbol: " + failure.symbol +
                    (lookup.version ? ", version " + failure.version : std::string());
                return false;
            }
            // The space is needed by the object that defines the variable, not the one that refers
            // to it. Repeats are harmless to StaticTls::allocate, which skips them.
            if (staticTlsReloc(type))
                staticTlsUsers.push_back(definer);
        }
    }
    return true;
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
