// Tracing: per-facility levels from VORN_TRACE, one line per record, a replaceable sink.
#pragma once

#include <Vorn/ErrorLine.h>
#include <Vorn/Export.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace Vorn {

class TraceFacility {
public:
    enum FacilityLevel {
        Level0 = 0,
        Level1,
        Level2,
        Level3,
        Level4,
        Level5,
        Level6,
        Level7,
        Level8,
        Level9
    };
};

/// A named trace facility. Its levels come from VORN_TRACE, which is read once, when the
/// first handle of the process is built (thread-safe), or from setTraceLevel.
///
/// VORN_TRACE is a comma-separated list of `FACILITY=LEVEL` items. Blanks (space, tab and
/// the other isspace characters) before and after an item are ignored; inside an item none
/// are allowed, so "PluginLoader = 3" is malformed. FACILITY is one or more bytes other than
/// blanks, '=' and ','; it is compared case-sensitively. LEVEL is one or more decimal digits
/// (no sign) and turns on levels 0 to LEVEL. The FACILITY `*` names every facility. Items are
/// applied from left to right, so where they disagree the later one wins: with
/// "PluginLoader=1,*=5" PluginLoader has 5, with "*=5,PluginLoader=1" it has 1. Empty items
/// (",," or a trailing comma) are skipped silently; any other item that does not match is
/// ignored, and one line `vorn: VORN_TRACE: ignoring malformed item "ITEM"` is written to
/// standard error for it. Unset or empty: every level of every facility is off.
class VORN_EXPORT TraceHandle {
public:
    /// Reads VORN_TRACE if no handle of this process has done so yet (thread-safe).
    /// `facility` null means the empty name. `flag` is accepted for compatibility and
    /// changes nothing.
    TraceHandle(const char* facility, bool flag);
    TraceHandle(const TraceHandle&) = delete;
    TraceHandle& operator=(const TraceHandle&) = delete;

    /// True when `level` of this facility is on now (setTraceLevel first, else VORN_TRACE).
    /// Thread-safe.
    bool isEnabled(TraceFacility::FacilityLevel level) const;
    /// False only when `level` is surely off: the test a trace statement makes inline, before
    /// it asks createIfEnabled, so that a statement whose level is off costs a few loads.
    bool mayBeEnabled(TraceFacility::FacilityLevel level) const {
        return static_cast<int>(level) <= environmentLevel_ ||
               overridden_->load(std::memory_order_acquire);
    }
    const std::string& facility() const { return facility_; }

private:
    std::string facility_;
    int environmentLevel_;                ///< this facility's level in VORN_TRACE
    const std::atomic<bool>* overridden_; ///< whether setTraceLevel has set any level
};

/// Collects one record's message. Accepts what an ostream accepts; a null zero-terminated
/// text (such as the what() of a careless exception) streams as the empty text.
class VORN_EXPORT TraceStream {
public:
    template <typename T> TraceStream& operator<<(const T& value) {
        if constexpr (std::is_convertible_v<const T&, const char*>) {
            const char* const text = value;
            out_ << (text ? text : "");
        } else {
            out_ << value;
        }
        return *this;
    }
    TraceStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
        manip(out_);
        return *this;
    }
    TraceStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
        manip(out_);
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

/// One trace record under construction. Built in caller-provided storage by
/// createIfEnabled and disposed of by EnsureTraceHelperIsDestroyed.
class VORN_EXPORT TraceHelper {
public:
    /// Builds a helper in `scratch` (a TraceHelperStorage) when `level` is on for `handle`,
    /// else returns null and touches nothing. Also returns null, the record being dropped,
    /// when `scratch` is null or the helper cannot be built (memory exhaustion); never throws.
    static TraceHelper* createIfEnabled(const TraceHandle& handle,
                                        TraceFacility::FacilityLevel level, void* scratch);

    TraceStream& stream() { return stream_; }
    /// Emits the record to the trace sink, or as one line to standard error when none is
    /// set: `file` is reduced to its base name (text after the last '/'), one trailing line
    /// feed of the message is dropped. Null `file` or `function` mean the empty text.
    /// Never throws: a failure of the sink or of the write drops the record.
    void trace(const char* file, int line, const char* function);

