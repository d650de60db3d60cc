// How the loader's units reach the load observer of the running thread (private).
#pragma once

#include "system/System.h"
#include <Orto/PluginLoader/LoadObserver.h>

#include <optional>
#include <string>
#include <vector>

namespace Plugin {
class LoadRecorder;

namespace Impl {
class SorterLoader;
struct ElfPluginRecord;

/// What the loader keeps for each thread, together, so that a path through a load reaches the
/// thread's storage once (each reach of a shared library's thread storage is a call).
struct ThreadState {
    /// The observer installed on this thread, or null.
    LoadObserver* observer = nullptr;
    /// The observer when it is a LoadRecorder itself (no class derived from it), which the
    /// loader tells of opens, registrations and inits directly; null otherwise.
    LoadRecorder* recorder = nullptr;
    /// The library file a load on this thread is opening, or null.
    const std::string* fileBeingOpened = nullptr;
    /// The registration whose observer is being told of it on this thread: its loader, key and
    /// name. The loader's lock is held meanwhile, so a load or registration of the same key
    /// from the observer is refused instead of waiting on itself.
    const SorterLoader* registeringLoader = nullptr;
    const std::string* registeringKey = nullptr;
    const std::string* registeringName = nullptr;
    /// The registrations made on this thread while a lazy load opens a file, of any key; null
    /// otherwise.
    std::vector<ElfPluginRecord>* lazyArrivals = nullptr;
};

/// The calling thread's state.
ThreadState& threadState();

/// Calls `report(observer)` when an observer is installed; whatever it throws is dropped,
/// so an observer can never change a load.
template <typename Report> void notify(const ThreadState& thread, Report&& report) {
    if (LoadObserver* observer = thread.observer) {
        try {
            report(*observer);
        } catch (...) {
        }
    }
}
template <typename Report> void notify(Report&& report) {
    notify(threadState(), report);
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
inline double monotonicSeconds() {
    return System::monotonicSeconds();
}

/// Marks `path` as the file being opened on `thread`, the calling thread, while alive.
class OpeningFile {
public:
    OpeningFile(ThreadState& thread, const std::string& path)
        : thread_(thread), previous_(thread.fileBeingOpened) {
        thread.fileBeingOpened = &path;
    }
    ~OpeningFile() { thread_.fileBeingOpened = previous_; }
    OpeningFile(const OpeningFile&) = delete;
    OpeningFile& operator=(const OpeningFile&) = delete;

private:
    ThreadState& thread_;
    const std::string* previous_;
};

} // namespace Impl
} // namespace Plugin
