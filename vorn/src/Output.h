// One-line output to standard error, shared by traces and events (private to libvorn).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Vorn {
namespace Impl {

/// Writes `line` (already escaped) and a line feed to standard error with one write(2), so
/// that lines from several threads do not interleave. Never throws; a failure drops the line.
void writeStderrLine(const std::string& line) noexcept;

/// The replaceable sink of one kind of record. A sink being replaced stays alive while a
/// call that fetched it runs. Never destroyed, so records written during exit still work.
template <typename Sink> class SinkSlot {
public:
    static SinkSlot& instance() {
        static SinkSlot* const slot = new SinkSlot;
        return *slot;
    }

    /// The sink now installed; null for standard error.
    std::shared_ptr<const Sink> current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sink_;
    }

    /// Installs `sink`; an empty function restores standard error.
    void replace(Sink sink) {
        std::shared_ptr<const Sink> replacement;
        if (sink)
            replacement = std::make_shared<const Sink>(std::move(sink));
        std::lock_guard<std::mutex> lock(mutex_);
        sink_.swap(replacement);
        // The previous sink is released after the lock, in case its destruction writes.
    }

private:
    SinkSlot() = default;
    std::mutex mutex_;
    std::shared_ptr<const Sink> sink_;
};

} // namespace Impl
} // namespace Vorn
