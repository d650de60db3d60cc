// What the fuzz targets share: a failed invariant aborts, and the loader's diagnostics are
// formatted and dropped so that every trace statement runs without flooding the log.
#pragma once

#include <Vorn/Trace.h>

#include "support/Regex.h"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

/// Aborts with the condition's text when an invariant does not hold, so libFuzzer keeps
/// the input as a crash.
#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? static_cast<void>(0) : FuzzSupport::fail(#condition, __FILE__, __LINE__))

namespace FuzzSupport {

/// What std::regex_match answers for `subject` on `pattern`: the reference for canLoad.
struct RegexAnswer {
    bool matched = false;
    bool threw = false; ///< the pattern does not compile
};

// libstdc++'s parser reads a back-reference's number and a repetition's counts into a long
// without a check, so ten digits or more can overflow it (undefined behaviour) before it
// refuses them. The loader refuses such numbers before they reach the engine
// (tests/PatternMatcherTest.cpp); the fuzzers ask the engine about no pattern holding one.
inline bool holdsLongNumber(const std::string& pattern) {
    std::size_t run = 0;
    for (const char c : pattern) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= 10)
            return true;
    }
    return false;
}

inline RegexAnswer regexAnswer(const std::string& pattern, const std::string& subject) {
    RegexAnswer answer;
    try {
        answer.matched = std::regex_match(subject, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
        answer.threw = true;
    }
    return answer;
}

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
    std::abort();
}

/// Swallows what is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

/// Turns on every "PluginLoader" trace level with a sink that formats each record and drops
/// it, and silences std::cerr (libFuzzer itself writes through C stdio).
inline void quietDiagnostics() {
    static NullBuffer nothing;
    std::cerr.rdbuf(&nothing);
    Vorn::setTraceLevel("PluginLoader", 9);
    Vorn::setTraceSink([](const Vorn::TraceRecord& record) {
        const std::string line = Vorn::formatTraceLine(record);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    });
}

} // namespace FuzzSupport
