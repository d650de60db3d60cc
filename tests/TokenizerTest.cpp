// Orto::Tokenizer: splitting at separator bytes, set order, joining and the set operations.
#include <tokenizer/Tokenizer.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One split and what it must give. joined holds each token followed by one blank, the last one
// too, so {"a", "b"} joins as "a b ".
struct SplitCase {
    const char* what;
    std::string text;
    std::string separators;
    std::vector<std::string> tokens;
    std::string joined;
};

// Copies in iteration order into a vector, so that a comparison checks the order of the tokens as
// well as which ones there are.
std::vector<std::string> tokensOf(const Orto::Tokenizer& tokenizer) {
    return std::vector<std::string>(tokenizer.begin(), tokenizer.end());
}

} // namespace

TEST(Tokenizer, SplitsAndJoinsAsTheTableSays) {
    const std::string dflt = " \t";
    // Tokens come out sorted by byte and without repeats: "  b  a b " gives a, b. Bytes compare
    // unsigned, so 0xC3 follows z (0x7A). With no separators the whole text is one token, blanks
    // included, while empty text gives none. The NUL row passes lengths, since a plain literal
    // would be cut at the NUL.
    const SplitCase cases[] = {
        {"blank and tab", "a b\tc", dflt, {"a", "b", "c"}, "a b c "},
        {"runs, ends and repeats", "  b  a b ", dflt, {"a", "b"}, "a b "},
        {"line feed is not a default separator", "a\nb", dflt, {"a\nb"}, "a\nb "},
        {"empty text", "", dflt, {}, ""},
        {"separators only", " \t \t", dflt, {}, ""},
        {"no separators", "abc", "", {"abc"}, "abc "},
        {"no separators keeps blanks", " a b ", "", {" a b "}, " a b  "},
        {"colon list", "x:y::z:", ":", {"x", "y", "z"}, "x y z "},
        {"colon list keeps blanks", "/a b:/c", ":", {"/a b", "/c"}, "/a b /c "},
        {"upper case first", "a B", dflt, {"B", "a"}, "B a "},
        {"prefix first", "abc ab a", dflt, {"a", "ab", "abc"}, "a ab abc "},
        {"bytes compare unsigned", "\xC3\xA9 z", dflt, {"z", "\xC3\xA9"}, "z \xC3\xA9 "},
        {"separator set order and repeats", "p\tq r", "\t \t", {"p", "q", "r"}, "p q r "},
        {"several separator bytes", "a,b;c d", ",;", {"a", "b", "c d"}, "a b c d "},
        {"NUL is an ordinary byte",
         std::string("a\0b c", 5),
         dflt,
         {std::string("a\0b", 3), "c"},
         std::string("a\0b c ", 6)},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Orto::Tokenizer tokenizer(c.text, c.separators);
        EXPECT_EQ(tokensOf(tokenizer), c.tokens);
        EXPECT_EQ(tokenizer.size(), c.tokens.size());
        EXPECT_EQ(tokenizer.empty(), c.tokens.empty());
        EXPECT_EQ(tokenizer.string(), c.joined);
        // The brackets show that streaming adds nothing of its own around the joined text and
        // keeps its trailing blank.
        std::ostringstream streamed;
        streamed << "[" << tokenizer << "]";
        EXPECT_EQ(streamed.str(), "[" + c.joined + "]");
    }
}

TEST(Tokenizer, DefaultsAreEmptyTextAndBlankSeparators) {
    EXPECT_TRUE(Orto::Tokenizer().empty());
    EXPECT_EQ(tokensOf(Orto::Tokenizer("b\ta c")), (std::vector<std::string>{"a", "b", "c"}));
}

// erase returns how many tokens it removed, 0 or 1, and leaves the object it was copied from as it
// was.
TEST(Tokenizer, CopiesAreDeepAndEraseWorksByValue) {
    const Orto::Tokenizer original("db cache net");
    Orto::Tokenizer copy = original;
    EXPECT_EQ(copy.erase("cache"), 1u);
    EXPECT_EQ(copy.erase("missing"), 0u);
    EXPECT_EQ(copy.string(), "db net ");
    EXPECT_EQ(original.string(), "cache db net ");

    Orto::Tokenizer assigned("other");
    assigned = copy;
    // Erasing after the assignment shows that assigned holds its own tokens: it still has db while
    // copy is down to net.
    copy.erase("db");
    EXPECT_EQ(assigned.string(), "db net ");
    EXPECT_EQ(copy.string(), "net ");
}

TEST(Tokenizer, AnswersAsTheEquivalentStdSet) {
    const Orto::Tokenizer tokens("net db cache");
    // Relies on the implicit conversion to std::set.
    const std::set<std::string> asSet = tokens;
    EXPECT_EQ(asSet, (std::set<std::string>{"cache", "db", "net"}));
    EXPECT_EQ(tokens.count("db"), 1u);
    EXPECT_EQ(tokens.count("d"), 0u);
    ASSERT_NE(tokens.find("net"), tokens.end());
    EXPECT_EQ(*tokens.find("net"), "net");
    EXPECT_EQ(tokens.find("zzz"), tokens.end());
    // Equality looks at the tokens alone; separators, order and repeats in the source text make no
    // difference.
    EXPECT_TRUE(tokens == Orto::Tokenizer("cache\tdb net db"));
    EXPECT_TRUE(tokens != Orto::Tokenizer("cache db"));
    EXPECT_EQ(Orto::Tokenizer().find("x"), Orto::Tokenizer().end());
}
