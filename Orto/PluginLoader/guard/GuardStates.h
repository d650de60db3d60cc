// The states of a file in a guarded load and of a scan process, and the transitions between
// them: plain functions of a state, so that each can be tried alone (private to the library).
#pragma once

#include "guard/GuardCache.h"

#include <string>

namespace Plugin {
namespace Impl {

/// Where one file of a guarded load stands.
enum class FileState {
    Unread,     ///< its status has not been read, nor the cache asked
    Unscreened, ///< the cache does not vouch for it; its headers have not been read
    Waiting,    ///< to be opened by a scan process
    Held,       ///< proven, and opened again in the scan process just before the next file sent
    Requested,  ///< sent to the scan process, not answered yet
    Settling,   ///< answered; the scan process must outlive the answer's window
    Accused,    ///< being opened when a scan process ended: the blame holds once a fresh one
                ///< has reproduced the files before it and outlived them
    Proven,     ///< opened, and the scan process lived on: the host may open it
    Refused,    ///< the dynamic linker refuses it cleanly; the host's own open reports that
    Blamed,     ///< must not be opened
};

/// Where one scan process stands.
enum class ScannerState {
    Starting,    ///< started; it has not echoed the load's token yet
    Reproducing, ///< reopening the files answered before a crash; it must outlive them by a
                 ///< wait before it is sent more
    Answering,   ///< opening the files as they are sent
    Ending,      ///< told that nothing more comes: it ends once its answers' windows passed
    Dead,        ///< ended, as asked or not (its death says how)
};

/// What the guard knows of one file of the load.
struct GuardFile {
    FileState state = FileState::Unread;
    /// The verdict came from the cache.
    bool fromCache = false;
    /// Its status was read: `key` names the version of the file the verdict is about.
    bool haveKey = false;
    /// A timeout or SIGKILL, which say nothing certain, was already seen while it was opened.
    bool retried = false;
    GuardKey key;
    /// A blame's reason, or the dynamic linker's text of a refusal.
    std::string reason;
};

/// A verdict: the host may take it, whatever the scan does next.
inline bool settled(FileState state) {
    return state == FileState::Held || state == FileState::Proven || state == FileState::Refused ||
           state == FileState::Blamed;
}

// ---- a file's transitions; each acts only from the states it names -------------------------

/// Unread: its status was read (`key`, null when it could not be) and the cache asked
/// (`cached`, null when it holds nothing for the key). To the cached verdict, or Unscreened, or
/// Waiting when there is nothing to read (the scan reports it).
inline void lookedUp(GuardFile& file, const GuardKey* key, const GuardEntry* cached) {
    if (file.state != FileState::Unread)
        return;
    if (!key) {
        file.state = FileState::Waiting;
        return;
    }
    file.haveKey = true;
    file.key = *key;
    file.state = FileState::Unscreened;
    if (cached) {
        file.fromCache = true;
        file.reason = cached->reason;
        file.state = cached->verdict == GuardEntry::Verdict::Blamed    ? FileState::Blamed
                     : cached->verdict == GuardEntry::Verdict::Refused ? FileState::Refused
                                                                       : FileState::Proven;
    }
}

/// Unscreened: what its headers tell. `verdict` is Blamed (they show a fault to come), Refused
/// (not a library at all) or Waiting (left to a scan). True when it stays to be scanned.
inline bool screened(GuardFile& file, FileState verdict, const std::string& reason) {
    if (file.state != FileState::Unscreened)
        return file.state == FileState::Waiting;
    file.state = verdict;
    if (verdict != FileState::Waiting)
        file.reason = reason;
    return verdict == FileState::Waiting;
}

/// Proven, met by the scan before a file still to be scanned: it goes before that file.
inline void heldBack(GuardFile& file) {
    if (file.state == FileState::Proven)
        file.state = FileState::Held;
}

/// Held: it was sent before the next file, or nothing is left to scan after it.
inline void letGo(GuardFile& file) {
    if (file.state == FileState::Held)
        file.state = FileState::Proven;
}

/// Waiting: sent to the scan process.
inline void requested(GuardFile& file) {
    if (file.state == FileState::Waiting)
        file.state = FileState::Requested;
}

/// Requested: the scan process answered.
inline void answered(GuardFile& file) {
    if (file.state == FileState::Requested)
        file.state = FileState::Settling;
}

/// Settling: the scan process outlived the answer's window. Proven when it opened, else
/// Refused with the dynamic linker's `text`. False when it was not settling.
inline bool outlived(GuardFile& file, bool opened, const std::string& text) {
    if (file.state != FileState::Settling)
        return false;
    file.state = opened ? FileState::Proven : FileState::Refused;
    file.reason = text;
    return true;
}

/// The scan process it was sent to ended: Requested and Settling wait for the next one, and a
/// Held file needs no scan of its own.
inline void abandoned(GuardFile& file) {
    if (file.state == FileState::Requested || file.state == FileState::Settling)
        file.state = FileState::Waiting;
    else if (file.state == FileState::Held)
        file.state = FileState::Proven;
}

/// Waiting (after abandoned()): it was being opened when the scan process ended.
inline void accused(GuardFile& file) {
    if (file.state == FileState::Waiting)
        file.state = FileState::Accused;
}

/// Accused: the reproduction ended without telling; it is scanned again.
inline void acquitted(GuardFile& file) {
    if (file.state == FileState::Accused)
        file.state = FileState::Waiting;
}

/// From any state: blamed with `reason`, even when it was proven before, by the cache or a scan.
inline void blamed(GuardFile& file, const std::string& reason) {
    file.state = FileState::Blamed;
    file.fromCache = false;
    file.reason = reason;
}

/// A file still to be scanned, when no scan process can be had: blamed for this load.
inline void unscannable(GuardFile& file, const std::string& why) {
    if (settled(file.state) || file.state == FileState::Unread ||
        file.state == FileState::Unscreened)
        return;
    file.state = FileState::Blamed;
    file.reason = "it could not be scanned: " + why;
}

/// From any state: the path names another file than the one the verdict is about.
inline void changed(GuardFile& file) {
    file = GuardFile();
}

// ---- a scan process's transitions -----------------------------------------------------------

/// Starting: it echoed the token. To `next` (Reproducing or Answering), or Ending when it was
/// already told that nothing more comes.
inline ScannerState echoed(ScannerState state, ScannerState next, bool inputEnded) {
    if (state != ScannerState::Starting)
        return state;
    if (next == ScannerState::Answering && inputEnded)
        return ScannerState::Ending;
    return next;
}

/// Reproducing: it outlived the files before the crash by the wait asked.
inline ScannerState reproduced(ScannerState state) {
    return state == ScannerState::Reproducing ? ScannerState::Answering : state;
}

/// Answering: told that nothing more comes.
inline ScannerState inputClosed(ScannerState state) {
    return state == ScannerState::Answering ? ScannerState::Ending : state;
}

/// From any state: it ended, or was ended.
inline ScannerState died(ScannerState) {
    return ScannerState::Dead;
}

} // namespace Impl
} // namespace Plugin
