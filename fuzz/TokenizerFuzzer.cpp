// Fuzzes Orto::Tokenizer: the tokens of any text are non-empty, free of separators, sorted
// byte-wise and unique, they are exactly the text's separator-delimited words, and joining
// then splitting gives the same set.
#include "FuzzSupport.h"

#include <tokenizer/Tokenizer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace {

bool byteLess(const std::string& a, const std::string& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    const int order = std::memcmp(a.data(), b.data(), common);
    return order < 0 || (order == 0 && a.size() < b.size());
}

// The words of `text`, found the slow way: every maximal run of non-separator bytes.
std::set<std::string> words(const std::string& text, const std::string& separators) {
    std::set<std::string> found;
    std::string word;
    for (const char c : text) {
        if (separators.find(c) == std::string::npos) {
            word += c;
        } else if (!word.empty()) {
            found.insert(word);
            word.clear();
        }
    }
    if (!word.empty())
        found.insert(word);
    return found;
}

void checkSplit(const std::string& text, const std::string& separators) {
    const Orto::Tokenizer tokens(text, separators);

    const std::string* previous = nullptr;
    std::size_t total = 0;
    for (const std::string& token : tokens) {
        FUZZ_CHECK(!token.empty());
        FUZZ_CHECK(token.find_first_of(separators) == std::string::npos);
        FUZZ_CHECK(!previous || byteLess(*previous, token));
        FUZZ_CHECK(text.find(token) != std::string::npos);
        previous = &token;
        total += token.size();
    }
    FUZZ_CHECK(total <= text.size());
    FUZZ_CHECK(static_cast<const std::set<std::string>&>(tokens) == words(text, separators));

    std::string joined;
    for (const std::string& token : tokens)
        joined += token + " ";
    FUZZ_CHECK(tokens.string() == joined);
    std::ostringstream streamed;
    streamed << tokens;
    FUZZ_CHECK(streamed.str() == joined);

    // Joined at a separator, the tokens split back into the same set.
    if (!separators.empty()) {
        std::string rejoined;
        for (const std::string& token : tokens)
            rejoined += token + separators[0];
        FUZZ_CHECK(Orto::Tokenizer(rejoined, separators) == tokens);
    }
    // The separators' order and repetitions do not matter.
    const std::string reversed(separators.rbegin(), separators.rend());
    FUZZ_CHECK(Orto::Tokenizer(text, reversed + separators) == tokens);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many of the next bytes are separators; the rest is the text.
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t count = size == 0 ? 0 : data[0] % 8;
    const std::size_t textStart = size == 0 ? 0 : (1 + count < size ? 1 + count : size);
    const std::string separators(bytes + (size == 0 ? 0 : 1), bytes + textStart);
    const std::string text(bytes + textStart, bytes + size);

    checkSplit(text, separators);

    // The default separators, blank and tab: the joined text splits back into the same set.
    const Orto::Tokenizer tokens(text);
    checkSplit(text, " \t");
    FUZZ_CHECK(Orto::Tokenizer(tokens.string()) == tokens);
    FUZZ_CHECK(Orto::Tokenizer(text, "\t \t") == tokens);
    return 0;
}
