// Contract assertions that stay on in every build type, reported by the library itself.
#pragma once

namespace Plugin {
namespace Impl {

/// Writes "PROGRAM: FILE:LINE: FUNCTION: Assertion `CONDITION' failed." to standard error, as
/// the C library's assert does, and aborts.
[[noreturn]] void assertionFailed(const char* condition, const char* file, unsigned int line,
                                  const char* function) noexcept;

} // namespace Impl
} // namespace Plugin

// Reports like assert(), naming the given function text, whatever NDEBUG says.
#define PLUGIN_ASSERT(condition, function)                                                         \
    ((condition) ? static_cast<void>(0)                                                            \
                 : ::Plugin::Impl::assertionFailed(#condition, __FILE__, __LINE__, function))
