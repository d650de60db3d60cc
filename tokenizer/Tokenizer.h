// Orto::Tokenizer: an ordered set of distinct words split from a text at separator bytes.
#pragma once

#include <tokenizer/Export.h>

#include <cstddef>
#include <ostream>
#include <set>
#include <string>

namespace Orto {

/// An ordered set of distinct, non-empty words, ordered byte-wise (bytes compared unsigned).
/// It offers the read side of a std::set<std::string> (ordered iteration, size, empty, find,
/// count), erase by value, copy and assignment, and converts to a std::set<std::string> for
/// code written against one. The words sit in one block, so a plugin's feature set costs one
/// allocation. Throws only on memory exhaustion; one object follows the threading rules of a
/// standard container.
class ORTO_TOKENIZER_EXPORT Tokenizer {
public:
    using key_type = std::string;
    using value_type = std::string;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using const_reference = const std::string&;
    using const_iterator = const std::string*;
    using iterator = const_iterator;

    /// Splits `text` at every byte that occurs in `separators`; empty words drop out and
    /// repeated words collapse.
    explicit Tokenizer(const std::string& text = std::string(),
                       const std::string& separators = " \t");
    Tokenizer(const Tokenizer& other);
    Tokenizer(Tokenizer&& other) noexcept;
    Tokenizer& operator=(const Tokenizer& other);
    Tokenizer& operator=(Tokenizer&& other) noexcept;
    ~Tokenizer();

    /// The words in ascending order; iterators stay valid until the set is changed.
    const_iterator begin() const { return words(); }
    const_iterator end() const { return words() + size(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    size_type size() const { return block_ ? *static_cast<const size_type*>(block_) : 0; }
    bool empty() const { return size() == 0; }

    /// The word equal to `word`, or end().
    const_iterator find(const std::string& word) const;
    /// 1 if `word` is in the set, else 0.
    size_type count(const std::string& word) const { return find(word) != end() ? 1 : 0; }
    /// Removes `word` if present; returns how many words were removed (0 or 1).
    size_type erase(const std::string& word);

    /// Every word in order, each followed by one space; empty for an empty set.
    std::string string() const;

    /// The same words as a std::set.
    operator std::set<std::string>() const;

private:
    const std::string* words() const {
        return block_ ? reinterpret_cast<const std::string*>(static_cast<const char*>(block_) +
                                                             sizeof(size_type))
                      : nullptr;
    }

    /// The word count, followed directly by the words in ascending order; null for an empty
    /// set.
    void* block_;
};

/// True when both hold the same words.
ORTO_TOKENIZER_EXPORT bool operator==(const Tokenizer& a, const Tokenizer& b);
inline bool operator!=(const Tokenizer& a, const Tokenizer& b) {
    return !(a == b);
}

/// Writes exactly `tokenizer.string()`.
ORTO_TOKENIZER_EXPORT std::ostream& operator<<(std::ostream& out, const Tokenizer& tokenizer);

} // namespace Orto
