// The fault-injecting replacement of the loader's System.cpp: each call goes to the test's
// replacement when one is set, else to the real POSIX call.
#include "SystemFaults.h"

#include "system/SystemPosix.inc"

namespace Plugin {
namespace Impl {
namespace System {

// One instance for the whole process, made on first use. What a test sets or counts here stays
// until something resets it, so it can reach later tests.
Faults& faults() {
    static Faults current;
    return current;
}

// The real call under a name of its own, for a replacement to pass on what it does not fault.
// Calling statFile() from inside the replacement would enter the replacement again. The other
// real... functions serve the same end.
bool realStatFile(const std::string& path, FileStatus& status) {
    return posixStatFile(path, status);
}
int realReadDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    return posixReadDirectory(directory, entry, end);
}
bool realOpenLibrary(const std::string& path, std::string& error) {
    return posixOpenLibrary(path, error);
}

CacheProbe realProbePageCache(const std::string& path) {
    return posixProbePageCache(path);
}

bool statFile(const std::string& path, FileStatus& status) {
    // Counted before the choice, so replaced calls count too, and a replacement that reads the
    // counter finds its own call included.
    ++faults().statCalls;
    return faults().statFile ? faults().statFile(path, status) : realStatFile(path, status);
}

// A replacement takes over the out parameters as well: the real call is not made, so `entry` and
// `end` hold what the replacement puts there.
int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    ++faults().readCalls;
    return faults().readDirectory ? faults().readDirectory(directory, entry, end)
                                  : realReadDirectory(directory, entry, end);
}

bool realTypeOfFile(const std::string& path, FileType& type) {
    return posixTypeOfFile(path, type);
}
// Has a counter and a replacement apart from statFile's, so a test can fault or count one of the
// two without touching the other.
bool typeOfFile(const std::string& path, FileType& type) {
    ++faults().typeCalls;
    return faults().typeOfFile ? faults().typeOfFile(path, type) : realTypeOfFile(path, type);
}

// A replacement that returns without calling realOpenLibrary() loads nothing, whatever it reports;
// `error` is then its own to fill.
bool openLibrary(const std::string& path, std::string& error) {
    ++faults().openCalls;
    return faults().openLibrary ? faults().openLibrary(path, error) : realOpenLibrary(path, error);
}

CacheProbe probePageCache(const std::string& path) {
    ++faults().probeCalls;
    return faults().probePageCache ? faults().probePageCache(path) : posixProbePageCache(path);
}

// Cannot be replaced: the path is noted and the real advice still given. Paths are kept in call
// order, with repeats.
void adviseWillNeed(const std::string& path) {
    faults().advised.push_back(path);
    posixAdviseWillNeed(path);
}

int realOpenFile(const std::string& path) {
    return posixOpenFile(path);
}
// From here on calls are not counted; a test that needs a count keeps it in its replacement.
int openFile(const std::string& path) {
    return faults().openFile ? faults().openFile(path) : realOpenFile(path);
}

int realCreateFile(const std::string& path) {
    return posixCreateFile(path);
}
int createFile(const std::string& path) {
    return faults().createFile ? faults().createFile(path) : realCreateFile(path);
}

bool realFileStatus(int fd, FileStatus& status) {
    return posixFileStatus(fd, status);
}
bool fileStatus(int fd, FileStatus& status) {
    return faults().fileStatus ? faults().fileStatus(fd, status) : realFileStatus(fd, status);
}

std::int64_t realReadAt(int fd, void* into, std::size_t length, std::uint64_t offset) {
    return posixReadAt(fd, into, length, offset);
}
// Separate from readSome(): a fault set for reads at an offset leaves sequential reads real, and
// the reverse.
std::int64_t readAt(int fd, void* into, std::size_t length, std::uint64_t offset) {
    return faults().readAt ? faults().readAt(fd, into, length, offset)
                           : realReadAt(fd, into, length, offset);
}

std::int64_t realReadSome(int fd, void* into, std::size_t length) {
    return posixReadSome(fd, into, length);
}
std::int64_t readSome(int fd, void* into, std::size_t length) {
    return faults().readSome ? faults().readSome(fd, into, length) : realReadSome(fd, into, length);
}

std::int64_t realWriteSome(int fd, const void* from, std::size_t length) {
    return posixWriteSome(fd, from, length);
}
// The replacement's result reaches the caller unchanged, so it can report fewer bytes than
// `length` or an error with nothing written.
std::int64_t writeSome(int fd, const void* from, std::size_t length) {
    return faults().writeSome ? faults().writeSome(fd, from, length)
                              : realWriteSome(fd, from, length);
}

bool realSyncFile(int fd) {
    return posixSyncFile(fd);
}
bool syncFile(int fd) {
    return faults().syncFile ? faults().syncFile(fd) : realSyncFile(fd);
}

bool realCloseFile(int fd) {
    return posixCloseFile(fd);
}
// A replacement that reports failure without calling realCloseFile() leaves the descriptor open,
// and the test then has to close it.
bool closeFile(int fd) {
    return faults().closeFile ? faults().closeFile(fd) : realCloseFile(fd);
}

bool realRenameFile(const std::string& from, const std::string& to) {
    return posixRenameFile(from, to);
}
// With a replacement nothing is renamed unless it calls realRenameFile(), so both paths stay as
// they were.
bool renameFile(const std::string& from, const std::string& to) {
    return faults().renameFile ? faults().renameFile(from, to) : realRenameFile(from, to);
}

bool realRemoveFile(const std::string& path) {
    return posixRemoveFile(path);
}
bool removeFile(const std::string& path) {
    return faults().removeFile ? faults().removeFile(path) : realRemoveFile(path);
}

bool realMakeDirectories(const std::string& path) {
    return posixMakeDirectories(path);
}
bool makeDirectories(const std::string& path) {
    return faults().makeDirectories ? faults().makeDirectories(path) : realMakeDirectories(path);
}

ProcessId realProcessId() {
    return posixProcessId();
}
// Changes the id for callers of this function alone; the process keeps its own, and getpid() still
// gives that.
ProcessId processId() {
    return faults().processId ? faults().processId() : realProcessId();
}

bool realOpenChannel(int& ours, int& theirs) {
    return posixOpenChannel(ours, theirs);
}
// Both descriptors come back through the references, so a replacement that reports success has to
// set `ours` and `theirs` itself.
bool openChannel(int& ours, int& theirs) {
    return faults().openChannel ? faults().openChannel(ours, theirs)
                                : realOpenChannel(ours, theirs);
}

bool realSetNonBlocking(int fd) {
    return posixSetNonBlocking(fd);
}
bool setNonBlocking(int fd) {
    return faults().setNonBlocking ? faults().setNonBlocking(fd) : realSetNonBlocking(fd);
}

std::int64_t realSendSome(int fd, const void* from, std::size_t length) {
    return posixSendSome(fd, from, length);
}
// Has its own replacement, apart from writeSome()'s: faults in sending on a channel do not disturb
// writes to files.
std::int64_t sendSome(int fd, const void* from, std::size_t length) {
    return faults().sendSome ? faults().sendSome(fd, from, length) : realSendSome(fd, from, length);
}

bool realShutdownWriting(int fd) {
    return posixShutdownWriting(fd);
}
bool shutdownWriting(int fd) {
    return faults().shutdownWriting ? faults().shutdownWriting(fd) : realShutdownWriting(fd);
}

int realPollChannel(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness) {
    return posixPollChannel(fd, forWriting, timeoutMilliseconds, readiness);
}
// The timeout is passed on as given. A replaced steadyNow() does not shorten the wait of the real
// poll, so a test on a made-up clock may need to replace this call too.
int pollChannel(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness) {
    return faults().pollChannel
               ? faults().pollChannel(fd, forWriting, timeoutMilliseconds, readiness)
               : realPollChannel(fd, forWriting, timeoutMilliseconds, readiness);
}

int realSpawnWithChannel(const std::string& program, const std::vector<std::string>& arguments,
                         int channel, int channelFd, ProcessId& pid) {
    return posixSpawnWithChannel(program, arguments, channel, channelFd, pid);
}
// The result and the process id travel apart: a replacement sets `pid` itself, and that id is what
// later waits and kills are given.
int spawnWithChannel(const std::string& program, const std::vector<std::string>& arguments,
                     int channel, int channelFd, ProcessId& pid) {
    return faults().spawnWithChannel
               ? faults().spawnWithChannel(program, arguments, channel, channelFd, pid)
               : realSpawnWithChannel(program, arguments, channel, channelFd, pid);
}

ProcessId realWaitProcess(ProcessId pid, bool block, ProcessEnd& end) {
    return posixWaitProcess(pid, block, end);
}
// A replacement that makes up an end without calling realWaitProcess() leaves a real child
// unreaped.
ProcessId waitProcess(ProcessId pid, bool block, ProcessEnd& end) {
    return faults().waitProcess ? faults().waitProcess(pid, block, end)
                                : realWaitProcess(pid, block, end);
}

void realKillProcess(ProcessId pid) {
    posixKillProcess(pid);
}
// Both arms of the conditional are void, so it stands as a plain choice of call. A replacement
// that merely notes `pid` leaves the process running.
void killProcess(ProcessId pid) {
    faults().killProcess ? faults().killProcess(pid) : realKillProcess(pid);
}

void realKillProcessGroup(ProcessId pid) {
    posixKillProcessGroup(pid);
}
// Replaced apart from killProcess(), so a test can tell a signal to the group from one to the
// single process.
void killProcessGroup(ProcessId pid) {
    faults().killProcessGroup ? faults().killProcessGroup(pid) : realKillProcessGroup(pid);
}

std::chrono::steady_clock::time_point realSteadyNow() {
    return posixSteadyNow();
}
std::chrono::steady_clock::time_point steadyNow() {
    return faults().steadyNow ? faults().steadyNow() : realSteadyNow();
}

// Has no replacement of its own. With steadyNow replaced, a time point 2500 ms past its epoch
// gives 2.5, so deadlines in seconds and in time points agree.
double monotonicSeconds() {
    // A replaced clock is the one both readings follow.
    if (faults().steadyNow)
        return std::chrono::duration<double>(faults().steadyNow().time_since_epoch()).count();
    return posixMonotonicSeconds();
}

void realSleepFor(std::chrono::microseconds duration) {
    posixSleepFor(duration);
}
// A replacement can return at once and move the test's own clock on by `duration`, so that timed
// waits pass without real time going by. If neither clock nor sleep moves, a loop waiting for a
// deadline may not end.
void sleepFor(std::chrono::microseconds duration) {
    faults().sleepFor ? faults().sleepFor(duration) : realSleepFor(duration);
}

// Falls back to the posix function directly, with no real... wrapper in between, as
// secureExecution() does.
bool tryLockExclusive(int fd) {
    return faults().tryLockExclusive ? faults().tryLockExclusive(fd) : posixTryLockExclusive(fd);
}

bool secureExecution() {
    return faults().secureExecution ? faults().secureExecution() : posixSecureExecution();
}

#include "system/SystemPassThrough.inc"

} // namespace System
} // namespace Impl
} // namespace Plugin

#include "system/InitEndingPosix.inc"
#include "system/LinkerViewPosix.inc"
