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
    do {                                                                                           \
        Vorn::TraceHelperStorage traceScratch_;                                                    \
        Vorn::TraceHelper* traceHelper_ = Vorn::TraceHelper::createIfEnabled(                      \
            ::Plugin::Impl::traceHandle(), static_cast<Vorn::TraceFacility::FacilityLevel>(level), \
            &traceScratch_);                                                                       \
        if (traceHelper_) {                                                                        \
            Vorn::EnsureTraceHelperIsDestroyed traceGuard_(traceHelper_);                          \
            traceHelper_->stream() << message;                                                     \
            traceHelper_->trace(__FILE__, __LINE__, function);                                     \
        }                                                                                          \
    } while (0)
