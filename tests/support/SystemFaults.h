// Fault injection into the loader's system seam: tests linked to the fault-injecting build of
// the library (PluginLoaderWithFaults) replace any of its system calls.
#pragma once

#include "system/System.h"

#include <functional>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace System {

/// Replacements for the seam's calls; an empty one runs the real call. Reset between cases by
/// SystemFaults' destructor.
struct __attribute__((visibility("default"))) Faults {
    std::function<bool(const std::string& path, FileStatus& status)> statFile;
    std::function<int(Directory* directory, DirectoryEntry& entry, bool& end)> readDirectory;
    std::function<bool(const std::string& path, std::string& error)> openLibrary;
    std::function<bool(const std::string& path, FileType& type)> typeOfFile;
    std::function<int(const std::string& path)> openFile;
    std::function<int(const std::string& path)> createFile;
    std::function<bool(int fd, FileStatus& status)> fileStatus;
    // The offset comes with each call, so a replacement can serve bytes from a buffer without
    // keeping a file position between calls.
    std::function<std::int64_t(int fd, void* into, std::size_t length, std::uint64_t offset)>
        readAt;
    std::function<std::int64_t(int fd, void* into, std::size_t length)> readSome;
    std::function<std::int64_t(int fd, const void* from, std::size_t length)> writeSome;
    std::function<bool(int fd)> syncFile;
    std::function<bool(int fd)> closeFile;
    std::function<bool(const std::string& from, const std::string& to)> renameFile;
    std::function<bool(const std::string& path)> removeFile;
    std::function<bool(const std::string& path)> makeDirectories;
    std::function<ProcessId()> processId;
    std::function<bool(int& ours, int& theirs)> openChannel;
    std::function<bool(int fd)> setNonBlocking;
    std::function<std::int64_t(int fd, const void* from, std::size_t length)> sendSome;
    std::function<bool(int fd)> shutdownWriting;
    std::function<int(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness)>
        pollChannel;
    std::function<int(const std::string& program, const std::vector<std::string>& arguments,
                      int channel, int channelFd, ProcessId& pid)>
        spawnWithChannel;
    std::function<ProcessId(ProcessId pid, bool block, ProcessEnd& end)> waitProcess;
    std::function<void(ProcessId pid)> killProcess;
    std::function<void(ProcessId pid)> killProcessGroup;
    // Replace this together with sleepFor to run a test on a made-up clock: sleepFor adds its
    // duration to a counter and steadyNow returns it, so a sleep of 250000 microseconds moves time
    // on by 0.25 s at once. The value must not go backwards, as steady_clock promises.
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    std::function<void(std::chrono::microseconds duration)> sleepFor;
    std::function<CacheProbe(const std::string& path)> probePageCache;
    std::function<bool(int fd)> tryLockExclusive;
    /// Whether the process runs under secure execution.
    std::function<bool()> secureExecution;
    // The counters belong to Faults, so clearing the replacements also sets them back to 0; read
    // them while the SystemFaults guard is still in scope.
    int statCalls = 0;
    int typeCalls = 0;
    int readCalls = 0;
    int openCalls = 0;
    int probeCalls = 0;
    /// The paths given to adviseWillNeed, in order (the advice itself is given too).
    std::vector<std::string> advised;
};

/// The replacements in force.
__attribute__((visibility("default"))) Faults& faults();

/// The real calls, for replacements that fail only some of them.
__attribute__((visibility("default"))) bool realStatFile(const std::string& path,
                                                         FileStatus& status);
// To fail partway through a directory, a replacement can count its own calls and forward the first
// ones here: to fail on the third, it passes two calls through and answers the third itself.
__attribute__((visibility("default"))) int realReadDirectory(Directory* directory,
                                                             DirectoryEntry& entry, bool& end);
