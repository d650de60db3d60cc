// The sort's tables: its hashing of words (plugin names and features), each read once into a
// 16-byte key that stands for it and hashed with two multiplies; its index of provided
// features; and its set of ready nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// A node's place in registration order.
using Position = std::uint32_t;
constexpr Position None = std::numeric_limits<Position>::max();

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");

/// A word as 16 bytes that stand for it exactly: up to InlineWord bytes in place, zero-padded,
/// with the length in the last byte; a longer word as its address and its hash, with the mark
/// LongWord in the last byte. A word is never empty here, so a zero `high` marks no word.
struct WordKey {
    static constexpr std::size_t InlineWord = 15;
    static constexpr std::uint64_t LongWord = 0xFFull << 56;

    std::uint64_t low;
    std::uint64_t high;

    bool isLong() const { return (high & LongWord) == LongWord; }
};

namespace word {

inline std::uint64_t load64(const char* p) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes;
}
inline std::uint64_t load32(const char* p) {
    std::uint32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes;
}
inline std::uint64_t byteAt(const char* p) {
    return static_cast<unsigned char>(*p);
}

constexpr std::uint64_t Mix1 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t Mix2 = 0xC2B2AE3D27D4EB4FULL;

/// A well-mixed 32-bit hash of two halves: its high bits pick the slot and all of it serves as
/// a tag that spares most key comparisons. On 32-bit x86, in 32-bit steps, which cost a third
/// of the 64-bit multiplies there.
inline std::uint32_t mix(std::uint64_t low, std::uint64_t high) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    std::uint64_t h = low * Mix1;
    h = (h ^ (h >> 29) ^ high) * Mix2;
    return static_cast<std::uint32_t>(h >> 32);
#else
    std::uint32_t h = static_cast<std::uint32_t>(low) * 0x9E3779B1u;
    h = (h ^ static_cast<std::uint32_t>(low >> 32)) * 0x85EBCA77u;
    h = (h ^ (h >> 15) ^ static_cast<std::uint32_t>(high)) * 0xC2B2AE3Du;
    h = (h ^ static_cast<std::uint32_t>(high >> 32)) * 0x27D4EB2Fu;
    return h ^ (h >> 16);
#endif
}

/// Words of more than InlineWord bytes, 8 bytes at a time, the last 8 overlapping.
inline std::uint32_t longHash(const char* p, std::size_t n) {
    std::uint64_t h = n * Mix2;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        h = (h ^ load64(p + i)) * Mix1;
        h ^= h >> 29;
    }
    return mix(h, load64(p + n - 8));
}

} // namespace word

/// The key of the `n` bytes at `p`, read with at most two overlapping loads when short.
inline WordKey keyOf(const char* p, std::size_t n) {
    using namespace word;
    if (n > WordKey::InlineWord)
        return WordKey{reinterpret_cast<std::uintptr_t>(p), WordKey::LongWord | longHash(p, n)};
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (n >= 8) {
        low = load64(p);
        if (n > 8)
            high = load64(p + n - 8) >> (8 * (16 - n));
    } else if (n >= 4) {
        low = load32(p) | load32(p + n - 4) << (8 * (n - 4));
    } else if (n > 0) {
        low = byteAt(p) | byteAt(p + n / 2) << (8 * (n / 2)) | byteAt(p + n - 1) << (8 * (n - 1));
    }
    return WordKey{low, high | static_cast<std::uint64_t>(n) << 56};
}
inline WordKey keyOf(const std::string& text) {
    return keyOf(text.data(), text.size());
}

inline std::uint32_t hashOf(const WordKey& key) {
    return key.isLong() ? static_cast<std::uint32_t>(key.high) : word::mix(key.low, key.high);
}
inline std::uint32_t hashOf(const std::string& text) {
    return hashOf(keyOf(text));
}

/// Slots for open addressing with linear probing. Up to SmallTable keys, tables are kept at
/// most half full, which halves the probes of a host's few thousand plugins; larger ones are
/// denser, for memory: at most two thirds full, or four fifths for `dense` ones whose lookups
/// mostly succeed.
constexpr std::size_t SmallTable = 1 << 15;
inline std::size_t slotCountFor(std::size_t keys, bool dense) {
    if (keys <= SmallTable)
        return 2 * keys + 1;
    return dense ? keys + keys / 4 + 1 : keys + keys / 2 + 1;
}
inline std::size_t firstSlot(std::uint32_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots) >> 32);
}
inline std::size_t nextSlot(std::size_t slot, std::size_t slots) {
    return slot + 1 == slots ? 0 : slot + 1;
}

/// Each provided feature's first provider and its first provider of another name than that
/// one: for any asker, the first provider not named like the asker is one of the two. Short
/// features are kept in the slot itself, so that most lookups touch one slot and nothing else.
/// Hand-written because the sort's targets need it: the same sort on a std::unordered_map took
/// 118-127 ms for 100,000 plugins and 2,103-2,187 ms for 1,000,000, 17 times as long (target
/// 15; this table: 83-87 ms and 891-923 ms, 10.6 times).
class FeatureIndex {
public:
    /// `nameOf` identifies each position's name by its first node, or is empty when every name
    /// is unique.
    FeatureIndex(std::size_t features, const std::vector<Position>& nameOf)
        : slots_(slotCountFor(features, true)), slotCount_(slots_.size()),
          nameOf_(nameOf.empty() ? nullptr : nameOf.data()) {}

