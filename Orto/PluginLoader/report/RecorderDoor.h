// The loader's own way into a LoadRecorder for the events that every file brings, so that no
// observer's record is filled and copied for them (private to the library).
#pragma once

#include <string>

namespace Plugin {
class LoadRecorder;

namespace Impl {

/// Each call notes what the recorder's callback for the same event would note, copying only
/// the texts the report needs. For a LoadRecorder itself (no class derived from it), on the
/// thread where it is installed. Nothing leaves a call: memory exhaustion loses the note, as an
/// exception of a callback would. Times are seconds on the monotonic clock.
struct RecorderDoor {
    /// A library's open from `started` to `ended`: opened, or failed with the linker's
    /// `reason`; `prefetch`, `guard` and `guardFromCache` as a FileDecision has them.
    static void opened(LoadRecorder& recorder, const std::string& path, double started,
                       double ended, bool opened, const std::string& reason,
                       const std::string& prefetch, const char* guard, bool guardFromCache);
    /// An accepted registration of `name` under `key`, made while a file was being opened
    /// or not.
    static void registered(LoadRecorder& recorder, const std::string& key, const std::string& name,
                           bool fromFile);
    /// Plugin `name`'s init is about to run; `name` stays valid until initFinished.
    static void initStarted(LoadRecorder& recorder, const std::string& name);
    /// Its init, begun at `started`, returned at `ended`.
    static void initFinished(LoadRecorder& recorder, const std::string& name, double started,
                             double ended);
};

} // namespace Impl
} // namespace Plugin