__attribute__((visibility("default"))) CacheProbe realProbePageCache(const std::string& path);
__attribute__((visibility("default"))) bool realTypeOfFile(const std::string& path, FileType& type);
__attribute__((visibility("default"))) bool realOpenLibrary(const std::string& path,
                                                            std::string& error);

__attribute__((visibility("default"))) int realOpenFile(const std::string& path);
__attribute__((visibility("default"))) int realCreateFile(const std::string& path);
__attribute__((visibility("default"))) bool realFileStatus(int fd, FileStatus& status);
// Forwarding a smaller `length` imitates a short read: when a request for 4096 bytes is passed on
// as 100, the real call is offered room for only 100.
__attribute__((visibility("default"))) std::int64_t
realReadAt(int fd, void* into, std::size_t length, std::uint64_t offset);
__attribute__((visibility("default"))) std::int64_t realReadSome(int fd, void* into,
                                                                 std::size_t length);
__attribute__((visibility("default"))) std::int64_t realWriteSome(int fd, const void* from,
                                                                  std::size_t length);
__attribute__((visibility("default"))) bool realSyncFile(int fd);
// A replacement that reports a failed close should still call this, or the descriptor stays open
// for the rest of the test process.
__attribute__((visibility("default"))) bool realCloseFile(int fd);
__attribute__((visibility("default"))) bool realRenameFile(const std::string& from,
                                                           const std::string& to);
__attribute__((visibility("default"))) bool realRemoveFile(const std::string& path);
__attribute__((visibility("default"))) bool realMakeDirectories(const std::string& path);
__attribute__((visibility("default"))) ProcessId realProcessId();
__attribute__((visibility("default"))) bool realOpenChannel(int& ours, int& theirs);
__attribute__((visibility("default"))) bool realSetNonBlocking(int fd);
__attribute__((visibility("default"))) std::int64_t realSendSome(int fd, const void* from,
                                                                 std::size_t length);
__attribute__((visibility("default"))) bool realShutdownWriting(int fd);
__attribute__((visibility("default"))) int
realPollChannel(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness);
__attribute__((visibility("default"))) int
realSpawnWithChannel(const std::string& program, const std::vector<std::string>& arguments,
                     int channel, int channelFd, ProcessId& pid);
// A replacement that does not forward here leaves an ended child unreaped, so it stays a zombie
// until something else waits for it or the test process ends.
__attribute__((visibility("default"))) ProcessId realWaitProcess(ProcessId pid, bool block,
                                                                 ProcessEnd& end);
__attribute__((visibility("default"))) void realKillProcess(ProcessId pid);
__attribute__((visibility("default"))) void realKillProcessGroup(ProcessId pid);
__attribute__((visibility("default"))) std::chrono::steady_clock::time_point realSteadyNow();
__attribute__((visibility("default"))) void realSleepFor(std::chrono::microseconds duration);

} // namespace System
} // namespace Impl
} // namespace Plugin

/// Clears every replacement when it goes out of scope.
class SystemFaults {
public:
    // Clears on entry too, so a case starts with empty replacements and zero counts whatever was
    // set before it. A second guard made while one is alive wipes the first one's replacements.
    SystemFaults() { clear(); }
    // Replacements may capture a test's locals by reference, so declare the guard after those
    // locals: destruction runs in reverse order, and the replacements are then gone before what
    // they refer to.
    ~SystemFaults() { clear(); }
    // A copy would clear the shared replacements when it died, while the original guard was still
    // in use.
    SystemFaults(const SystemFaults&) = delete;
    SystemFaults& operator=(const SystemFaults&) = delete;
    // The guard holds no state of its own: an assignment such as `guard->statFile = ...` writes
    // straight to the object that faults() returns.
    Plugin::Impl::System::Faults* operator->() { return &Plugin::Impl::System::faults(); }

private:
    // Assigning a default Faults empties each std::function and the advised list and zeroes the
    // counters in one step, so a field added to Faults is reset without a change here.
    static void clear() { Plugin::Impl::System::faults() = Plugin::Impl::System::Faults(); }
};
