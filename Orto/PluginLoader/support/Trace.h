// The loader's trace statement and its load-failure event (private to the library).
#pragma once

#include <Vorn/Log.h>
#include <Vorn/Trace.h>

namespace Plugin {
namespace Impl {

/// The "PluginLoader" trace handle, built on first use (thread-safe) and never destroyed.
Vorn::TraceHandle& traceHandle();

/// The SYS_PLUGIN_LOAD_FAILED event handle, a static object of the library.
Vorn::LogHandle& loadFailedEvent();

} // namespace Impl
} // namespace Plugin

// Traces `message` (a chain of << operands) at `level`, naming `function`. Nothing of the
// message is evaluated while the level is off.
#define PLUGIN_TRACE(level, function, message)                                                     \
    VORN_TRACE_STATEMENT(::Plugin::Impl::traceHandle(), level, function, message)
