// plugin-sort's own sort: the loader's order and first error over a plugin set held compactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace PluginSort {

/// A growable array of trivially copyable values in a mapping of its own, grown by mremap:
/// growing never holds two copies at once, so a peak is what is in use rather than twice the
/// last size, and release() gives the memory back at once. Throws std::bad_alloc.
template <typename T> class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>, "moved by mremap");

public:
    MappedArray() = default;
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;
    ~MappedArray() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }

    void push_back(T value) {
        if (size_ == room_)
            grow(size_ + 1);
        data_[size_++] = value;
    }
    void pop_back() { --size_; }
    void swap(MappedArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(room_, other.room_);
        std::swap(bytes_, other.bytes_);
    }
    void append(const T* values, std::size_t count) {
        if (count > room_ - size_)
            grow(size_ + count);
        std::copy(values, values + count, data_ + size_);
        size_ += count;
    }
    /// Grows to `count` values of `fill`, or shrinks to `count`.
    void resize(std::size_t count, T fill = T()) {
        if (count > room_)
            grow(count);
        std::fill(data_ + std::min(size_, count), data_ + count, fill);
        size_ = count;
    }
    /// Like resize() on an empty array, asking for huge pages when the array is large: for an
    /// array written all over at random, as an index is, it saves TLB misses and page faults
    /// and costs no more memory, as every page is touched anyway.
    void resizeHuge(std::size_t count, T fill) {
        grow(count);
        if (bytes_ >= HugePage)
            ::madvise(data_, bytes_, MADV_HUGEPAGE);
        resize(count, fill);
    }
    void release() noexcept {
        if (data_)
            ::munmap(data_, bytes_);
        data_ = nullptr;
        size_ = room_ = bytes_ = 0;
    }

private:
    static constexpr std::size_t Page = 4096;
    static constexpr std::size_t HugePage = std::size_t(2) << 20;

    void grow(std::size_t least) {
        constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / 2 / sizeof(T);
        if (least > most)
            throw std::bad_alloc();
        const std::size_t wanted = std::max(least, std::min(most, room_ * 2));
        const std::size_t bytes = (wanted * sizeof(T) + Page - 1) / Page * Page;
        void* data = data_ ? ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE)
                           : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<T*>(data);
        bytes_ = bytes;
        room_ = bytes / sizeof(T);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
    std::size_t bytes_ = 0;
};

/// Distinct texts, each numbered by its caller, kept one after another in one arena with an
/// index that finds them by content. An entry is its number, its length (7 bits a byte, high
/// bit for more) and its bytes; a slot of the index is 24 bits of the text's hash and the
/// entry's place, so that a lookup reads one slot and, mostly, one entry.
class TextSet {
public:
    using Id = std::uint32_t;
    static constexpr Id None = std::numeric_limits<Id>::max();

    static std::uint32_t hashOf(std::string_view text);

    /// The number of `text`, or None.
    Id find(std::string_view text, std::uint32_t hash) const;
    /// Keeps `text`, which find() did not find, under `id`; returns its entry's place.
    std::size_t add(std::string_view text, std::uint32_t hash, Id id);
    /// Makes room for `more` texts beyond those kept, so that adding them grows nothing.
    void reserve(std::size_t more);
    /// Brings the slot where `hash` would be into the cache ahead of its lookup.
    void prefetch(std::uint32_t hash) const {
        if (bits_ != 0)
            __builtin_prefetch(&slots_[slotOf(hash)]);
    }
    /// Drops the index; the texts stay.
    void releaseIndex() noexcept { slots_.release(); }

    std::string_view textAt(std::size_t at) const;
    /// Calls visit(id, text) for every entry, in the order they were added.
    template <typename Visit> void forEach(Visit visit) const {
        for (std::size_t at = 0; at < text_.size();) {
            const std::string_view text = textAt(at);
            visit(idAt(at), text);
            at = static_cast<std::size_t>(text.data() + text.size() - text_.begin());
        }
    }

private:
    static constexpr unsigned TagBits = 24;
    static constexpr std::uint64_t PlaceLimit = std::uint64_t(1) << (64 - TagBits);

