// PatternMatcher: the same answers and errors as std::regex_match on the whole pattern wherever
// the engine can answer within its bounds, only the alternatives that need the engine going to
// it, and error_complexity, on every call, for what it cannot take.
#include "admission/PatternMatcher.h"

#include <gtest/gtest.h>

#include "support/Regex.h"
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

using Plugin::Impl::PatternMatcher;

namespace {

struct Answer {
    bool matched = false;
    bool threw = false;
    std::regex_constants::error_type code = std::regex_constants::error_type();
    std::string what;
    bool operator==(const Answer& other) const {
        return matched == other.matched && threw == other.threw && code == other.code &&
               what == other.what;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    if (answer.threw)
        return out << "regex_error " << answer.code << " (" << answer.what << ")";
    return out << (answer.matched ? "match" : "no match");
}

Answer engineAnswer(const std::string& pattern, const std::string& subject) {
    Answer answer;
    try {
        answer.matched = std::regex_match(subject, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error& error) {
        answer = Answer{false, true, error.code(), error.what()};
    }
    return answer;
}

Answer matcherAnswer(const PatternMatcher& matcher, const std::string& subject) {
    Answer answer;
    try {
        answer.matched = matcher.matches(subject);
    } catch (const std::regex_error& error) {
        answer = Answer{false, true, error.code(), error.what()};
    }
    return answer;
}

const Answer TooComplex{false, true, std::regex_constants::error_complexity,
                        std::regex_error(std::regex_constants::error_complexity).what()};

} // namespace

// Fast pieces, engine pieces and invalid ones, mixed within and across alternatives.
TEST(PatternMatcher, AgreesWithTheRegexEngineOnRandomMixedPatterns) {
    std::mt19937 random(1213);
    const char* const pieces[] = {"a",     "b",  ".",           ".*",    "|",    "|",   "lib",
                                  "\\.",   "a+", "[ab]",        "(a|b)", "b{2}", "\\d", "[^a]*",
                                  "(?:a)", "\n", "(",           ")",     "[",    "a**", "{",
                                  "\\",    "$",  "[[:digit:]]", "^"};
    const std::string bytes = std::string("ab.l9i\n\r_", 9);
    int compared = 0, threw = 0, matched = 0;
    for (int p = 0; p < 4000; ++p) {
        std::string inner;
        const int pieceCount = 1 + static_cast<int>(random() % 7);
        for (int i = 0; i < pieceCount; ++i)
            inner += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        const std::string pattern = p % 10 == 0 ? inner : "^(" + inner + ")$";
        const PatternMatcher matcher(pattern);
        for (int s = 0; s < 12; ++s) {
            std::string subject;
            for (unsigned i = random() % 7; i > 0; --i)
                subject += bytes[random() % bytes.size()];
            const Answer expected = engineAnswer(pattern, subject);
            ASSERT_EQ(matcherAnswer(matcher, subject), expected)
                << "pattern " << pattern << " subject " << subject;
            ++compared;
            threw += expected.threw;
            matched += expected.matched;
        }
    }
    EXPECT_GT(threw, compared / 20);
    EXPECT_GT(matched, compared / 100);
}

TEST(PatternMatcher, OnlyTheAlternativesThatNeedTheEngineGoToIt) {
    struct Case {
        const char* pattern;
        const char* engineText;
    };
    const Case cases[] = {
        {"^(libA.so|lib*.so)$", "^(lib*.so)$"},
        {"^(libA.so|lib.*.so|lib\\.x)$", ""},
        {"^(libA.so|lib[0-9]+.so|lib.*.so|x(y|z))$", "^(lib[0-9]+.so|x(y|z))$"},
        {"^(a+|b|c+)$", "^(a+|c+)$"},
        {"^(a|b)(c)$", "^(a|b)(c)$"},
        {"^(?:a|b+)$", "^(?:a|b+)$"},
        {"^(a|[[:alpha:]]+)$", "^(a|[[:alpha:]]+)$"},
        {"lib.so", "lib.so"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const PatternMatcher matcher(c.pattern);
        EXPECT_EQ(matcher.engineText(), c.engineText);
        EXPECT_EQ(matcher.usesEngine(), *c.engineText != '\0');
    }
}

// Beside fast alternatives that match, an invalid engine part still makes every call throw,
// since the whole pattern does not compile.
TEST(PatternMatcher, AnInvalidPartThrowsTheEnginesErrorWhateverTheSubject) {
    for (const char* pattern : {"^(libA.so|lib[.so)$", "^(libA.so|a{2,1})$", "^(libA.so|(a)$"}) {
        SCOPED_TRACE(pattern);
        const PatternMatcher matcher(pattern);
        for (const char* subject : {"libA.so", "x", ""})
            EXPECT_EQ(matcherAnswer(matcher, subject), engineAnswer(pattern, subject));
    }
}

// "\\0" is a NUL and the digits after it are plain, however many: no back-reference to refuse.
TEST(PatternMatcher, DigitsAfterANulEscapeAreNoBackReference) {
    const std::string pattern = "^(libA.so|x\\0" + std::string(30, '1') + ")$";
    const PatternMatcher matcher(pattern);
    const std::string subject = std::string("x\0", 2) + std::string(30, '1');
    EXPECT_EQ(matcherAnswer(matcher, subject), (Answer{true, false, {}, ""}));
    EXPECT_EQ(matcherAnswer(matcher, subject), engineAnswer(pattern, subject));
}

// What the engine cannot take within its bounds: entries that overflow its parser's stack, more
// states than it allows, nesting that overflows its matcher's stack, a back-reference (no
// bounded match). Each is refused before it is compiled, on every call.
TEST(PatternMatcher, WhatTheEngineCannotTakeIsErrorComplexityOnEveryCall) {
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep = "(" + deep + "a)";
    std::string manyEngine;
    for (int i = 0; i < 400; ++i)
        manyEngine += "|a" + std::to_string(i) + "+";
    std::string plain;
    for (int i = 0; i < 6000; ++i)
        plain += "|libplugin" + std::to_string(i) + ".so";
    struct Case {
        std::string name;
        std::string pattern;
        Answer answer;
    };
    const Case cases[] = {
        {"long entry", "^(libA.so|x+" + std::string(100000, 'b') + ")$", TooComplex},
        {"many states", "^(libA.so|(a{1000}){1000})$", TooComplex},
        {"deep nesting", "^(libA.so|" + deep + ")$", TooComplex},
        {"too many engine alternatives", "^(libA.so" + manyEngine + ")$", TooComplex},
        {"lookahead", "^(libA.so|((?=a)a)*b)$", TooComplex},
        {"negative lookahead", "^(libA.so|(?!x)a)$", TooComplex},
        {"back-reference beyond any group", "^(libA.so|(a)\\18888888888888888888)$", TooComplex},
        {"back-reference beyond any group after an empty class", "^(libA.so|(a)[]\\12345])$",
         TooComplex},
        {"count beyond the bounds, unclosed", "^(libA.so|a{99999999999999999999)$", TooComplex},
        {"upper count beyond the bounds, unclosed", "^(libA.so|a{1,99999999999999999999)$",
         TooComplex},
        {"back-reference", "^(libA.so|(a)\\2)$",
         Answer{false, true, std::regex_constants::error_complexity,
                "Unexpected back-reference in polynomial mode."}},
        // Plain names never reach the engine, however many there are.
        {"6,000 plain names", "^(libA.so" + plain + ")$", Answer{true, false, {}, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PatternMatcher matcher(c.pattern);
        for (const char* subject : {"libA.so", "libA.so\n", "x"}) {
            Answer expected = c.answer;
            if (!expected.threw)
                expected.matched = std::string(subject) == "libA.so";
            for (int call = 0; call < 2; ++call)
                EXPECT_EQ(matcherAnswer(matcher, subject), expected) << subject;
        }
    }
}

namespace {

// The sanitizers' frames are several times larger than an optimised build's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PATTERN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PATTERN_TEST_SANITIZED 1
#endif
#ifdef PATTERN_TEST_SANITIZED
const std::size_t SmallStack = 4096 * 1024;
#else
const std::size_t SmallStack = 256 * 1024;
#endif

struct SmallStackRun {
    const std::vector<std::string>* patterns;
    const std::string* subject;
    std::vector<Answer> answers;
};

void* matchOnSmallStack(void* argument) {
    auto* run = static_cast<SmallStackRun*>(argument);
    for (const std::string& pattern : *run->patterns)
        run->answers.push_back(matcherAnswer(PatternMatcher(pattern), *run->subject));
    return nullptr;
}

} // namespace

// Patterns just within the bounds, of each shape that costs the engine stack, compile and match
// a long subject on a 256 KiB thread, where a plain std::regex would overflow it, and answer as
// std::regex on the main thread's 8 MiB does. Nested quantifiers answer without the
// backtracking that takes the plain engine minutes.
TEST(PatternMatcher, WithinTheBoundsTheEngineRunsOnASmallStack) {
    std::string nested = "a";
    for (std::size_t i = 0; i + 1 < PatternMatcher::MaxEngineNesting; ++i)
        nested = "(" + nested + ")";
    std::string alternatives;
    for (int i = 0; i < 240; ++i)
        alternatives += "|a+";
    const std::vector<std::string> patterns = {
        "^(x+" + std::string(1000, 'a') + ")$", "^(" + nested + "|x+)$", "^((a?){190}|x+)$",
        "^(x+" + alternatives + ")$",           "^(.*[a-z]+.*a)$",       "^((a*)*b|x+)$",
    };
    const std::string subject(4000, 'a');
    SmallStackRun run{&patterns, &subject, {}};
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, SmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, &attr, matchOnSmallStack, &run), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(run.answers.size(), patterns.size());
    const bool expected[] = {false, false, false, true, true, false};
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        SCOPED_TRACE(patterns[i].substr(0, 60));
        EXPECT_EQ(run.answers[i], (Answer{expected[i], false, {}, ""}));
        // The plain engine's own answer where it finishes quickly.
        if (i != 5) {
            const std::string shortSubject(30, 'a');
            EXPECT_EQ(matcherAnswer(PatternMatcher(patterns[i]), shortSubject),
                      engineAnswer(patterns[i], shortSubject));
        }
    }
}