    ~TraceHelper() = default;

private:
    TraceHelper(const TraceHandle& handle, TraceFacility::FacilityLevel level)
        : handle_(handle), level_(level) {}

    const TraceHandle& handle_;
    TraceFacility::FacilityLevel level_;
    TraceStream stream_;
};

/// Caller-frame storage for one TraceHelper.
struct TraceHelperStorage {
    alignas(TraceHelper) unsigned char bytes[sizeof(TraceHelper)];
};
static_assert(sizeof(TraceHelperStorage) >= sizeof(TraceHelper),
              "TraceHelperStorage must hold a TraceHelper");
static_assert(alignof(TraceHelperStorage) >= alignof(TraceHelper),
              "TraceHelperStorage must be aligned for a TraceHelper");

/// Destroys a helper made by createIfEnabled (null is allowed) on every way out of a scope.
class EnsureTraceHelperIsDestroyed {
public:
    explicit EnsureTraceHelperIsDestroyed(TraceHelper* helper) : helper_(helper) {}
    ~EnsureTraceHelperIsDestroyed() {
        if (helper_)
            helper_->~TraceHelper();
    }
    EnsureTraceHelperIsDestroyed(const EnsureTraceHelperIsDestroyed&) = delete;
    EnsureTraceHelperIsDestroyed& operator=(const EnsureTraceHelperIsDestroyed&) = delete;

private:
    TraceHelper* helper_;
};

/// One emitted trace record.
struct TraceRecord {
    std::string facility;
    int level;
    std::string file; ///< base name
    int line;
    std::string function;
    std::string message; ///< as streamed, one trailing line feed removed
};

/// Receives records instead of standard error. An empty function restores standard error.
/// The sink gets the unescaped message. It may be called from several threads at once and
/// may itself call setTraceSink; an exception leaving it is swallowed. Thread-safe.
using TraceSink = std::function<void(const TraceRecord&)>;
VORN_EXPORT void setTraceSink(TraceSink sink);

/// Turns on levels 0 to `level` of `facility` ("*" for all); a negative level turns every
/// level of it off. Takes precedence over VORN_TRACE: a facility set here (by name or by
/// "*") ignores VORN_TRACE. Among these calls the later wins, so "*" replaces every earlier
/// per-facility setting and a later per-facility setting wins over "*".
/// Vorn::Impl::resetTraceLevels (Impl.h) forgets them all. Thread-safe.
VORN_EXPORT void setTraceLevel(const std::string& facility, int level);

/// The line written to standard error for a record, without its line feed:
/// `FACILITY/LEVEL FILE:LINE FUNCTION: MESSAGE`, escaped with escapeControl.
VORN_EXPORT std::string formatTraceLine(const TraceRecord& record);

} // namespace Vorn

// One trace statement on `handle`: `message` (a chain of << operands) is evaluated only while
// `level` is on; the record names this file, line and `function`.
#define VORN_TRACE_STATEMENT(handle, level, function, message)                                     \
    do {                                                                                           \
        const Vorn::TraceHandle& traceHandle_ = (handle);                                          \
        const auto traceLevel_ = static_cast<Vorn::TraceFacility::FacilityLevel>(level);           \
        if (!traceHandle_.mayBeEnabled(traceLevel_))                                               \
            break;                                                                                 \
        Vorn::TraceHelperStorage traceScratch_;                                                    \
        Vorn::TraceHelper* traceHelper_ =                                                          \
            Vorn::TraceHelper::createIfEnabled(traceHandle_, traceLevel_, &traceScratch_);         \
        if (traceHelper_) {                                                                        \
            Vorn::EnsureTraceHelperIsDestroyed traceGuard_(traceHelper_);                          \
            traceHelper_->stream() << message;                                                     \
            traceHelper_->trace(__FILE__, __LINE__, function);                                     \
        }                                                                                          \
    } while (0)
