// Tracing: the VORN_TRACE levels, setTraceLevel overrides, trace records and the trace sink.
#include "Output.h"

#include <Vorn/Impl.h>
#include <Vorn/Trace.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace Vorn {

namespace {

// Decides whether a trace level is on and turns a streamed message into a record for the sink or
// standard error. Building a handle parses VORN_TRACE on first use and keeps that facility's level
// in the handle. isEnabled compares against this level until setTraceLevel raises a shared flag;
// from then on it looks up the run-time levels under a mutex. For a level that is on,
// createIfEnabled builds a helper in the caller's storage, the caller streams into it, and trace
// hands the record over.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimBlanks(const std::string& text) {
    std::string::size_type begin = 0;
    std::string::size_type end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    // The bound against begin keeps an all-blank text from being read before its start; such a
    // text yields the empty string.
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool isFacilityName(const std::string& name) {
    if (name.empty())
        return false;
    for (const char c : name)
        if (isBlank(c) || c == '=' || c == ',')
            return false;
    return true;
}

/// Decimal digits only; saturates at INT_MAX.
bool parseLevel(const std::string& text, int& level) {
    if (text.empty())
        return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Once the value reaches INT_MAX it stops growing, so the long long cannot overflow, but
        // the scan goes on: a long run of digits saturates, while the same run followed by a
        // letter is still rejected.
        if (value < INT_MAX)
            value = value * 10 + (c - '0');
    }
    level = value < INT_MAX ? static_cast<int>(value) : INT_MAX;
    return true;
}

// Separate from the parsed levels so that traceEnvironmentRead can answer without triggering the
// read itself.
std::atomic<bool> environmentRead{false};

/// VORN_TRACE as read by the first handle; never destroyed, so that traces made while the
/// process exits still find it.
const Impl::TraceSpec& environmentSpec() {
    // The initialisation of a function-local static runs once even when several threads build
    // their first handles together; the others wait until parsing is done.
    static const Impl::TraceSpec* const spec = [] {
        const char* value = ::secure_getenv("VORN_TRACE");
        std::vector<std::string> malformed;
        auto* parsed = new Impl::TraceSpec(Impl::parseTraceSpec(value ? value : "", &malformed));
        for (const std::string& item : malformed)
            Impl::writeStderrLine(escapeControl(Impl::malformedTraceItemWarning(item)));
        environmentRead.store(true);
        return parsed;
    }();
    return *spec;
}

/// The setTraceLevel settings; never destroyed.
struct Overrides {
    std::mutex mutex;
    std::map<std::string, int> levels;
    // Set by "*"; consulted after levels, so a name found there wins.
    std::optional<int> allLevel;
    /// Lets isEnabled skip the lock while setTraceLevel has never been called.
    std::atomic<bool> any{false};
};

Overrides& overrides() {
    static Overrides* const instance = new Overrides;
    return *instance;
}

int effectiveLevel(const std::string& facility) {
    const Impl::TraceSpec& environment = environmentSpec();
    Overrides& set = overrides();
    if (set.any.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(set.mutex);
        const auto found = set.levels.find(facility);
        if (found != set.levels.end())
            return found->second;
        // A facility that no setting names falls through to its VORN_TRACE level, even while other
        // facilities are overridden.
        if (set.allLevel)
            return *set.allLevel;
    }
    return environment.levelOf(facility);
}

