// Symbol lookup as the dynamic linker's dl-lookup.c makes it: what a lookup looks for, the test
// of one object's hash tables, and the remembered answers of a host's start.
#pragma once

#include "elf/LoadedObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

/// What a symbol lookup looks for.
struct Lookup {
    std::string_view name;
    /// The GNU hash, computed on first use: a lookup answered from memory needs none.
    mutable std::uint32_t gnu = 0;
    mutable bool gnuKnown = false;
    /// The SysV hash, computed on first use: most objects have a GNU hash table.
    mutable std::uint32_t sysv = 0;
    mutable bool sysvKnown = false;
    const Version* version = nullptr;
    bool plt = false;
    bool copy = false;
    /// The symbols visited along hash chains to answer it.
    mutable std::uint64_t steps = 0;
};

/// The lookup's GNU hash, computed on the first call.
std::uint32_t gnuOf(const Lookup& lookup);

/// The answers of the host's start to the lookups made so far. Its objects never change once
/// they are all in the global scope, so the same name, version and kind of relocation always
/// finds the same definition among them; plugins bind mostly the same few names.
class StartAnswers {
    struct Slot {
        bool used = false;
        std::uint64_t hash = 0;
        std::string name;
        bool versioned = false;
        std::uint32_t versionHash = 0;
        std::string versionName;
        bool hidden = false;
        bool plt = false;
        bool copy = false;
        const LoadedObject* answer = nullptr;
    };

    std::vector<Slot> slots_;
    std::size_t count_ = 0;

public:
    /// The answer remembered for `lookup`: true with `answer` set (null for none), or false.
    bool find(const Lookup& lookup, std::uint64_t hash, const LoadedObject*& answer) const;
    void remember(const Lookup& lookup, std::uint64_t hash, const LoadedObject* answer);
    static std::uint64_t hashOf(const Lookup& lookup);

private:
    static bool same(const Slot& slot, const Lookup& lookup);
    void place(Slot&& slot);
};

/// Whether the object's GNU hash table rules the name out at once, by its Bloom filter, as the
/// linker's do_lookup_x does first.
bool bloomRejects(const LoadedObject& object, std::uint32_t h);

/// The linker's do_lookup_x in one object.
bool definedIn(const LoadedObject& object, const Lookup& lookup);

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
