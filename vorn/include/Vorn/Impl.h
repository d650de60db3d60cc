// Seams of libvorn for tests and tools: the VORN_TRACE parser, the rate-limit settings and clock.
#pragma once

#include <Vorn/Export.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Vorn {
namespace Impl {

/// The levels that one VORN_TRACE value turns on (grammar: see Vorn::TraceHandle).
struct VORN_EXPORT TraceSpec {
    /// Highest level on, per facility named after the last `*` item.
    std::map<std::string, int> levels;
    /// Highest level on for every facility not in `levels`; -1 when none.
    int allLevel = -1;

    /// Highest level on for `facility`; -1 when every level of it is off.
    int levelOf(const std::string& facility) const;
};

/// Parses a VORN_TRACE value. Each malformed item, blanks around it removed, is appended to
/// `malformed` when that is not null. Levels too large for an int are taken as INT_MAX.
/// Throws only std::bad_alloc.
VORN_EXPORT TraceSpec parseTraceSpec(const std::string& spec, std::vector<std::string>* malformed);

/// The warning line, without line feed, that reading VORN_TRACE writes for a malformed item:
/// `vorn: VORN_TRACE: ignoring malformed item "ITEM"`.
VORN_EXPORT std::string malformedTraceItemWarning(const std::string& item);

/// True once VORN_TRACE has been read in this process (by the first Vorn::TraceHandle).
VORN_EXPORT bool traceEnvironmentRead();

/// Forgets every Vorn::setTraceLevel call, so that VORN_TRACE alone decides again.
VORN_EXPORT void resetTraceLevels();

/// The rate-limit window that VORN_LOG_RATE_LIMIT_SECONDS gives now (0: no limit).
/// Values above one billion seconds are taken as one billion.
VORN_EXPORT std::chrono::seconds rateLimitWindow();

/// The window used when VORN_LOG_RATE_LIMIT_SECONDS is unset or not a number.
constexpr std::chrono::seconds DefaultRateLimitWindow{10};

/// At most this many occurrences are remembered per event handle; beyond it the oldest goes.
constexpr std::size_t MaxRememberedHashes = 4096;

/// At most this many bytes of argument texts are remembered per event handle; beyond it the
/// oldest occurrences go.
constexpr std::size_t MaxRememberedTextBytes = 1 << 20;

/// The clock of the rate limit; std::chrono::steady_clock::now unless replaced.
using LogClock = std::function<std::chrono::steady_clock::time_point()>;

/// Replaces the rate limit's clock (tests); an empty function restores the steady clock.
/// Thread-safe; the clock may be called from several threads at once.
VORN_EXPORT void setLogClock(LogClock clock);

} // namespace Impl
} // namespace Vorn
