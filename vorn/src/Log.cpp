// The event log: argument hashing, the rate limit, format filling and the event sink.
#include "Output.h"

#include <Vorn/Impl.h>
#include <Vorn/Log.h>
#include <Vorn/Trace.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Vorn {

// Decides whether an event may be logged again so soon, and turns events into text for the
// installed sink or standard error. okToLog joins the limited arguments into one key and asks the
// handle's own RecentHashes, which records an occurrence it lets through and refuses an equal one
// until the window has passed. log does not consult that limiter, so a caller that wants the limit
// asks okToLog first. The clock and the sink are shared by the whole process and guarded by their
// own locks.
const char* const CallSupportIfPersists = "Call support if the problem persists.";

namespace {

constexpr std::uint32_t FnvOffsetBasis = 2166136261u;
constexpr std::uint32_t FnvPrime = 16777619u;

// Takes the hash so far, so calls can be chained over several pieces. The cast stops bytes from
// 0x80 up being sign-extended where char is signed, which would flip the upper 24 bits too.
std::uint32_t fnv1a(std::uint32_t hash, const std::string& bytes) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FnvPrime;
    }
    return hash;
}

// Mixes in the low 32 bits of the length, lowest byte first, whatever the machine's byte order:
// 258 goes in as 2, 1, 0, 0.
std::uint32_t fnv1aLength(std::uint32_t hash, std::size_t length) {
    const auto value = static_cast<std::uint32_t>(length);
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (value >> shift) & 0xffu;
        hash *= FnvPrime;
    }
    return hash;
}

constexpr long long MaxWindowSeconds = 1000000000LL;

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<const Impl::LogClock> clock;
};

ClockSlot& clockSlot() {
    static ClockSlot* const instance = new ClockSlot;
    return *instance;
}

std::chrono::steady_clock::time_point now() {
    std::shared_ptr<const Impl::LogClock> clock;
    {
        // The clock is copied under the lock but called after it, so a clock may itself call
        // setLogClock and stays alive until its call returns.
        ClockSlot& slot = clockSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        clock = slot.clock;
    }
    return clock ? (*clock)() : std::chrono::steady_clock::now();
}

// Works in one pass, so a %s inside an argument is not filled again. "%s of %s" with the single
// argument "3" gives "3 of "; surplus arguments are dropped.
std::string fillFormat(const std::string& format, const std::vector<std::string>& args) {
    std::string text;
    std::size_t next = 0;
    for (std::string::size_type i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            text += format[i];
        } else if (format[i + 1] == 's') {
            if (next < args.size())
                text += args[next++];
            ++i;
        } else {
            // Both characters are consumed together, so "%%s" stays "%%s" and takes no argument.
            text += format[i];
            text += format[i + 1];
            ++i;
        }
    }
    return text;
}

} // namespace

LogString::LogString(int argCount) : args_(argCount > 0 ? static_cast<std::size_t>(argCount) : 0) {}

void LogString::strIs(int index, const String& value) {
    if (index >= 0 && index < argCount())
        args_[static_cast<std::size_t>(index)] = value;
}

const String& LogString::str(int index) const {
    // The result is a reference, so an index out of range needs an object that outlives the call.
    static const String* const empty = new String;
    if (index >= 0 && index < argCount())
        return args_[static_cast<std::size_t>(index)];
    return *empty;
}

namespace {

/// The rate-limited texts of one occurrence as one string: each argument's length, a colon
/// and its bytes, so that ("ab", "c") and ("a", "bc") differ.
std::string rateLimitedTexts(const LogString& logString, int count) {
    std::string texts;
    // A negative count selects nothing. With count 2, ("ab", "c") gives "2:ab1:c" and ("a", "bc")
    // gives "1:a2:bc".
    const int end = count < logString.argCount() ? count : logString.argCount();
    for (int i = 0; i < end; ++i) {
        const std::string& arg = logString.str(i).str();
        texts += std::to_string(arg.size());
        texts += ':';
        texts += arg;
    }
    return texts;
}

} // namespace

/// Occurrences let through within the window, oldest first, and the same found by hash.
struct LogHandle::RecentHashes {
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::uint32_t hash;
        bool hashOnly; ///< recorded by okToLog(hash): its texts are unknown
        std::string texts;
    };

    std::mutex mutex;
    // A deque keeps its elements in place when either end changes, so `byHash` may point at
    // them.
    std::deque<Entry> order;
    std::unordered_multimap<std::uint32_t, const Entry*> byHash;
    // Sum of the sizes of all `texts` in `order`, length prefixes included.
    std::size_t textBytes = 0;

    /// Whether this occurrence is let through; records it if so. `texts` null: only the hash
    /// is known, and it alone decides. Throws std::bad_alloc, recording nothing.
    bool letThrough(std::uint32_t hash, const std::string* texts) {
        const std::chrono::seconds window = Impl::rateLimitWindow();
        // Read before the lock is taken, so a replaced clock never runs while `mutex` is held.
        const std::chrono::steady_clock::time_point at = now();
        std::lock_guard<std::mutex> lock(mutex);
        if (window.count() == 0) {
            clear();
            return true;
        }
        // With a window of 60 seconds, an entry made at second 100 still suppresses at 159 and is
        // gone at 160. Refused occurrences are not recorded, so steady repeats do not prolong the
        // window.
        while (!order.empty() && at - order.front().at >= window)
            forgetOldest();
        // When the texts are known they must match as well, so a hash collision suppresses
        // nothing.
        const auto bucket = byHash.equal_range(hash);
        for (auto it = bucket.first; it != bucket.second; ++it)
            if (!texts || (!it->second->hashOnly && it->second->texts == *texts))
                return false;
        const std::size_t size = texts ? texts->size() : 0;
        // Such texts would not fit even after evicting everything else; returning here keeps the
        // older entries.
        if (size > Impl::MaxRememberedTextBytes)
            return true;
        // This may forget entries still inside the window, whose events can then be let through
        // again early.
        while (!order.empty() && (order.size() >= Impl::MaxRememberedHashes ||
                                  textBytes + size > Impl::MaxRememberedTextBytes))
            forgetOldest();
        order.push_back(Entry{at, hash, texts == nullptr, texts ? *texts : std::string()});
        try {
            byHash.emplace(hash, &order.back());
        } catch (...) {
            // Keeps `order` and `byHash` in step; textBytes is raised only later and needs no
            // undoing.
            order.pop_back();
            throw;
        }
        textBytes += size;
        return true;
    }

    // Needs a non-empty `order`. The index entry, found by address because hashes may repeat, and
    // the byte count are settled before pop_front destroys the entry.
    void forgetOldest() {
        const Entry& oldest = order.front();
        const auto bucket = byHash.equal_range(oldest.hash);
        for (auto it = bucket.first; it != bucket.second; ++it)
            if (it->second == &oldest) {
                byHash.erase(it);
                break;
            }
        textBytes -= oldest.texts.size();
        order.pop_front();
    }

    void clear() {
        byHash.clear();
        order.clear();
        textBytes = 0;
    }
};

