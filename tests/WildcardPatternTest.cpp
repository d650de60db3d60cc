// The fast matcher answers exactly as std::regex_match on the alternatives it accepts, at any
// number of them, and splits patterns at their top-level alternatives as the engine reads them.
#include "admission/WildcardPattern.h"

#include <gtest/gtest.h>

#include "support/Regex.h"
#include <random>
#include <string>
#include <thread>
#include <vector>

using Plugin::Impl::splitAlternatives;
using Plugin::Impl::WildcardPattern;

namespace {

// Subjects of up to `maxLength` bytes drawn from `bytes`, line terminators included.
std::string randomSubject(std::mt19937& random, const std::string& bytes, unsigned maxLength) {
    std::string subject;
    const unsigned length = random() % (maxLength + 1);
    for (unsigned i = 0; i < length; ++i)
        subject += bytes[random() % bytes.size()];
    return subject;
}

// Bytes that the pieces below name, the line terminators, the bytes of U+2028, a NUL.
const std::string SubjectBytes = std::string("ab/_.lisox\n\r\xe2\x80\xa8\xe9", 15) + '\0';

} // namespace

TEST(WildcardPattern, AgreesWithTheRegexEngineOnRandomPatternsAndSubjects) {
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // cases on every run and with every standard library.
    std::mt19937 random(20261222);
    // No piece is a bare quantifier, so every concatenation stays within what assign accepts, and
    // a refusal below is a failure. Bars may come first, last or side by side, which gives empty
    // alternatives.
    const char* const pieces[] = {"a",   "b",   "/",   "_",   ".",   ".*", "|",  "ab",
                                  "lib", ".so", "\\.", "\\*", "\\/", "x",  "\n", "\xe9"};
    int compared = 0, matched = 0;
    for (int p = 0; p < 3000; ++p) {
        std::string inner;
        const int pieceCount = static_cast<int>(random() % 9);
        for (int i = 0; i < pieceCount; ++i)
            inner += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        const std::string pattern = "^(" + inner + ")$";
        WildcardPattern wildcard;
        ASSERT_TRUE(wildcard.assign(pattern)) << pattern;
        const std::regex regex(pattern, std::regex::ECMAScript);
        for (int s = 0; s < 30; ++s) {
            const std::string subject = randomSubject(random, SubjectBytes, 8);
            const bool expected = std::regex_match(subject, regex);
            ASSERT_EQ(wildcard.matches(subject), expected)
                << "pattern " << pattern << " subject " << subject;
            ++compared;
            matched += expected;
        }
    }
    EXPECT_GT(matched, compared / 100) << "the cases must exercise both answers";
}

// Thousands of alternatives of every shape the lists produce: plain names that are prefixes of
// each other, wildcards at either end and inside, empty alternatives, line feeds in subjects.
TEST(WildcardPattern, AgreesWithTheRegexEngineAtThousandsOfAlternatives) {
    std::mt19937 random(7);
    // Variant 2 below starts at index 10 to skip these ten, so a change in their number must be
    // made there too.
    std::vector<std::string> alternatives = {"",   "lib",   "libp",  "libp1",   "libp1.so",
                                             ".*", "lib.*", ".*.so", "a.*b.*c", "x\n.*"};
    for (int i = 0; i < 2500; ++i) {
        const std::string number = std::to_string(random() % 400);
        switch (random() % 5) {
        case 0:
            alternatives.push_back("libp" + number + ".so");
            break;
        case 1:
            alternatives.push_back("lib" + number + ".*.so");
            break;
        case 2:
            alternatives.push_back(".*" + number);
            break;
        case 3:
            alternatives.push_back(number + ".*");
            break;
        default:
            alternatives.push_back("s" + number + "/l..");
        }
    }
    for (int variant = 0; variant < 3; ++variant) {
        // All of them; without the catch-all ".*"; the generated ones alone.
        std::string inner;
        for (std::size_t i = variant == 2 ? 10 : 0; i < alternatives.size(); ++i) {
            if (variant == 1 && alternatives[i] == ".*")
                continue;
            // An empty inner can't by itself mark the first alternative, because in variants 0 and
            // 1 that alternative is itself empty. At i = 1 inner is still "", yet the index test
            // adds the bar and gives "|lib", which keeps the empty alternative.
            inner += (inner.empty() && i == (variant == 2 ? 10u : 0u) ? "" : "|") + alternatives[i];
        }
        const std::string pattern = "^(" + inner + ")$";
        SCOPED_TRACE(variant);
        WildcardPattern wildcard;
        ASSERT_TRUE(wildcard.assign(pattern));
        const std::regex regex(pattern, std::regex::ECMAScript);
        // The literal has 25 characters; the length of 26 takes in its closing NUL, so subjects
        // can hold that byte too.
        const std::string bytes = std::string("libp0123456789.so/\n\rxabcs", 26);
        int matched = 0;
        for (int s = 0; s < 400; ++s) {
            std::string subject = randomSubject(random, bytes, 12);
            // Random bytes seldom spell a whole name, so every fourth subject is built as one. For
            // s = 4 it ends in ".so", for s = 8 a line feed follows. Numbers run to 499 but the
            // alternatives stop at 399, so some names are near misses.
            if (s % 4 == 0)
                subject = "libp" + std::to_string(random() % 500) + (s % 8 ? ".so" : ".so\n");
            const bool expected = std::regex_match(subject, regex);
            ASSERT_EQ(wildcard.matches(subject), expected) << "subject " << subject;
            matched += expected;
        }
        EXPECT_GT(matched, 40);
        // Holds even in variant 0, where ".*" takes any subject free of line terminators: the 50
        // names ending in a line feed must be refused.
        EXPECT_LT(matched, 400);
    }
}