    std::size_t slotOf(std::uint32_t hash) const {
        return static_cast<std::size_t>(hash >> (32 - bits_));
    }
    static std::uint64_t slotFor(std::uint32_t hash, std::size_t at) {
        return (static_cast<std::uint64_t>(hash & ((1u << TagBits) - 1)) << (64 - TagBits)) |
               (at + 1);
    }
    Id idAt(std::size_t at) const;
    void place(std::uint64_t slot, std::uint32_t hash);
    void rebuild(unsigned bits);

    MappedArray<char> text_;
    MappedArray<std::uint64_t> slots_; // 0 when empty
    unsigned bits_ = 0;                // slots_ has 2^bits_ slots
    std::size_t count_ = 0;
};

/// Plugins registered one by one and sorted exactly as PluginGraph::topoSort sorts them: the
/// same order, the same first error, the same text. Names and feature words are kept once each
/// in one arena, a feature is a number from the moment it is read, and providers and
/// dependents are flat arrays, so a plugin costs a few words beside its text. Names and
/// features are any bytes; the feature lists split at blanks and tabs.
class CompactSort {
public:
    using Position = std::uint32_t;
    static constexpr Position None = std::numeric_limits<Position>::max();

    void add(std::string_view name, std::string_view provides, std::string_view requirements);

    /// Sorts what was added; call once, after the last add. True with order() holding the
    /// plugins in sorted order (same-named ones dropped as the graph drops them); false with
    /// message() the text the graph would throw. Throws std::bad_alloc.
    bool sort();

    std::size_t size() const { return nameText_.size(); }
    const MappedArray<Position>& order() const { return order_; }
    const std::string& message() const { return message_; }
    std::string_view name(Position plugin) const { return names_.textAt(nameText_[plugin]); }

private:
    struct Feature {
        Position first = None;            // its first provider
        Position firstOfOtherName = None; // its first provider named otherwise than `first`
    };

    Position featureOf(std::string_view word, std::uint32_t hash);
    void addFeatures(std::string_view text, MappedArray<Position>& ids);
    Position firstProviderNotNamed(Position feature, Position name) const {
        const Feature& f = features_[feature];
        if (f.first == None || nameOf_[f.first] != name)
            return f.first;
        return f.firstOfOtherName;
    }
    bool linkProviders();
    std::string missingText(Position plugin, std::size_t from, std::size_t to) const;
    void buildDependents();
    bool appendReady();

    // The distinct names, numbered by their first plugin, and the features, numbered from 0
    // in the order they were first read.
    TextSet names_;
    TextSet featureTexts_;
    MappedArray<Feature> features_;
    // Words of the list being read, with their hashes.
    static constexpr std::size_t Batch = 32;
    static constexpr std::size_t LongList = 1 << 16;
    std::vector<std::pair<std::string_view, std::uint32_t>> words_;
    bool shared_ = false; // some feature has providers of two names
    bool namesakes_ = false;

    // By plugin, in registration order. Same-named plugins share one entry.
    MappedArray<std::size_t> nameText_;
    MappedArray<Position> nameOf_; // the first plugin of its name
    // Plugin p's features are provides_[providesEnd_[p - 1]] up to providesEnd_[p], ascending
    // by number, each once; likewise requires_, which the sort overwrites with the providers.
    MappedArray<std::size_t> providesEnd_;
    MappedArray<Position> provides_;
    MappedArray<std::size_t> requiresEnd_;
    MappedArray<Position> requires_;

    // The sort's: the dependents of p, dependents_[dependentsStart_[p]] up to
    // dependentsStart_[p + 1]; each plugin's providers not yet appended; the output.
    MappedArray<std::size_t> dependentsStart_;
    MappedArray<Position> dependents_;
    MappedArray<Position> pending_;
    MappedArray<Position> order_;
    std::string message_;
};

} // namespace PluginSort
