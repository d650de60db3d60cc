// The watch over a process that ends while a plugin's init runs: an exit handler and fatal
// signal handlers that name the plugin, for the one recorder of the process that opted in.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace InitEnding {

/// How the process ended inside an init.
enum class How { Exit, QuickExit, Signal };

/// Called on the exit paths, in the thread that ended the process, with the plugin, how and
/// the exit status, and the line already written to standard error.
using ExitCallback =
    std::function<void(const std::string& plugin, How how, int status, const std::string& line)>;

/// Arms the watch for the load that the calling thread records, until disarm: installs, once
/// per process, the exit and quick_exit handlers; installs the fatal signal handlers and an
/// alternate signal stack for this thread. `tool` begins the line ("TOOL: the init of plugin
/// NAME ended the process with ..."; none when empty); `removeOnSignal` are the files unlinked
/// on the signal path. `owner` identifies the arming recorder. False, and nothing armed, when
/// another load of the process holds the watch.
bool arm(const void* owner, const std::string& tool, const std::vector<std::string>& removeOnSignal,
         ExitCallback atExit);
/// Restores the signal handlers and the alternate stack as arm found them; nothing when
/// `owner` does not hold the watch. Call on the thread that armed.
void disarm(const void* owner);
/// A plugin's init is about to run on this thread: prepares the signal path's line for it.
void enterInit(const void* owner, const std::string& plugin);
/// The init returned or threw.
void leaveInit(const void* owner);

/// The line for an ending: "TOOL: the init of plugin NAME ended the process with exit status
/// N" or "... with signal N", the name escaped so that it stays one line.
std::string lineFor(const std::string& tool, const std::string& plugin, How how, int code);

} // namespace InitEnding
} // namespace Impl
} // namespace Plugin
