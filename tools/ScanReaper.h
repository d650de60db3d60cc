// The reaper of plugin-scan: the process the host started outlives the one that opens the files,
// ends whatever their libraries started, and then ends as that process did.
#pragma once

namespace ScanReaper {

/// In the process the host started, when the host does not reap orphans itself: forks the
/// process that goes on as the scanner, which this call returns in (or this one, when no process
/// can be spared). In this process it never returns: it closes `channel`, waits for that child
/// with every signal it can block blocked, and ends as the child did. It stays in the process
/// group it was started in, so that the host's killing of that group once the scan is done ends
/// it at once, while the scanner, out of the group, goes on ending what the files started (the
/// kernel's taking down of an opener with many libraries mapped takes milliseconds) and is then
/// reaped by the system's reaper instead of keeping the host waiting.
void standApart(int channel);

/// Makes this process the reaper of its descendants and forks the process that opens the files,
/// which this call returns in; `channel`, the scan channel, is closed here. In this process it
/// never returns: once the opener has ended, every other descendant (whether it left the process
/// group or the session, whatever the opener had not reaped, and what they started) is killed
/// and reaped, and this process ends as the opener did, by the same signal or with the same exit
/// status. Until then this process blocks every signal it can and stays out of the process group
/// it was started in, which the opener keeps, so that killing that group ends the opener and
/// lets this process end the rest; a child of this process stays in that group, so that the
/// opener is ended with it even when it has left it. The opener is reaped last, just before this
/// process ends, so that the id it gives the host names it for as long as it could matter, and no
/// process is left for another to reap. When no reaper can be made (no child-subreaper support, no
/// list of children in /proc, no process to spare), it returns at once in this process, which then
/// opens the files itself.
void superviseOpener(int channel);

/// In the opener, before its first open: waits until the reaper has left the process group
/// (usually long done by then), so that nothing a file starts can be killed with that group
/// before the reaper is safe from it. Does nothing elsewhere, or once done.
void awaitRelease();

} // namespace ScanReaper
