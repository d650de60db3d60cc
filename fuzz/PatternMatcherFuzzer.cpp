// Fuzzes the admission matcher against std::regex_match on the whole pattern: the same answers
// and errors wherever the engine can answer, error_complexity only where it may not be asked,
// and the same outcome on every call. The first byte picks the form of the pattern: lists of up
// to thousands of wildcard-shaped alternatives, or short texts of any syntax.
#include "FuzzSupport.h"

#include "admission/PatternMatcher.h"

#include "support/Regex.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Short enough that the backtracking engine answers quickly any pattern without quantifiers
// nested twice.
const std::size_t MaxSubjectLength = 8;
const std::size_t MaxRawPatternLength = 40;

// How often a quantifier repeats what is already repeated ("a**", "(a*)*"): the backtracking
// reference takes seconds at two ("(((a*)*)*)" on eight bytes) and minutes at a few more.
int nestedQuantifiers(const std::string& pattern) {
    int nested = 0;
    std::vector<bool> groupRepeats(1, false); // whether each open group holds a quantifier
    bool lastRepeats = false;                 // whether the last atom holds a quantifier
    bool afterQuantifier = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const bool quantifier = c == '*' || c == '+' || c == '?' || c == '{';
        if (quantifier) {
            if (c == '?' && afterQuantifier) { // lazy, not another repetition
                afterQuantifier = false;
                continue;
            }
            nested += lastRepeats;
            lastRepeats = true;
            groupRepeats.back() = true;
            if (c == '{')
                i = std::min(pattern.find('}', i), pattern.size());
            afterQuantifier = true;
            continue;
        }
        afterQuantifier = false;
        if (c == '(') {
            groupRepeats.push_back(false);
            lastRepeats = false;
        } else if (c == ')' && groupRepeats.size() > 1) {
            lastRepeats = groupRepeats.back();
            groupRepeats.pop_back();
            groupRepeats.back() = groupRepeats.back() || lastRepeats;
        } else {
            if (c == '\\')
                ++i;
            else if (c == '[')
                i = std::min(pattern.find(']', i + 2), pattern.size());
            lastRepeats = false;
        }
    }
    return nested;
}

struct Outcome {
    bool matched = false;
    bool threw = false;
    std::regex_constants::error_type code = std::regex_constants::error_type();
    bool operator==(const Outcome& other) const {
        return matched == other.matched && threw == other.threw && code == other.code;
    }
};

Outcome matcherOutcome(const Plugin::Impl::PatternMatcher& matcher, const std::string& subject) {
    Outcome outcome;
    try {
        outcome.matched = matcher.matches(subject);
    } catch (const std::regex_error& error) {
        outcome.threw = true;
        outcome.code = error.code();
    }
    return outcome;
}

// The whole pattern compiled once by the engine, or its error.
struct Reference {
    explicit Reference(const std::string& pattern) {
        try {
            regex.reset(new std::regex(pattern, std::regex::ECMAScript));
        } catch (const std::regex_error& error) {
            failure.threw = true;
            failure.code = error.code();
        }
    }
    Outcome outcome(const std::string& subject) const {
        Outcome answer = failure;
        if (regex)
            answer.matched = std::regex_match(subject, *regex);
        return answer;
    }
    std::unique_ptr<std::regex> regex;
    Outcome failure;
};

// The pieces of wildcard-shaped alternatives; a byte picks one.
const char* const WildPieces[] = {"a", "b", ".", ".*", "lib", ".so", "\\.", "\n", "/", "x"};

// The backtracking reference tries every split of the subject among an alternative's ".*"
// runs: a few dozen runs take it minutes even on eight bytes.
const int MaxRunsPerAlternative = 6;

std::string wildAlternative(const std::string& bytes) {
    std::string alternative;
    int runs = 0;
    for (const char c : bytes) {
        const char* piece = WildPieces[static_cast<unsigned char>(c) % 10];
        if (std::string(piece) == ".*" && ++runs > MaxRunsPerAlternative)
            piece = ".";
        alternative += piece;
    }
    return alternative;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The pattern's bytes, then after a 0xff byte the subjects, separated by 0xfe bytes.
    const std::string::size_type split = input.find('\xff');
    const std::string patternBytes = input.substr(0, split);
    std::vector<std::string> subjects;
    if (split != std::string::npos) {
        std::string::size_type start = split + 1;
        while (subjects.size() < 16) {
            const std::string::size_type end = input.find('\xfe', start);
            subjects.push_back(input.substr(start, end - start).substr(0, MaxSubjectLength));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    subjects.push_back("");

    std::string pattern;
    if (data[0] % 2 == 0) {
        // Alternatives separated by 0xfd bytes, the last repeated with a number so that the
        // list reaches thousands of alternatives sharing prefixes.
        std::string inner;
        std::string::size_type start = 0;
        std::string last;
        for (;;) {
            const std::string::size_type end = patternBytes.find('\xfd', start);
            last = wildAlternative(patternBytes.substr(start, end - start));
            inner += (start ? "|" : "") + last;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // Thousands for one first byte only: the reference engine compiles them slowly.
        const unsigned copies =
            data[0] == 254 ? 3000 : (static_cast<unsigned>(data[0]) / 2 % 16) * 8;
        for (unsigned i = 0; i < copies; ++i)
            inner += "|" + last + std::to_string(i);
        pattern = "^(" + inner + ")$";
    } else {
        if (patternBytes.size() > MaxRawPatternLength)
            return 0;
        pattern = data[0] % 4 == 1 ? "^(" + patternBytes + ")$" : patternBytes;
    }

    const Plugin::Impl::PatternMatcher matcher(pattern);
    if (FuzzSupport::holdsLongNumber(pattern) || nestedQuantifiers(pattern) >= 2) {
        for (const std::string& subject : subjects)
            FUZZ_CHECK(matcherOutcome(matcher, subject) == matcherOutcome(matcher, subject));
        return 0;
    }
    const Reference reference(pattern);
    for (const std::string& subject : subjects) {
        const Outcome outcome = matcherOutcome(matcher, subject);
        FUZZ_CHECK(matcherOutcome(matcher, subject) == outcome);
        if (outcome.threw && outcome.code == std::regex_constants::error_complexity &&
            (!Plugin::Impl::withinEngineBounds(matcher.engineText()) ||
             matcher.engineText().find('\\') != std::string::npos))
            continue; // beyond the bounds, or a possible back-reference: not asked of the engine
        const Outcome expected = reference.outcome(subject);
        // The engine's own limits (the number of its states) do not bind the fast matcher.
        if (expected.threw && expected.code == std::regex_constants::error_space &&
            !matcher.usesEngine())
            continue;
        FUZZ_CHECK(outcome == expected);
    }
    return 0;
}
