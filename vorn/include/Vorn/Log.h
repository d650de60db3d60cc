// The event log: handles with a format and a rate limit, one line per event, a replaceable sink.
#pragma once

#include <Vorn/Export.h>
#include <Vorn/String.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vorn {

/// Recommended action shown with events whose cause may need the vendor.
VORN_EXPORT extern const char* const CallSupportIfPersists;

class LogHandle;
namespace Impl {
/// How many occurrences `handle` remembers now for its rate limit (tests).
VORN_EXPORT std::size_t rememberedHashCount(const LogHandle& handle);
/// How many bytes of argument texts `handle` remembers now for its rate limit (tests).
VORN_EXPORT std::size_t rememberedTextBytes(const LogHandle& handle);
} // namespace Impl

/// The arguments of one event occurrence.
class VORN_EXPORT LogString {
public:
    /// `argCount` empty arguments; a negative count means none.
    explicit LogString(int argCount);

    /// Sets argument `index`; an index outside [0, argCount()) is ignored.
    void strIs(int index, const String& value);
    /// Argument `index`; an index outside [0, argCount()) gives the empty text.
    const String& str(int index) const;
    int argCount() const { return static_cast<int>(args_.size()); }

    void hashIs(std::uint32_t hash) { hash_ = hash; }
    std::uint32_t hash() const { return hash_; }

private:
    std::vector<String> args_;
    std::uint32_t hash_ = 0;
};

/// An event kind. An occurrence is dropped when one with the same rate-limited arguments (the
/// first rateLimitArgs()) was written in the last VORN_LOG_RATE_LIMIT_SECONDS seconds
/// (default 10, 0 turns it off). The arguments' hash only chooses where to look: two
/// occurrences whose texts differ are both written, whatever their hashes.
/// The variable is read at every okToLog: decimal digits, blanks around them allowed;
/// anything else (empty, a sign, a fraction) means the default. The window is measured on
/// the monotonic clock. Occurrences older than the window are forgotten, and at most
/// Impl::MaxRememberedHashes of them and Impl::MaxRememberedTextBytes of their texts are
/// kept (the oldest is forgotten first), so memory stays bounded. okToLog and log are safe to
/// call from several threads; the handle itself must outlive its callers.
class VORN_EXPORT LogHandle {
public:
    /// `arg1`, `arg2` and `flag` are accepted for compatibility and change nothing.
    /// Throws std::bad_alloc on memory exhaustion.
    LogHandle(const String& identifier, int severity, const String& format,
              const String& explanation, const String& recommendedAction, double arg1, double arg2,
              char flag);
    LogHandle(const LogHandle&) = delete;
    LogHandle& operator=(const LogHandle&) = delete;
    ~LogHandle();

    /// How many leading arguments take part in the rate-limit hash.
    int rateLimitArgs() const { return 2; }
    /// 32-bit FNV-1a hash of the identifier's bytes.
    std::uint32_t idHash() const { return idHash_; }
    /// True unless an occurrence with the same first rateLimitArgs() arguments as
    /// `logString` was let through within the window; records it if let through. `hash`,
    /// that of those arguments, only chooses where to look. Arguments longer in all than
    /// Impl::MaxRememberedTextBytes are let through and not recorded. Never throws; if the
    /// occurrence cannot be recorded, it is let through.
    bool okToLog(std::uint32_t hash, const LogString& logString);
    /// For a caller that has only a hash, which is then all there is to compare: true unless
    /// an occurrence with this hash was let through within the window (by either form);
    /// records it if let through. Never throws; if the hash cannot be recorded, the
    /// occurrence is let through.
    bool okToLog(std::uint32_t hash);
    /// Writes the event to the event sink, or as the line `event IDENTIFIER: TEXT` to
    /// standard error (escaped as Vorn::escapeControl does) when none is set. TEXT is the
    /// format with each `%s` replaced literally by the next argument (an argument is never
    /// read as a format); a `%s` without an argument left becomes empty; any other `%`
    /// followed by a byte is copied as those two bytes (so "%%s" stays "%%s"), and a `%`
    /// at the end is copied. Does not consult the rate limit. Never throws: a failure of the
    /// sink or of the write drops the event.
    void log(const LogString& logString);

    const String& identifier() const { return identifier_; }
    const String& format() const { return format_; }
    const String& explanation() const { return explanation_; }
    const String& recommendedAction() const { return recommendedAction_; }
    int severity() const { return severity_; }

private:
    String identifier_;
    int severity_;
    String format_;
    String explanation_;
    String recommendedAction_;
    std::uint32_t idHash_;
    struct RecentHashes;
    RecentHashes* recent_; ///< owned

    friend std::size_t Impl::rememberedHashCount(const LogHandle& handle);
    friend std::size_t Impl::rememberedTextBytes(const LogHandle& handle);
};

namespace Impl {
/// Hash of the first `count` arguments of a log string (clamped to [0, argCount()]):
/// 32-bit FNV-1a over, for each argument, its length as four little-endian bytes and then
/// its bytes, so ("ab", "c") and ("a", "bc") differ.
VORN_EXPORT std::uint32_t logArgsHash(const LogString& logString, int count);
} // namespace Impl

/// Raises an event with two arguments, each a string or a zero-terminated text.
template <typename A, typename B> void log(LogHandle& handle, const A& first, const B& second) {
    const int n = handle.rateLimitArgs();
    LogString logString(2);
    if (n > 0)
        logString.strIs(0, valueToString(first));
    if (n > 1)
        logString.strIs(1, valueToString(second));
    const std::uint32_t hash = Impl::logArgsHash(logString, n) ^ handle.idHash();
    if (!handle.okToLog(hash, logString))
        return;
    if (n < 1)
        logString.strIs(0, valueToString(first));
    if (n < 2)
        logString.strIs(1, valueToString(second));
    logString.hashIs(hash);
    handle.log(logString);
}

/// One written event.
struct EventRecord {
    std::string identifier;
    std::string text; ///< the filled format
    std::vector<std::string> args;
};

/// Receives events instead of standard error. An empty function restores standard error.
/// Only occurrences that pass the rate limit reach it, unescaped. It may be called from
/// several threads at once and may itself call setEventSink; an exception leaving it is
/// swallowed. Thread-safe.
using EventSink = std::function<void(const EventRecord&)>;
VORN_EXPORT void setEventSink(EventSink sink);

} // namespace Vorn
