// Contract assertions that stay on in every build type.
#pragma once

#include <cassert>

// Reports like assert(), naming the given function text, whatever NDEBUG says.
#define PLUGIN_ASSERT(condition, function)                                                         \
    ((condition) ? static_cast<void>(0) : __assert_fail(#condition, __FILE__, __LINE__, function))
