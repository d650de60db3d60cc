// Helpers shared by the test suites: temporary directories, environment guards and
// recording sinks for traces and events.
#pragma once

#include <Vorn/Impl.h>
#include <Vorn/Log.h>
#include <Vorn/Trace.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

/// A fresh directory under the system's temporary root, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& nameHint = "pl");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    /// Path of `relative` inside the directory.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    /// Writes `content` to `relative` (parent directories created); returns the full path.
    std::string write(const std::string& relative, const std::string& content) const;
    /// Creates a subdirectory; returns its full path.
    std::string mkdir(const std::string& relative) const;

private:
    std::string path_;
};

/// Sets (or, with unset(), removes) an environment variable and restores it on destruction.
class EnvGuard {
public:
    EnvGuard(const std::string& name, const std::string& value);
    explicit EnvGuard(const std::string& name); ///< unsets
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    bool hadValue_;
    std::string oldValue_;
};

/// Records every trace record and event while alive; restores standard error afterwards.
/// Turns on the "PluginLoader" levels 0 to `traceLevel`.
class Recorder {
public:
    explicit Recorder(int traceLevel = 9);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<Vorn::TraceRecord> traces;
    std::vector<Vorn::EventRecord> events;

    /// Messages of the traces at `level` from `function` (any function when empty).
    std::vector<std::string> messages(int level, const std::string& function = "") const;
    /// Every trace message, any level.
    std::vector<std::string> allMessages() const;
    /// The two arguments of each event, as "first|second".
    std::vector<std::string> eventArgs() const;
    void clear();

private:
    std::mutex mutex_;
};

/// Full path of a fixture plugin built by tests/plugins (FIXTURE_PLUGIN_DIR).
std::string fixturePlugin(const std::string& fileName);

/// Copies a file (keeping it executable); returns `to`.
std::string copyFile(const std::string& from, const std::string& to);

/// Reads a whole file.
std::string readFile(const std::string& path);

/// Whether process `pid` is gone (or a zombie nobody reaped yet), waiting a few seconds for the
/// system to finish ending it.
bool processGone(pid_t pid);

/// The lines of `text`, without their newlines; a last line without one counts too.
std::vector<std::string> lines(const std::string& text);

/// The file's status change time as the loader computes it (a double of seconds), or NaN.
double ctimeOf(const std::string& path);
/// `seconds` in fixed-point notation with 12 digits after the point, as the traces print it.
std::string fixed12(double seconds);
/// The text that strtod reads back as exactly `value`.
std::string exactText(double value);

/// A small generator of the tests' own, so a seed means the same cases with any standard
/// library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    /// Uniform enough in [0, bound).
    std::uint32_t below(std::uint32_t bound) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>((state_ >> 16) % bound);
    }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

} // namespace TestSupport
