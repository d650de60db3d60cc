// Contract assertions that stay on in every build type.
#pragma once

#include <cassert>

// <cassert> declares the C library's reporter only without NDEBUG; a release build still needs
// it, so it is declared here too (a matching redeclaration is harmless).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

// Reports like assert(), naming the given function text, whatever NDEBUG says.
#define PLUGIN_ASSERT(condition, function)                                                         \
    ((condition) ? static_cast<void>(0) : __assert_fail(#condition, __FILE__, __LINE__, function))
