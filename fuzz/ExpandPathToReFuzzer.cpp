// Fuzzes the wildcard translation and the admission check built on it: the bytes are one
// file sub path of a list entry (and a name to ask about); canLoad must answer as
// std::regex_match does, and an instance of the wildcards must be admitted.
#include "FuzzSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include "support/Regex.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Bytes with a meaning in ECMAScript patterns; "." is left out since it matches itself.
const char* const RegexSyntax = "[](){}\\^$|+";

// Kept short: std::regex backtracks over the subject.
const std::size_t MaxPathLength = 64;
const std::size_t MaxStars = 3;

// Both forms of canLoad must answer as std::regex_match does on the stored pattern, or throw
// as its compilation does; the loader matches wildcard-shaped patterns without the engine.
bool admitted(Plugin::JsonPluginFileParser& parser, const std::string& subPath) {
    const FuzzSupport::RegexAnswer reference =
        FuzzSupport::regexAnswer(parser.pluginMap_.at("Fuzz"), subPath);
    const bool expected = reference.matched;
    const bool expectedThrew = reference.threw;
    bool twoArguments = false;
    bool oneArgument = false;
    bool twoThrew = false;
    bool oneThrew = false;
    try {
        twoArguments = parser.canLoad("/usr/lib/Fuzz", subPath);
    } catch (const std::regex_error&) {
        twoThrew = true;
    }
    try {
        oneArgument = parser.canLoad("/usr/lib/Fuzz/" + subPath);
    } catch (const std::regex_error&) {
        oneThrew = true;
    }
    FUZZ_CHECK(twoThrew == expectedThrew);
    FUZZ_CHECK(oneThrew == expectedThrew);
    FUZZ_CHECK(twoArguments == expected);
    FUZZ_CHECK(oneArgument == expected);
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::quietDiagnostics();
    ::unsetenv("TEST_PLUGIN_JSON_FPATH");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The path, then optionally a 0xff byte and a file sub path to ask about.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type split = input.find('\xff');
    const std::string path = input.substr(0, split);
    const std::string subject = split == std::string::npos ? path : input.substr(split + 1);
    if (path.size() > MaxPathLength || subject.size() > MaxPathLength)
        return 0;
    Plugin::JsonPluginFileParser parser("CppPlugin");
    const std::string re = parser.expandPathToRe(path);

    // Byte for byte: "*" becomes ".*", "?" becomes ".", everything else stays.
    std::string expected;
    std::size_t stars = 0;
    std::size_t marks = 0;
    for (const char c : path) {
        expected += c == '*' ? std::string(".*") : c == '?' ? std::string(".") : std::string(1, c);
        stars += c == '*';
        marks += c == '?';
    }
    FUZZ_CHECK(re == expected);
    FUZZ_CHECK(re.size() == path.size() + stars);

    // An entry as parse() stores it, to ask canLoad against.
    parser.parsed_ = true;
    parser.pluginMap_["Fuzz"] = "^(" + re + ")$";
    // Nested quantifiers such as ".*++" make std::regex backtrack for minutes even on an empty
    // subject, and many stars make a failed match combinatorial (docs/robustness.md): only
    // patterns free of both are matched.
    if (path.find_first_of(RegexSyntax) != std::string::npos ||
        path.find('\0') != std::string::npos || stars > MaxStars)
        return 0;
    admitted(parser, subject);

    // Without regular-expression syntax, a run of nothing for each "*" and one letter for
    // each "?" is an instance of the path.
    std::string instance;
    std::string shortened;
    for (const char c : path) {
        if (c == '?')
            instance += 'x';
        else if (c != '*')
            instance += c, shortened += c;
    }
    FUZZ_CHECK(admitted(parser, instance));
    // Without "*", each "?" stands for exactly one byte.
    if (stars == 0 && marks > 0)
        FUZZ_CHECK(!admitted(parser, shortened));
    // Another plugin directory is not named by the list and admits nothing but the empty path.
    FUZZ_CHECK(!parser.canLoad("/usr/lib/Other", instance) || instance.empty());
    return 0;
}
