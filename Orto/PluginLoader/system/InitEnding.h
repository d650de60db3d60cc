// The watch over a process that ends while a plugin's init runs or while a library is being
// opened: an exit handler and fatal signal handlers that name the plugin or the file, for the
// one recorder of the process that opted in.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace InitEnding {

/// How the process ended inside an init.
enum class How { Exit, QuickExit, Signal };

/// Called on the exit paths, in the thread that ended the process, with the plugin whose init
/// ran (empty during an open) or the file being opened (empty during an init), how and the
/// exit status, and the line already written to standard error.
using ExitCallback = std::function<void(const std::string& plugin, const std::string& file, How how,
                                        int status, const std::string& line)>;

/// Arms the watch for the load that the calling thread records, until disarm: installs, once
/// per process, the exit and quick_exit handlers; installs the fatal signal handlers and an
/// alternate signal stack for this thread. `tool` begins the line ("TOOL: the init of plugin
/// NAME ended the process with ...", "TOOL: opening FILE ended the process with ..."; no
/// "TOOL: " when empty); `removeOnSignal` are the files unlinked on the signal path.
/// `opening` is this thread's slot that points to the file being opened, null between opens;
/// it is only read, also from a signal handler, so nothing is prepared per file. `owner`
/// identifies the arming recorder. False, and nothing armed, when another load of the process
/// holds the watch.
bool arm(const void* owner, const std::string& tool, const std::vector<std::string>& removeOnSignal,
         const std::string* const* opening, ExitCallback atExit);
/// Restores the signal handlers and the alternate stack as arm found them, but those that code
/// of the load replaced meanwhile, which stay; nothing when `owner` does not hold the watch. Call
/// on the thread that armed.
void disarm(const void* owner);
/// A plugin's init is about to run on this thread. Nothing is prepared: the ending's line is
/// written from `plugin`, which must stay valid until leaveInit.
void enterInit(const void* owner, const std::string& plugin);
/// The init returned or threw.
void leaveInit(const void* owner);

/// The line for an ending: "TOOL: the init of plugin NAME ended the process with exit status
/// N" or "... with signal N", the name escaped so that it stays one line.
std::string lineFor(const std::string& tool, const std::string& plugin, How how, int code);
/// The line for an ending during an open: "TOOL: opening FILE ended the process with exit
/// status N" or "... with signal N", the path escaped so that it stays one line.
std::string openingLineFor(const std::string& tool, const std::string& file, How how, int code);

} // namespace InitEnding
} // namespace Impl
} // namespace Plugin