LogHandle::LogHandle(const String& identifier, int severity, const String& format,
                     const String& explanation, const String& recommendedAction, double /*arg1*/,
                     double /*arg2*/, char /*flag*/)
    : identifier_(identifier), severity_(severity), format_(format), explanation_(explanation),
      recommendedAction_(recommendedAction), idHash_(fnv1a(FnvOffsetBasis, identifier.str())),
      recent_(new RecentHashes) {}

LogHandle::~LogHandle() {
    delete recent_;
}

// False means suppress. The caller's hash selects the entries to compare, so equal arguments must
// come with equal hashes or a repeat goes unnoticed.
bool LogHandle::okToLog(std::uint32_t hash, const LogString& logString) {
    try {
        const std::string texts = rateLimitedTexts(logString, rateLimitArgs());
        return recent_->letThrough(hash, &texts);
    } catch (...) {
        // Better an event too many than a lost one when the limiter cannot keep count.
        return true;
    }
}

// With no texts to compare, a remembered entry with this hash suppresses even if it was recorded
// with texts.
bool LogHandle::okToLog(std::uint32_t hash) {
    try {
        return recent_->letThrough(hash, nullptr);
    } catch (...) {
        return true;
    }
}

void LogHandle::log(const LogString& logString) {
    try {
        EventRecord record;
        record.identifier = identifier_.str();
        for (int i = 0; i < logString.argCount(); ++i)
            record.args.push_back(logString.str(i).str());
        record.text = fillFormat(format_.str(), record.args);
        // The shared pointer keeps the sink alive if setEventSink replaces it meanwhile. The sink
        // gets the text unescaped.
        const std::shared_ptr<const EventSink> sink =
            Impl::SinkSlot<EventSink>::instance().current();
        if (sink)
            (*sink)(record);
        else
            Impl::writeStderrLine(escapeControl("event " + record.identifier + ": " + record.text));
    } catch (...) {
        // The event log never throws into its caller; the event is lost.
    }
}

void setEventSink(EventSink sink) {
    Impl::SinkSlot<EventSink>::instance().replace(std::move(sink));
}

namespace Impl {

// Covers the arguments only, not the identifier; each length goes in before its bytes to mark
// where an argument ends.
std::uint32_t logArgsHash(const LogString& logString, int count) {
    std::uint32_t hash = FnvOffsetBasis;
    const int end = count < logString.argCount() ? count : logString.argCount();
    for (int i = 0; i < end; ++i) {
        const std::string& arg = logString.str(i).str();
        hash = fnv1a(fnv1aLength(hash, arg.size()), arg);
    }
    return hash;
}

// Entries past the window still count until letThrough next removes them.
std::size_t rememberedHashCount(const LogHandle& handle) {
    std::lock_guard<std::mutex> lock(handle.recent_->mutex);
    return handle.recent_->order.size();
}

std::size_t rememberedTextBytes(const LogHandle& handle) {
    std::lock_guard<std::mutex> lock(handle.recent_->mutex);
    return handle.recent_->textBytes;
}

std::chrono::seconds rateLimitWindow() {
    const char* value = ::secure_getenv("VORN_LOG_RATE_LIMIT_SECONDS");
    if (!value)
        return DefaultRateLimitWindow;
    const char* begin = value;
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    const char* end = begin;
    long long seconds = 0;
    // At the limit further digits are read but not added, so the value stays below 10^10 and
    // cannot overflow.
    for (; *end >= '0' && *end <= '9'; ++end)
        if (seconds < MaxWindowSeconds)
            seconds = seconds * 10 + (*end - '0');
    if (end == begin)
        return DefaultRateLimitWindow;
    // "30 " means 30 seconds, but "30s" gives the default.
    for (const char* rest = end; *rest; ++rest)
        if (*rest != ' ' && *rest != '\t')
            return DefaultRateLimitWindow;
    return std::chrono::seconds(seconds < MaxWindowSeconds ? seconds : MaxWindowSeconds);
}

void setLogClock(LogClock clock) {
    // Declared before the lock, so the old clock is destroyed after the mutex is released. Left
    // null, it brings back steady_clock.
    std::shared_ptr<const LogClock> replacement;
    if (clock)
        replacement = std::make_shared<const LogClock>(std::move(clock));
    ClockSlot& slot = clockSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.clock.swap(replacement);
}

} // namespace Impl

} // namespace Vorn