std::string baseName(const char* path) {
    if (!path)
        return std::string();
    const std::string text(path);
    const std::string::size_type slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

namespace Impl {

int TraceSpec::levelOf(const std::string& facility) const {
    const auto found = levels.find(facility);
    return found != levels.end() ? found->second : allLevel;
}

TraceSpec parseTraceSpec(const std::string& spec, std::vector<std::string>* malformed) {
    TraceSpec result;
    std::string::size_type start = 0;
    // A trailing comma leaves start equal to the size, where substr still yields an empty item
    // that is skipped; after the last item start is size + 1 and the loop ends.
    while (start <= spec.size()) {
        std::string::size_type comma = spec.find(',', start);
        if (comma == std::string::npos)
            comma = spec.size();
        const std::string item = trimBlanks(spec.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        const std::string::size_type equals = item.find('=');
        int level = 0;
        // The split is at the first '=', so "A=1=2" gives the level text "1=2" and is malformed,
        // as is "A =1", whose name ends in a blank.
        if (equals == std::string::npos || !isFacilityName(item.substr(0, equals)) ||
            !parseLevel(item.substr(equals + 1), level)) {
            if (malformed)
                malformed->push_back(item);
            continue;
        }
        const std::string facility = item.substr(0, equals);
        if (facility == "*") {
            // Dropping the earlier names lets the later "*" win, since levelOf looks at names
            // first: "A=1,*=5" ends with no entry for A and level 5 for it.
            result.levels.clear();
            result.allLevel = level;
        } else {
            result.levels[facility] = level;
        }
    }
    return result;
}

std::string malformedTraceItemWarning(const std::string& item) {
    return "vorn: VORN_TRACE: ignoring malformed item \"" + item + "\"";
}

bool traceEnvironmentRead() {
    return environmentRead.load();
}

void resetTraceLevels() {
    Overrides& set = overrides();
    std::lock_guard<std::mutex> lock(set.mutex);
    set.levels.clear();
    set.allLevel.reset();
    // With the flag down, handles use their stored VORN_TRACE level again; the variable is not
    // read a second time.
    set.any.store(false, std::memory_order_release);
}

} // namespace Impl

// The level lookup uses facility_, so that member must stay declared before environmentLevel_. The
// flag's address stays valid because the overrides are never destroyed.
TraceHandle::TraceHandle(const char* facility, bool /*flag*/)
    : facility_(facility ? facility : ""), environmentLevel_(environmentSpec().levelOf(facility_)),
      overridden_(&overrides().any) {}

bool TraceHandle::isEnabled(TraceFacility::FacilityLevel level) const {
    const int wanted = static_cast<int>(level);
    // Without this test a level of -1 would count as on for a facility turned off, which is stored
    // as -1.
    if (wanted < 0)
        return false;
    // VORN_TRACE is read once, so its level for this facility is known; only levels set at
    // run time need the lookup. Tests of a level sit on every path of a load.
    if (!overrides().any.load(std::memory_order_acquire))
        return wanted <= environmentLevel_;
    return wanted <= effectiveLevel(facility_);
}

TraceHelper* TraceHelper::createIfEnabled(const TraceHandle& handle,
                                          TraceFacility::FacilityLevel level, void* scratch) {
    try {
        if (!scratch || !handle.isEnabled(level))
            return nullptr;
        // The helper keeps a reference to the handle, which must outlive it, and it lives in the
        // caller's storage, so its destructor is called explicitly rather than through delete.
        return new (scratch) TraceHelper(handle, level);
    } catch (...) {
        return nullptr;
    }
}

void TraceHelper::trace(const char* file, int line, const char* function) {
    try {
        TraceRecord record;
        record.facility = handle_.facility();
        record.level = static_cast<int>(level_);
        record.file = baseName(file);
        record.line = line;
        record.function = function ? function : "";
        record.message = stream_.str();
        // One line feed goes, so "a\n\n" keeps its second-to-last one, which standard error shows
        // escaped.
        if (!record.message.empty() && record.message.back() == '\n')
            record.message.pop_back();
        // Holding a shared pointer, with the slot's mutex already released, lets the sink replace
        // itself while it runs.
        const std::shared_ptr<const TraceSink> sink =
            Impl::SinkSlot<TraceSink>::instance().current();
        if (sink)
            (*sink)(record);
        else
            Impl::writeStderrLine(formatTraceLine(record));
    } catch (...) {
        // Tracing never throws into the traced code; the record is lost.
    }
}

void setTraceSink(TraceSink sink) {
    Impl::SinkSlot<TraceSink>::instance().replace(std::move(sink));
}

void setTraceLevel(const std::string& facility, int level) {
    const int stored = level < 0 ? -1 : level;
    Overrides& set = overrides();
    std::lock_guard<std::mutex> lock(set.mutex);
    if (facility == "*") {
        // Names set earlier would otherwise still win over "*" in effectiveLevel.
        set.levels.clear();
        set.allLevel = stored;
    } else {
        set.levels[facility] = stored;
    }
    set.any.store(true, std::memory_order_release);
}

std::string formatTraceLine(const TraceRecord& record) {
    // Escaping covers the joined text, so a line feed in the facility or function name cannot
    // split the record either.
    return escapeControl(record.facility + "/" + std::to_string(record.level) + " " + record.file +
                         ":" + std::to_string(record.line) + " " + record.function + ": " +
                         record.message);
}

} // namespace Vorn