    void add(const std::string& feature, Position provider) {
        const WordKey key = keyOf(feature);
        Slot& slot = slots_[find(key, feature)];
        if (slot.high == 0) {
            slot.low = key.isLong() ? reinterpret_cast<std::uintptr_t>(&feature) : key.low;
            slot.high = key.high;
            slot.first = provider;
            slot.firstOfOtherName = None;
        } else if (slot.firstOfOtherName == None && nameOf(slot.first) != nameOf(provider)) {
            slot.firstOfOtherName = provider;
            shared_ = true;
        }
    }

    /// Whether some feature has providers of two names; if not, no node can clash.
    bool anyShared() const { return shared_; }

    /// The first provider of `feature` whose name is not the one identified by `name`, or None.
    Position firstProviderNotNamed(const std::string& feature, Position name) const {
        const Slot& slot = slots_[find(keyOf(feature), feature)];
        if (slot.high == 0)
            return None;
        return nameOf(slot.first) != name ? slot.first : slot.firstOfOtherName;
    }

    /// Brings the slot where `feature` would be into the cache ahead of its lookup.
    void prefetch(const std::string& feature) const {
        __builtin_prefetch(&slots_[firstSlot(hashOf(feature), slotCount_)]);
    }

private:
    // The key of the first provider's word (a long one's low half is its std::string), or
    // zeros (the providers are set with the key).
    struct Slot {
        std::uint64_t low;
        std::uint64_t high;
        Position first;
        Position firstOfOtherName;
    };

    std::size_t find(const WordKey& key, const std::string& feature) const {
        std::size_t i = firstSlot(hashOf(key), slotCount_);
        for (;; i = nextSlot(i, slotCount_)) {
            const Slot& slot = slots_[i];
            if (slot.high == key.high) {
                if (!key.isLong() ? slot.low == key.low
                                  : *reinterpret_cast<const std::string*>(
                                        static_cast<std::uintptr_t>(slot.low)) == feature)
                    return i;
            } else if (slot.high == 0) {
                return i;
            }
        }
    }

    Position nameOf(Position p) const { return nameOf_ ? nameOf_[p] : p; }

    std::vector<Slot> slots_;
    std::size_t slotCount_;
    const Position* nameOf_;
    bool shared_ = false;
};

/// A set of positions below a bound, taken smallest first: a bit per position, a bit per word
/// of those that marks the words holding any, and a bit per word of that. Adding costs three
/// stores; taking the smallest a few instructions, as no bit below the last taken is set; only
/// a set of more than 2^18 positions (2^15 on 32-bit x86) has more than one top word to
/// scan. A binary heap in its place cost the sort on a host's 1,000 plugins about 60
/// instructions a plugin.
class PositionSet {
public:
    using Word = std::uintptr_t;
    static constexpr unsigned Bits = 8 * sizeof(Word);

    /// The bound itself is always in the set, above every other position: taken, it says that
    /// the set is empty.
    explicit PositionSet(Position bound)
        : bits_(bound / Bits + 1), words_(bound / Bits / Bits + 1),
          groups_(bound / Bits / Bits / Bits + 1), bound_(bound), from_(bound) {
        add(bound);
    }

    void add(Position p) {
        const std::size_t word = p / Bits;
        const std::size_t group = word / Bits;
        bits_[word] |= Word(1) << (p % Bits);
        words_[group] |= Word(1) << (word % Bits);
        groups_[group / Bits] |= Word(1) << (group % Bits);
        from_ = p < from_ ? p : from_;
    }

    /// Removes and returns the smallest position; the bound is never removed.
    Position takeSmallest() {
        std::size_t word = from_ / Bits;
        Word bits = bits_[word];
        if (bits == 0) {
            std::size_t group = word / Bits;
            Word words = words_[group];
            if (words == 0) {
                std::size_t top = group / Bits;
                Word groups = groups_[top];
                while (groups == 0)
                    groups = groups_[++top];
                group = top * Bits + static_cast<std::size_t>(__builtin_ctzl(groups));
                words = words_[group];
            }
            word = group * Bits + static_cast<std::size_t>(__builtin_ctzl(words));
            bits = bits_[word];
        }
        const Position p = static_cast<Position>(word * Bits + __builtin_ctzl(bits));
        if (p == bound_) {
            from_ = p;
            return p;
        }
        bits_[word] = bits & (bits - 1);
        if (bits_[word] == 0) {
            const std::size_t group = word / Bits;
            words_[group] &= ~(Word(1) << (word % Bits));
            if (words_[group] == 0)
                groups_[group / Bits] &= ~(Word(1) << (group % Bits));
        }
        from_ = p + 1;
        return p;
    }

private:
    // No position below from_ is in the set, so no bit below it is set at any level.
    std::vector<Word> bits_;
    std::vector<Word> words_;
    std::vector<Word> groups_;
    Position bound_;
    Position from_;
};

} // namespace Impl
} // namespace Plugin
