// How the loader's units reach the load observer of the running thread (private).
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>

#include <optional>
#include <string>

namespace Plugin {
namespace Impl {

/// The observer installed on this thread, or null.
extern thread_local LoadObserver* threadObserver_;
/// The library file a load on this thread is opening, or null.
extern thread_local const std::string* fileBeingOpened_;

/// Calls `report(observer)` when an observer is installed; whatever it throws is dropped,
/// so an observer can never change a load.
template <typename Report> void notify(Report&& report) {
    if (LoadObserver* observer = threadObserver_) {
        try {
            report(*observer);
        } catch (...) {
        }
    }
}

/// The thread's own record that an observer is told of, while alive: its texts keep their room
/// from one use to the next, so that telling of a file costs no allocation; a use from inside
/// an observer's callback gets a fresh record. The user sets every field the observer reads.
template <typename Record> class KeptRecord {
public:
    KeptRecord() : outer_(inUse()) {
        if (outer_)
            own_.emplace();
        inUse() = true;
    }
    ~KeptRecord() { inUse() = outer_; }
    KeptRecord(const KeptRecord&) = delete;
    KeptRecord& operator=(const KeptRecord&) = delete;
    Record& get() { return own_ ? *own_ : kept(); }

private:
    static Record& kept() {
        static thread_local Record record;
        return record;
    }
    static bool& inUse() {
        static thread_local bool used = false;
        return used;
    }
    bool outer_;
    std::optional<Record> own_;
};

/// Seconds on the monotonic clock.
double monotonicSeconds();

/// Marks `path` as the file being opened on this thread while alive.
class OpeningFile {
public:
    explicit OpeningFile(const std::string& path) : previous_(fileBeingOpened_) {
        fileBeingOpened_ = &path;
    }
    ~OpeningFile() { fileBeingOpened_ = previous_; }
    OpeningFile(const OpeningFile&) = delete;
    OpeningFile& operator=(const OpeningFile&) = delete;

private:
    const std::string* previous_;
};

} // namespace Impl
} // namespace Plugin
