// Splitting and joining of word sets, kept as one sorted block of strings.
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace Orto {

// With an 8-byte count and strings aligned to 8, the first word sits at offset 8 without padding.
static_assert(sizeof(Tokenizer::size_type) % alignof(std::string) == 0,
              "the words must be aligned right after the count");

namespace {

using Count = Tokenizer::size_type;

Count& countOf(void* block) {
    return *static_cast<Count*>(block);
}

// This offset must agree with Tokenizer::words() in the header, which computes it separately.
std::string* wordsOf(void* block) {
    return reinterpret_cast<std::string*>(static_cast<char*>(block) + sizeof(Count));
}

// A block with room for `count` words, holding none yet.
void* allocate(Count count) {
    // This is raw storage. The count starts at 0, so release() is correct from here on, before a
    // word has been constructed.
    void* block = ::operator new(sizeof(Count) + count * sizeof(std::string));
    new (block) Count(0);
    return block;
}

// Destroys as many words as the count says, which makes it fit for partly filled blocks too. Null
// stands for an empty set.
void release(void* block) noexcept {
    if (!block)
        return;
    std::string* words = wordsOf(block);
    for (Count i = 0; i < countOf(block); ++i)
        words[i].~basic_string();
    ::operator delete(block);
}

// A block holding copies of `count` words from `first`.
template <typename Source> void* blockOf(Source first, Count count) {
    void* block = allocate(count);
    std::string* words = wordsOf(block);
    try {
        // The count goes up after a word is constructed. If the third copy throws, it stands at 2
        // and release() destroys exactly those two.
        for (; countOf(block) < count; ++countOf(block), ++first)
            new (words + countOf(block)) std::string(first->data(), first->size());
    } catch (...) {
        release(block);
        throw;
    }
    return block;
}

} // namespace

namespace {

// The words of `text` between bytes for which isSeparator holds, in text order, gathered on
// the stack unless there are many (feature lists are short).
class Words {
public:
    template <typename IsSeparator> Words(const std::string& text, IsSeparator isSeparator) {
        const std::size_t size = text.size();
        std::size_t start = 0;
        // The loop runs one past the last byte so that the end of the text closes the last word.
        // For "a  b", i = 1 adds "a", i = 2 finds nothing between the two spaces, and i = 4 adds
        // "b".
        for (std::size_t i = 0; i <= size; ++i) {
            if (i < size && !isSeparator(static_cast<unsigned char>(text[i])))
                continue;
            if (i > start)
                add(std::string_view(text.data() + start, i - start));
            start = i + 1;
        }
    }

    // The views point into the text given to the constructor, which must outlive them. All words
    // are contiguous from here, in one array or the other.
    std::string_view* begin() { return many_.empty() ? few_ : many_.data(); }
    std::size_t size() const { return count_; }

private:
    static constexpr std::size_t Few = 16;

    void add(std::string_view word) {
        if (count_ < Few) {
            few_[count_++] = word;
            return;
        }
        // The 17th word moves the first 16 over, so that the vector alone holds the whole list
        // from then on.
        if (many_.empty())
            many_.assign(few_, few_ + Few);
        many_.push_back(word);
        ++count_;
    }

    std::string_view few_[Few];
    std::vector<std::string_view> many_;
    std::size_t count_ = 0;
};

} // namespace

Tokenizer::Tokenizer(const std::string& text, const std::string& separators) : block_(nullptr) {
    auto split = [&text]() -> Words {
        return Words(text, [](unsigned char c) { return c == ' ' || c == '\t'; });
    };
    auto splitAt = [&text, &separators]() -> Words {
        // A byte table keeps splitting linear however many separators there are.
        bool isSeparator[256] = {};
        // The loop variable is unsigned so that bytes above 127 do not become negative indices.
        for (unsigned char c : separators)
            isSeparator[c] = true;
        return Words(text, [&isSeparator](unsigned char c) { return isSeparator[c]; });
    };
    // The default separators take a direct two-byte comparison and need no table.
    Words words = separators == " \t" ? split() : splitAt();
    if (words.size() == 0)
        return;
    std::string_view* first = words.begin();
    std::string_view* last = first + words.size();
    // string_view compares bytes as unsigned, as std::string does. Lists often come sorted.
    if (!std::is_sorted(first, last))
        std::sort(first, last);
    // Removing repeats works on neighbours, hence the sort first: "b a b" becomes a, b, b and then
    // a, b. The block is allocated for the two that remain.
    last = std::unique(first, last);
    block_ = blockOf(first, static_cast<std::size_t>(last - first));
}

// A set emptied by erase() still owns a block with count 0; its copy gets null instead.
Tokenizer::Tokenizer(const Tokenizer& other)
    : block_(other.empty() ? nullptr : blockOf(other.begin(), other.size())) {}

Tokenizer::Tokenizer(Tokenizer&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
}

Tokenizer& Tokenizer::operator=(const Tokenizer& other) {
    if (this != &other) {
        // The copy is made before anything changes, so running out of memory leaves this set as it
        // was. The old block goes with `copy`.
        Tokenizer copy(other);
        std::swap(block_, copy.block_);
    }
    return *this;
}

Tokenizer& Tokenizer::operator=(Tokenizer&& other) noexcept {
    // Without this check, moving a set onto itself would free its words and leave it empty.
    if (this != &other) {
        release(block_);
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

Tokenizer::~Tokenizer() {
    release(block_);
}

Tokenizer::const_iterator Tokenizer::find(const std::string& word) const {
    // lower_bound gives the first word not less than `word`, which may be a different one, hence
    // the equality check.
    const_iterator at = std::lower_bound(begin(), end(), word);
    return at != end() && *at == word ? at : end();
}

Tokenizer::size_type Tokenizer::erase(const std::string& word) {
    const_iterator at = find(word);
    if (at == end())
        return 0;
    std::string* words = wordsOf(block_);
    std::string* hole = words + (at - words);
    // Erasing "b" from a, b, c moves "c" into its place, then destroys the vacated last slot and
    // lowers the count to 2. The block keeps its size. `word` may refer to an element of this set,
    // as it is not read after find().
    std::move(hole + 1, words + countOf(block_), hole);
    words[--countOf(block_)].~basic_string();
    return 1;
}

std::string Tokenizer::string() const {
    // One extra byte per word for its space: "a" and "bc" need 2 + 3 = 5.
    std::size_t length = 0;
    for (const std::string& word : *this)
        length += word.size() + 1;
    std::string joined;
    joined.reserve(length);
    for (const std::string& word : *this) {
        joined += word;
        joined += ' ';
    }
    return joined;
}

Tokenizer::operator std::set<std::string>() const {
    // The words arrive in the set's own order, so building it takes linear time.
    return std::set<std::string>(begin(), end());
}

bool operator==(const Tokenizer& a, const Tokenizer& b) {
    // Passing both ends compares lengths too, so a set that is a prefix of the other is not equal.
    // An emptied block equals a null one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::ostream& operator<<(std::ostream& out, const Tokenizer& tokenizer) {
    return out << tokenizer.string();
}

} // namespace Orto