TEST(WildcardPattern, LeavesEveryOtherPatternToTheRegexEngine) {
    // One unsupported part refuses the whole pattern: "^(a|b+)$" fails although its first
    // alternative is plain. "^(a)|(b)$" begins and ends like an accepted pattern, but its bar lies
    // outside the groups.
    const char* const others[] = {"^(a+)$",  "^([ab])$", "lib.so",   "^(a.**)$", "^(a?)$",
                                  "^((a))$", "^(a{2})$", "^(a$)$",   "^(^a)$",   "^(a)",
                                  "(a)$",    "^(a\\d)$", "^(a\\b)$", "^(\\n)$",  "^(a\\)$",
                                  "^(.*?)$", "^(.+)$",   "^(a|b+)$", "^(a)|(b)$"};
    for (const char* pattern : others) {
        SCOPED_TRACE(pattern);
        WildcardPattern wildcard;
        EXPECT_FALSE(wildcard.assign(pattern));
        EXPECT_TRUE(wildcard.empty());
    }
}

TEST(WildcardPattern, TheEmptyTextMatchesOnlyTheEmptySubject) {
    WildcardPattern wildcard;
    // The empty text is accepted without anchors or a group, unlike "lib.so" above, and means the
    // same as "^()$".
    ASSERT_TRUE(wildcard.assign(""));
    EXPECT_TRUE(wildcard.matches(""));
    EXPECT_FALSE(wildcard.matches("a"));
    ASSERT_TRUE(wildcard.assign("^()$"));
    EXPECT_TRUE(wildcard.matches(""));
    EXPECT_FALSE(wildcard.matches("libA.so"));
}

// The automaton is built as subjects need it; threads that match at once share it.
TEST(WildcardPattern, ThreadsMatchingAtOnceGetTheEngineAnswers) {
    std::string inner = "lib.*.so";
    for (int i = 0; i < 300; ++i)
        inner += "|p" + std::to_string(i) + ".*x." + std::to_string(i % 7);
    const std::string pattern = "^(" + inner + ")$";
    WildcardPattern wildcard;
    ASSERT_TRUE(wildcard.assign(pattern));
    const std::regex regex(pattern, std::regex::ECMAScript);
    std::vector<std::string> subjects;
    std::mt19937 random(3);
    // Even entries hit or miss by their last digit: "p9yyx52" matches "p9.*x.2", since 9 % 7 is 2,
    // while "p9yyx50" does not.
    for (int i = 0; i < 2000; ++i)
        subjects.push_back(i % 2 ? randomSubject(random, "libp0123456789.sox", 14)
                                 : "p" + std::to_string(random() % 300) + "yyx" +
                                       std::to_string(random() % 9) + std::to_string(i % 3));
    // The engine's answers are complete before any thread starts, and wildcard is not asked here,
    // so its first matches come from the threads themselves.
    std::vector<char> expected;
    for (const std::string& subject : subjects)
        expected.push_back(std::regex_match(subject, regex));
    // Each thread writes only its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> wrong(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The strides 1 to 4 make the threads meet the subjects in different orders. With t =
            // 1, i = 1500 gives 3000 % 2000, subject 1000. Strides 2 and 4 revisit some subjects
            // and skip others; 1 and 3 reach all 2000.
            for (std::size_t i = 0; i < subjects.size(); ++i)
                wrong[t] += wildcard.matches(subjects[(i * (t + 1)) % subjects.size()]) !=
                            static_cast<bool>(expected[(i * (t + 1)) % subjects.size()]);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4));
}

TEST(WildcardPatternSplit, TopLevelAlternativesAsTheEngineReadsThem) {
    using Strings = std::vector<std::string>;
    struct Case {
        const char* pattern;
        bool split;
        Strings alternatives;
    };
    // Only bars at the outer group's own level split: "^(a(b|c)|d)$" gives "a(b|c)" and "d". Bars
    // that are escaped or inside a class stay, and the pieces keep their backslashes, as in
    // "a\|b".
    const Case cases[] = {
        {"", true, {""}},
        {"^()$", true, {""}},
        {"^(a|b)$", true, {"a", "b"}},
        {"^(|a|)$", true, {"", "a", ""}},
        {"^(a(b|c)|d)$", true, {"a(b|c)", "d"}},
        {"^(a\\|b|c)$", true, {"a\\|b", "c"}},
        {"^([|]|c)$", true, {"[|]", "c"}},
        {"^([\\]|]|c)$", true, {"[\\]|]", "c"}},
        {"^([^|x]|c)$", true, {"[^|x]", "c"}},
        {"^(a)|(b)$", false, {}},
        {"^(a)(b)$", false, {}},
        {"^(a|(b)$", false, {}},
        {"^(a\\)$", false, {}},
        {"^(?:a|b)$", false, {}},
        {"^(a|?b)$", false, {}},
        {"^(a|*b)$", false, {}},
        {"^([]|a]|c)$", false, {}},
        {"^([[:alpha:]|]|c)$", false, {}},
        {"^([a|c)$", false, {}},
        {"^(a|b)", false, {}},
        {"(a|b)$", false, {}},
        {"^($", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Strings alternatives;
        EXPECT_EQ(splitAlternatives(c.pattern, alternatives), c.split);
        // After a refusal the contents of alternatives are left unchecked.
        if (c.split) {
            EXPECT_EQ(alternatives, c.alternatives);
        }
    }
}
