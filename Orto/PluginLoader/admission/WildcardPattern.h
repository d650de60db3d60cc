// The fast matcher for the admission patterns that plugin lists produce (private to the library).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {

/// Splits an admission pattern "^(" A "|" B ... ")$" into the texts of its top-level
/// alternatives, as the ECMAScript grammar reads them; the empty text is one empty
/// alternative. False when the text is not of that form or holds constructs whose reading is
/// not certain (bracket expressions holding "[" or beginning with "]", a group opened by
/// "(?"); then the pattern can only be taken whole.
bool splitAlternatives(const std::string& pattern, std::vector<std::string>& alternatives);
/// As above, each alternative given by its offset and length in `pattern`.
using Range = std::pair<std::size_t, std::size_t>;
bool splitAlternatives(const std::string& pattern, std::vector<Range>& alternatives);

/// Alternatives made of plain characters (an escaped special character among them), "." and
/// ".*", matched without the regular-expression engine at a cost that does not grow with
/// their number: plain ones by exact lookup, the others by one automaton built lazily over all
/// of them. "." matches any byte but line feed and carriage return, as in ECMAScript
/// std::regex on char, so every answer equals std::regex_match's on the same alternatives.
/// `matches` may be called from several threads at once; `add` and `assign` may not.
class WildcardPattern {
public:
    /// Adds one alternative; false, changing nothing, when it needs the engine.
    bool add(const std::string& alternative);
    bool add(const char* alternative, std::size_t size);

    /// Replaces the content by the whole of `pattern`; false when any of its alternatives needs
    /// the engine (the content is then empty).
    bool assign(const std::string& pattern);

    /// Prepares for `alternatives` more alternatives of `bytes` in all.
    void reserve(std::size_t alternatives, std::size_t bytes);

    bool empty() const { return plain_.empty() && starts_.empty(); }

    /// True when some alternative matches the whole of `subject`.
    bool matches(const std::string& subject) const;

private:
    enum Kind : std::uint8_t { Literal, AnyOne, AnyRun, Accept };
    using Positions = std::vector<std::uint32_t>;

    void clear();
    void seal() const;
    void closeOver(std::uint32_t position, Positions& into) const;
    std::int32_t intern(Positions&& positions) const;
    std::int32_t step(std::int32_t state, unsigned klass) const;
    void reset() const;

    struct Hash {
        std::size_t operator()(const std::string& text) const;
    };
    std::unordered_set<std::string, Hash> plain_;

    // The wildcard alternatives, one after the other: a position per token, then an Accept.
    struct Token {
        Kind kind;
        unsigned char byte; ///< of a Literal
    };
    std::vector<Token> tokens_;
    Positions starts_;
    bool named_[256] = {}; ///< bytes that some literal token names

    // The lazily built automaton: a state is a set of positions, its transitions are indexed
    // by byte class (bytes that no alternative tells apart share a class). State 0 is the dead
    // state, 1 the start. Bounded: when full it starts again from nothing.
    // Held for a whole match: a flag, since it is taken once for every file a load admits and
    // is seldom wanted by two threads at once (a waiter yields).
    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    mutable bool sealed_ = false;
    mutable unsigned classCount_ = 0;
    mutable std::uint16_t classOf_[256] = {};
    mutable std::vector<unsigned char> classByte_;
    mutable std::map<Positions, std::int32_t> index_;
    mutable std::vector<const Positions*> sets_;
    mutable std::vector<bool> accepting_;
    mutable std::vector<std::int32_t> next_;
    mutable std::size_t stored_ = 0;
};

} // namespace Impl
} // namespace Plugin
