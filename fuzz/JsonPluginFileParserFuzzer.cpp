// Fuzzes the plugin list file: the bytes become the list, parse() reads it, and a few
// admission questions follow in test mode and in normal mode.
#include "FuzzSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include "support/Regex.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The one list file of the run, removed when the process ends.
class ListFile {
public:
    ListFile() {
        const char* root = std::getenv("TMPDIR");
        std::string pattern = std::string(root && *root ? root : "/tmp") + "/pl-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = ::mkstemp(buffer.data());
        FUZZ_CHECK(fd >= 0);
        ::close(fd);
        path_ = buffer.data();
    }
    ~ListFile() { ::unlink(path_.c_str()); }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size) const {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        FUZZ_CHECK(file != nullptr);
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
        FUZZ_CHECK(std::fclose(file) == 0);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const ListFile* listFile = nullptr;

// The patterns come from the input, and std::regex backtracks exponentially on nested
// quantifiers (docs/robustness.md). Without "+" and "{" a pattern has none, since every "*"
// follows the "." that the translation puts before it; such short patterns are matched
// against short subjects.
const std::size_t MaxPatternLength = 64;
const std::size_t MaxSubjectLength = 6;

bool tame(const std::string& pattern) {
    return pattern.size() <= MaxPatternLength && pattern.find_first_of("+{") == std::string::npos;
}

// An invalid pattern legitimately throws; every other question must be answered.
void ask(Plugin::JsonPluginFileParser& parser, const std::string& dirName,
         const std::string& fileSubPath) {
    try {
        parser.canLoad(dirName, fileSubPath);
    } catch (const std::regex_error&) {
    }
    try {
        parser.canLoad(dirName + "/" + fileSubPath);
    } catch (const std::regex_error&) {
    }
}

// Below /usr/lib/NAME, with no slash in NAME, the sub path is the file name itself: the answer
// must be std::regex_match's on the entry's pattern, or the same compilation error.
void askAsRegex(Plugin::JsonPluginFileParser& parser, const std::string& name,
                const std::string& pattern, const std::string& fileSubPath) {
    if (FuzzSupport::holdsLongNumber(pattern)) {
        ask(parser, "/usr/lib/" + name, fileSubPath);
        return;
    }
    const FuzzSupport::RegexAnswer reference = FuzzSupport::regexAnswer(pattern, fileSubPath);
    const bool expected = reference.matched;
    const bool expectedThrew = reference.threw;
    bool answer = false;
    bool threw = false;
    try {
        answer = parser.canLoad("/usr/lib/" + name, fileSubPath);
    } catch (const std::regex_error& error) {
        // A back-reference has no match in bounded time, so the admission check refuses what
        // the plain engine would run.
        if (!expectedThrew && error.code() == std::regex_constants::error_complexity &&
            pattern.find('\\') != std::string::npos)
            return;
        threw = true;
    }
    FUZZ_CHECK(threw == expectedThrew);
    FUZZ_CHECK(answer == expected);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const ListFile file;
    listFile = &file;
    FuzzSupport::quietDiagnostics();
    ::setenv("V9_CURRENT_PACKAGE", "fuzz", 1);
    ::unsetenv("CPP_PLUGIN_LOADING_FROM_DEPS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    listFile->write(data, size);
    ::setenv("TEST_PLUGIN_JSON_FPATH", listFile->path().c_str(), 1);

    Plugin::JsonPluginFileParser parser("CppPlugin");
    const int result = parser.parse();
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(parser.parsed_ == (result == 0));
    if (!parser.parsed_) {
        FUZZ_CHECK(parser.canLoad("/usr/lib/anything", "lib.so"));
        return 0;
    }

    for (const auto& entry : parser.pluginMap_) {
        // Names and sub paths end at their first NUL; every pattern is anchored and grouped.
        FUZZ_CHECK(entry.first.find('\0') == std::string::npos);
        FUZZ_CHECK(entry.second.find('\0') == std::string::npos);
        FUZZ_CHECK(entry.second.size() >= 4);
        FUZZ_CHECK(entry.second.compare(0, 2, "^(") == 0);
        FUZZ_CHECK(entry.second.compare(entry.second.size() - 2, 2, ")$") == 0);
    }

    const std::string tail(reinterpret_cast<const char*>(data) +
                               (size > MaxSubjectLength ? size - MaxSubjectLength : 0),
                           reinterpret_cast<const char*>(data) + size);
    const std::string subjects[] = {"lib.so", tail};
    int asked = 0;
    for (const auto& entry : parser.pluginMap_) {
        if (!tame(entry.second))
            continue;
        if (++asked > 4)
            break;
        for (const std::string& subject : subjects) {
            // Test mode: the plugin part starts at "testPlugins"; without it, all is admitted.
            ::setenv("TEST_PLUGIN_JSON_FPATH", listFile->path().c_str(), 1);
            ask(parser, "/fuzz/" + entry.first, subject);
            FUZZ_CHECK(parser.canLoad("/fuzz/elsewhere", subject));
            // Normal mode: directories below /usr/lib/ are governed.
            ::unsetenv("TEST_PLUGIN_JSON_FPATH");
            if (entry.first.find('/') == std::string::npos)
                askAsRegex(parser, entry.first, entry.second, subject);
            else
                ask(parser, "/usr/lib/" + entry.first, subject);
            FUZZ_CHECK(parser.canLoad("/opt/" + entry.first, subject));
        }
    }
    return 0;
}
