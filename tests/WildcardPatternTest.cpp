// The wildcard matcher answers exactly as std::regex_match on the patterns it accepts.
#include <Orto/PluginLoader/WildcardPattern.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>

using Plugin::Impl::WildcardPattern;

TEST(WildcardPattern, AgreesWithTheRegexEngineOnRandomPatternsAndSubjects) {
    std::mt19937 random(20261222);
    const char* const pieces[] = {"a", "b", "/", "_", ".", ".*", "|", "ab", "lib", ".so"};
    const char subjectBytes[] = {'a', 'b', '/', '_', '.', 'l', 'i', 's', 'o', '\xe9'};
    int compared = 0, matched = 0;
    for (int p = 0; p < 3000; ++p) {
        std::string inner;
        const int pieceCount = static_cast<int>(random() % 7);
        for (int i = 0; i < pieceCount; ++i)
            inner += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        const std::string pattern = "^(" + inner + ")$";
        WildcardPattern wildcard;
        ASSERT_TRUE(wildcard.assign(pattern)) << pattern;
        const std::regex regex(pattern, std::regex::ECMAScript);
        for (int s = 0; s < 20; ++s) {
            std::string subject;
            const int length = static_cast<int>(random() % 8);
            for (int i = 0; i < length; ++i)
                subject += subjectBytes[random() % sizeof subjectBytes];
            const bool expected = std::regex_match(subject, regex);
            ASSERT_EQ(wildcard.matches(subject), expected)
                << "pattern " << pattern << " subject " << subject;
            ++compared;
            matched += expected;
        }
    }
    EXPECT_GT(matched, compared / 20) << "the cases must exercise both answers";
}

TEST(WildcardPattern, LeavesEveryOtherPatternToTheRegexEngine) {
    const char* const others[] = {"^(a+)$",   "^(a\\.b)$", "^([ab])$", "lib.so",
                                  "^(a.**)$", "^(a?)$",    "^((a))$",  "^(a{2})$",
                                  "^(a$)$",   "^(^a)$",    "^(a)",     "(a)$"};
    for (const char* pattern : others) {
        SCOPED_TRACE(pattern);
        WildcardPattern wildcard;
        EXPECT_FALSE(wildcard.assign(pattern));
    }
}

TEST(WildcardPattern, TheEmptyTextMatchesOnlyTheEmptySubject) {
    WildcardPattern wildcard;
    ASSERT_TRUE(wildcard.assign(""));
    EXPECT_TRUE(wildcard.matches(""));
    EXPECT_FALSE(wildcard.matches("a"));
    ASSERT_TRUE(wildcard.assign("^()$"));
    EXPECT_TRUE(wildcard.matches(""));
    EXPECT_FALSE(wildcard.matches("libA.so"));
}
