// The loader's system seam: the functions of System.h over POSIX. A test links its own
// definitions of them instead, to make a call fail on demand.
#include "system/SystemPosix.inc"

namespace Plugin {
namespace Impl {
namespace System {

// Defines the seam's functions by forwarding to their posix counterparts, with arguments and
// results passed through unchanged. Callers such as replaceFile read errno right after a failed
// call, so a step added after a forwarded call must not disturb it. The functions written out here
// keep no state, apart from secureExecution, which remembers its first answer.
bool statFile(const std::string& path, FileStatus& status) {
    return posixStatFile(path, status);
}

int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end) {
    return posixReadDirectory(directory, entry, end);
}

bool typeOfFile(const std::string& path, FileType& type) {
    return posixTypeOfFile(path, type);
}

bool openLibrary(const std::string& path, std::string& error) {
    return posixOpenLibrary(path, error);
}

CacheProbe probePageCache(const std::string& path) {
    return posixProbePageCache(path);
}

void adviseWillNeed(const std::string& path) {
    posixAdviseWillNeed(path);
}

int openFile(const std::string& path) {
    return posixOpenFile(path);
}

int createFile(const std::string& path) {
    return posixCreateFile(path);
}

bool fileStatus(int fd, FileStatus& status) {
    return posixFileStatus(fd, status);
}

// Reads at a given offset and leaves the descriptor's own position alone, whereas readSome moves
// it on.
std::int64_t readAt(int fd, void* into, std::size_t length, std::uint64_t offset) {
    return posixReadAt(fd, into, length, offset);
}

std::int64_t readSome(int fd, void* into, std::size_t length) {
    return posixReadSome(fd, into, length);
}

// May write fewer bytes than asked or fail with EINTR; the caller loops, as writeWhole does.
std::int64_t writeSome(int fd, const void* from, std::size_t length) {
    return posixWriteSome(fd, from, length);
}

bool syncFile(int fd) {
    return posixSyncFile(fd);
}

// Ignoring -1 is what lets Descriptor close unconditionally, also after release().
bool closeFile(int fd) {
    return posixCloseFile(fd);
}

bool renameFile(const std::string& from, const std::string& to) {
    return posixRenameFile(from, to);
}

bool removeFile(const std::string& path) {
    return posixRemoveFile(path);
}

// Not the makeDirectories of support/TrustedFile, which uses mode 0700 and reports nothing; this
// one follows the umask and returns failure.
bool makeDirectories(const std::string& path) {
    return posixMakeDirectories(path);
}

// Ids are reused by the system, so temporaryName adds a serial and random digits to this one.
ProcessId processId() {
    return posixProcessId();
}

bool openChannel(int& ours, int& theirs) {
    return posixOpenChannel(ours, theirs);
}

bool setNonBlocking(int fd) {
    return posixSetNonBlocking(fd);
}

std::int64_t sendSome(int fd, const void* from, std::size_t length) {
    return posixSendSome(fd, from, length);
}

bool shutdownWriting(int fd) {
    return posixShutdownWriting(fd);
}

int pollChannel(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness) {
    return posixPollChannel(fd, forWriting, timeoutMilliseconds, readiness);
}

int spawnWithChannel(const std::string& program, const std::vector<std::string>& arguments,
                     int channel, int channelFd, ProcessId& pid) {
    return posixSpawnWithChannel(program, arguments, channel, channelFd, pid);
}

// Reaps the child once it has ended; its number may then be reused, so a later kill by that number
// could hit another process.
ProcessId waitProcess(ProcessId pid, bool block, ProcessEnd& end) {
    return posixWaitProcess(pid, block, end);
}

void killProcess(ProcessId pid) {
    posixKillProcess(pid);
}

void killProcessGroup(ProcessId pid) {
    posixKillProcessGroup(pid);
}

std::chrono::steady_clock::time_point steadyNow() {
    return posixSteadyNow();
}

// Called through the inline monotonicSeconds of support/Observe.h; only differences between two
// readings have a meaning.
double monotonicSeconds() {
    return posixMonotonicSeconds();
}

void sleepFor(std::chrono::microseconds duration) {
    posixSleepFor(duration);
}

bool tryLockExclusive(int fd) {
    return posixTryLockExclusive(fd);
}

// The static is set on the first call, and the language makes that safe when several threads call
// at once; later calls only read it.
bool secureExecution() {
    // A property of the process, fixed when it was started.
    static const bool secure = posixSecureExecution();
    return secure;
}

#include "system/SystemPassThrough.inc"

} // namespace System
} // namespace Impl
} // namespace Plugin

#include "system/InitEndingPosix.inc"
#include "system/LinkerViewPosix.inc"
