// Wildcard-shaped admission alternatives matched by exact lookup and one lazily built automaton.
#include "admission/WildcardPattern.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace Plugin {
namespace Impl {

namespace {

// The bytes that the split looks at, and how the matcher's alternatives read each byte: a
// table, since a list of a thousand alternatives is read byte by byte.
enum ByteKind : unsigned char { Ordinary, Structural = 1, Special = 2, Quantifier = 4, Nul = 8 };

struct ByteKinds {
    unsigned char kind[256];
    constexpr ByteKinds() : kind{} {
        kind[0] = Nul;
        for (const char c : {'\\', '[', '(', ')', '|'})
            kind[static_cast<unsigned char>(c)] |= Structural;
        for (const char c : {'^', '$', '\\', '.', '*', '+', '?', '(', ')', '[', ']', '{', '}', '|'})
            kind[static_cast<unsigned char>(c)] |= Special;
        for (const char c : {'*', '+', '?', '{'})
            kind[static_cast<unsigned char>(c)] |= Quantifier;
    }
};
constexpr ByteKinds byteKinds;

unsigned char kindOf(char c) {
    return byteKinds.kind[static_cast<unsigned char>(c)];
}

bool isStructural(char c) {
    return (kindOf(c) & Structural) != 0;
}

bool isSpecial(char c) {
    return (kindOf(c) & Special) != 0;
}

bool isQuantifier(char c) {
    return (kindOf(c) & Quantifier) != 0;
}

// The bytes that an ECMAScript "." does not match, so neither wildcard token steps over them.
bool isLineTerminator(unsigned char c) {
    return c == '\n' || c == '\r';
}

// A state's transitions are built as the subjects need them, within these bounds; past them the
// automaton starts again from nothing, so a hostile list costs time, never unbounded memory.
const std::size_t MaxStates = 4096;
const std::size_t MinStoredEntries = std::size_t(1) << 20;

// Holds the automaton's flag for one match.
class Busy {
public:
    explicit Busy(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~Busy() { flag_.clear(std::memory_order_release); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::atomic_flag& flag_;
};

} // namespace

bool splitAlternatives(const std::string& pattern, std::vector<Range>& alternatives) {
    alternatives.clear();
    std::size_t bars = 0;
    const char* const last = pattern.data() + pattern.size();
    for (const char* bar = pattern.data(); (bar = static_cast<const char*>(std::memchr(
                                                bar, '|', static_cast<std::size_t>(last - bar))));
         ++bar)
        ++bars;
    alternatives.reserve(bars + 1);
    if (pattern.empty()) {
        alternatives.emplace_back(0, 0);
        return true;
    }
    const std::size_t size = pattern.size();
    if (size < 4 || pattern.compare(0, 2, "^(") != 0 || pattern.compare(size - 2, 2, ")$") != 0 ||
        pattern[2] == '?')
        return false;
    const std::size_t end = size - 2;
    std::size_t depth = 0, start = 2;
    for (std::size_t i = 2; i < end; ++i) {
        const char c = pattern[i];
        if (!isStructural(c))
            continue;
        if (c == '\\') {
            if (++i >= end)
                return false;
        } else if (c == '[') {
            ++i;
            if (i < end && pattern[i] == '^')
                ++i;
            if (i < end && pattern[i] == ']')
                return false;
            for (; i < end && pattern[i] != ']'; ++i) {
                if (pattern[i] == '[')
                    return false;
                if (pattern[i] == '\\')
                    ++i;
            }
            if (i >= end)
                return false;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0)
                return false;
            --depth;
        } else if (c == '|' && depth == 0) {
            alternatives.emplace_back(start, i - start);
            start = i + 1;
        }
    }
    if (depth != 0)
        return false;
    alternatives.emplace_back(start, end - start);
    // Right after "(" a quantifier would read differently ("(?"), so such an alternative
    // cannot be moved to the front of a pattern of its own.
    for (const Range& alternative : alternatives)
        if (alternative.second != 0 && isQuantifier(pattern[alternative.first]))
            return false;
    return true;
}

bool splitAlternatives(const std::string& pattern, std::vector<std::string>& alternatives) {
    std::vector<Range> ranges;
    alternatives.clear();
    if (!splitAlternatives(pattern, ranges))
        return false;
    for (const Range& range : ranges)
        alternatives.emplace_back(pattern, range.first, range.second);
    return true;
}

// The automaton's tables are left in place; dropping `sealed_` makes the next wildcard match
// rebuild them.
void WildcardPattern::clear() {
    plain_.clear();
    tokens_.clear();
    starts_.clear();
    std::fill(std::begin(named_), std::end(named_), false);
    sealed_ = false;
}

bool WildcardPattern::add(const std::string& alternative) {
    return add(alternative.data(), alternative.size());
}

bool WildcardPattern::add(const char* text, std::size_t size) {
    // Tokens go straight after the others', and are taken back if the alternative needs the
    // engine or turns out plain.
    const std::size_t mark = tokens_.size();
    std::size_t out = mark;
    bool wild = false;
    for (std::size_t i = 0; i < size;) {
        const char c = text[i];
        if (kindOf(c) == Ordinary) {
            tokens_.push_back({Literal, static_cast<unsigned char>(c)});
            ++out;
            ++i;
        } else if (c == '.') {
            const bool run = i + 1 < size && text[i + 1] == '*';
            tokens_.push_back({run ? AnyRun : AnyOne, 0});
            ++out;
            i += run ? 2 : 1;
            wild = true;
        } else if (c == '\\' && i + 1 < size && (isSpecial(text[i + 1]) || text[i + 1] == '/')) {
            // An escaped special character (or slash) is that character; other escapes mean
            // classes, assertions, controls or back-references.
            tokens_.push_back({Literal, static_cast<unsigned char>(text[i + 1])});
            ++out;
            i += 2;
        } else {
            // Special, or a NUL.
            out = mark;
            break;
        }
        if (i < size && isQuantifier(text[i])) {
            out = mark;
            break;
        }
    }
    const bool taken = out != mark || size == 0;
    if (taken && !wild) {
        std::string name(out - mark, '\0');
        for (std::size_t p = mark; p < out; ++p)
            name[p - mark] = static_cast<char>(tokens_[p].byte);
        plain_.insert(std::move(name));
    }
    if (!taken || !wild) {
        tokens_.resize(mark);
        return taken;
    }
    for (std::size_t p = mark; p < out; ++p)
        named_[tokens_[p].byte] = named_[tokens_[p].byte] || tokens_[p].kind == Literal;
    starts_.push_back(static_cast<std::uint32_t>(mark));
    tokens_.push_back({Accept, 0});
    sealed_ = false;
    return true;
}

void WildcardPattern::reserve(std::size_t alternatives, std::size_t bytes) {
    plain_.reserve(alternatives);
    // Each pattern byte yields at most one token, and each alternative adds at most one Accept.
    tokens_.reserve(tokens_.size() + bytes + alternatives);
}

// All or nothing: one alternative that `add` refuses empties the whole matcher.
bool WildcardPattern::assign(const std::string& pattern) {
    clear();
    std::vector<std::string> alternatives;
    if (!splitAlternatives(pattern, alternatives))
        return false;
    reserve(alternatives.size(), pattern.size());
    for (const std::string& alternative : alternatives) {
        if (!add(alternative)) {
            clear();
            return false;
        }
    }
    return true;
}

inline void WildcardPattern::closeOver(std::uint32_t position, Positions& into) const {
    into.push_back(position);
    while (tokens_[position].kind == AnyRun)
        into.push_back(++position);
}

// Maps bytes to classes so that a state's row has one cell per class instead of 256. For "ab.*"
// there are four: other bytes, the line terminators, "a" and "b". The first byte of a class stands
// for all of it in `step`, which holds because no token tells its members apart.
void WildcardPattern::seal() const {
    // One class per byte that some alternative names, one for the other line terminators, one
    // for every other byte.
    const bool* const named = named_;
    classByte_.clear();
    int terminatorClass = -1, otherClass = -1;
    for (unsigned b = 0; b < 256; ++b) {
        int* shared = named[b]                                          ? nullptr
                      : isLineTerminator(static_cast<unsigned char>(b)) ? &terminatorClass
                                                                        : &otherClass;
        if (shared && *shared >= 0) {
            classOf_[b] = static_cast<std::uint16_t>(*shared);
            continue;
        }
        classOf_[b] = static_cast<std::uint16_t>(classByte_.size());
        if (shared)
            *shared = static_cast<int>(classByte_.size());
        classByte_.push_back(static_cast<unsigned char>(b));
    }
    classCount_ = static_cast<unsigned>(classByte_.size());
    sealed_ = true;
    // Existing rows were laid out for the old class count, so the states cannot outlive a new
    // class map.
    reset();
}

void WildcardPattern::reset() const {
    index_.clear();
    sets_.clear();
    accepting_.clear();
    next_.clear();
    stored_ = 0;
    // The order fixes the ids that `matches` relies on: the empty set is state 0, from which no
    // match is possible, and the start set is state 1.
    intern(Positions());
    Positions start;
    for (std::uint32_t position : starts_)
        closeOver(position, start);
    // In order already: the alternatives follow each other.
    if (!std::is_sorted(start.begin(), start.end()))
        std::sort(start.begin(), start.end());
    intern(std::move(start));
}

// Returns the id of a set of positions, creating the state if it is new, or -1 when the bounds are
// reached. The positions must be sorted and free of duplicates, or one set would get several ids.
std::int32_t WildcardPattern::intern(Positions&& positions) const {
    const auto found = index_.find(positions);
    if (found != index_.end())
        return found->second;
    // Four times the token count leaves room, after a reset, for the empty set, the start set and
    // one more, so the retry in `step` gets an id.
    const std::size_t budget = std::max(MinStoredEntries, 4 * tokens_.size());
    if (sets_.size() >= MaxStates || stored_ + positions.size() + classCount_ > budget)
        return -1;
    const auto id = static_cast<std::int32_t>(sets_.size());
    stored_ += positions.size() + classCount_;
    bool accepting = false;
    for (std::uint32_t position : positions)
        accepting = accepting || tokens_[position].kind == Accept;
    const auto inserted = index_.emplace(std::move(positions), id).first;
    sets_.push_back(&inserted->first);
    accepting_.push_back(accepting);
    // -1 marks a transition not worked out yet, as distinct from 0, the dead state.
    next_.resize(next_.size() + classCount_, -1);
    return id;
}

std::int32_t WildcardPattern::step(std::int32_t state, unsigned klass) const {
    const unsigned char byte = classByte_[klass];
    const bool wildcardMatches = !isLineTerminator(byte);
    const Positions& from = *sets_[static_cast<std::size_t>(state)];
    // A position leads to itself and the next, or to one or more after it: about as many as
    // there are, so the set grows at most a few times.
    Positions next;
    next.reserve(from.size() + 4);
    for (std::uint32_t position : from) {
        switch (tokens_[position].kind) {
        case Literal:
            if (tokens_[position].byte == byte)
                closeOver(position + 1, next);
            break;
        case AnyOne:
            if (wildcardMatches)
                closeOver(position + 1, next);
            break;
        case AnyRun:
            if (wildcardMatches)
                closeOver(position, next);
            break;
        case Accept:
            break;
        }
    }
    // Positions come out in order unless runs follow each other.
    if (!std::is_sorted(next.begin(), next.end()))
        std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    // A state keeps its set: the automaton's bound counts positions, not what was reserved.
    if (next.capacity() > 2 * next.size() + 16)
        next.shrink_to_fit();
    std::int32_t id = intern(std::move(next));
    if (id < 0) {
        // `next` is left as it was when the automaton is full.
        reset();
        return intern(std::move(next));
    }
    next_[static_cast<std::size_t>(state) * classCount_ + klass] = id;
    return id;
}

std::size_t WildcardPattern::Hash::operator()(const std::string& text) const {
    // FNV-1a: names are short, and the library's own hash costs several times as much.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool WildcardPattern::matches(const std::string& subject) const {
    if (!plain_.empty() && plain_.find(subject) != plain_.end())
        return true;
    if (starts_.empty())
        return false;
    const Busy busy(busy_);
    if (!sealed_)
        seal();
    std::int32_t state = 1;
    const std::size_t classes = classCount_;
    const std::int32_t* table = next_.data();
    const auto* byte = reinterpret_cast<const unsigned char*>(subject.data());
    for (const auto* end = byte + subject.size(); byte != end; ++byte) {
        const unsigned klass = classOf_[*byte];
        std::int32_t next = table[static_cast<std::size_t>(state) * classes + klass];
        if (next <= 0) {
            if (next == 0)
                return false;
            next = step(state, klass);
            table = next_.data();
            if (next == 0)
                return false;
        }
        state = next;
    }
    return accepting_[static_cast<std::size_t>(state)];
}

} // namespace Impl
} // namespace Plugin
