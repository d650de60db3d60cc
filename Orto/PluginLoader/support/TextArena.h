// Texts copied once each into blocks that never move (private to the library).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace Plugin {
namespace Impl {

/// Keeps copies of texts for as long as it lives, so that a note of a load costs no allocation
/// of its own and the views it hands out stay valid. Not thread-safe.
class TextArena {
public:
    /// A copy of `text`, valid while the arena lives; empty for an empty text. Throws
    /// std::bad_alloc when a new block cannot be had.
    std::string_view add(std::string_view text) {
        const std::size_t size = text.size();
        if (size == 0)
            return std::string_view();
        if (static_cast<std::size_t>(end_ - next_) < size)
            grow(size);
        char* const at = next_;
        if (size >= 8 && size <= 16) {
            // Names mostly: two overlapping words, no call.
            std::memcpy(at, text.data(), 8);
            std::memcpy(at + size - 8, text.data() + size - 8, 8);
        } else {
            std::memcpy(at, text.data(), size);
        }
        next_ += size;
        return std::string_view(at, size);
    }

private:
    void grow(std::size_t size) {
        // Blocks large enough that a load of a few thousand files takes one or two.
        const std::size_t room = size > BlockSize ? size : BlockSize;
        blocks_.emplace_back(new char[room]);
        next_ = blocks_.back().get();
        end_ = next_ + room;
    }
    static constexpr std::size_t BlockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

} // namespace Impl
} // namespace Plugin
