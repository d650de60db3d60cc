// The contract assertions' reporter.
#include "support/Assert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void Plugin::Impl::assertionFailed(const char* condition, const char* file, unsigned int line,
                                   const char* function) noexcept {
    // program_invocation_short_name is the name the C library's assert prints.
    const char* program = program_invocation_short_name;
    std::fprintf(stderr, "%s%s%s:%u: %s: Assertion `%s' failed.\n", program, *program ? ": " : "",
                 file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}
