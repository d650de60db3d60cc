// The library's one seam over the operating system and the dynamic linker: directories, file
// status, reading and writing files, page-cache advice, the dynamic linker, the scanner's
// processes and channel, and the clock. Only system/ includes system headers or calls the
// system; a test links another implementation of these functions in its place to inject
// failures. What the tools use of it is exported (PLUGINLOADER_PRIVATE), so that they call the
// system through the same seam.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {
namespace System {

/// What a directory entry or a file status says the file is.
enum class FileType { Unknown, Regular, Directory, Link, Fifo, Socket, CharDevice, BlockDevice };

/// True for the types that the dynamic linker would block on or stream from.
inline bool isSpecial(FileType type) {
    return type == FileType::Fifo || type == FileType::Socket || type == FileType::CharDevice ||
           type == FileType::BlockDevice;
}

/// The parts of a file's status the loader uses.
struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;
    FileType type = FileType::Unknown;
    /// The owning user and the permission bits (the low twelve bits of the mode).
    std::uint32_t owner = 0;
    std::uint32_t permissions = 0;
};

/// stat(2), following symbolic links. False on failure, with errno set.
PLUGINLOADER_EXPORT bool statFile(const std::string& path, FileStatus& status);

/// An open directory stream; closed by closeDirectory.
struct Directory;

/// One entry as readDirectory leaves it. The name stays until the next successful read.
struct DirectoryEntry {
    char name[256] = {};
    FileType type = FileType::Unknown;
};

/// opendir(3). Null on failure, with errno set; std::bad_alloc when out of memory.
Directory* openDirectory(const std::string& path);
/// readdir_r(3) into `entry`: 0 and `end` false for an entry, 0 and `end` true at the end of
/// the directory, or an error number (entry unchanged).
int readDirectory(Directory* directory, DirectoryEntry& entry, bool& end);
/// closedir(3); null is ignored.
void closeDirectory(Directory* directory);

/// Owns an open directory stream (or null) and closes it.
class DirectoryStream {
public:
    explicit DirectoryStream(Directory* directory) : directory_(directory) {}
    ~DirectoryStream() { closeDirectory(directory_); }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    Directory* get() const { return directory_; }

private:
    Directory* directory_;
};

/// The type of the file `path` names, following symbolic links, found without opening the file
/// for reading, so that a named pipe cannot block and a device sees no open (an O_PATH
/// descriptor and fstat). False on failure, with errno set.
bool typeOfFile(const std::string& path, FileType& type);

/// Opens `path` for reading as fopen(path, "r") would, but without blocking: a named pipe,
/// socket or device is refused (null, `notRegular` set), a regular file or a directory opens.
/// Null on failure, with errno set.
std::FILE* openForReading(const std::string& path, bool& notRegular);

/// dlopen(3) with RTLD_NOW | RTLD_GLOBAL. False on failure; `error` then holds dlerror's text.
/// The handle is dropped: an opened library stays loaded.
bool openLibrary(const std::string& path, std::string& error);

/// What probePageCache found out about a file's first page.
enum class CacheProbe { Cached, WouldBlock, Failed };

/// Reads the first page of `path` with preadv2(RWF_NOWAIT), which answers from the page cache
/// or not at all: WouldBlock when reading it would wait for the disk, Cached when it is in
/// memory (or the file is empty), Failed when the file does not open or the kernel cannot tell.
CacheProbe probePageCache(const std::string& path);

/// posix_fadvise(POSIX_FADV_WILLNEED) over the whole of `path`: the kernel starts reading it
/// into the page cache and the call returns without waiting. Failures are ignored.
void adviseWillNeed(const std::string& path);

/// The file this library was loaded from (dladdr), or empty when it cannot be told.
std::string ownLibraryPath();
/// access(2) for reading: whether the process's real user may read `path`.
PLUGINLOADER_EXPORT bool canRead(const std::string& path);

// ---- file descriptors -----------------------------------------------------------------------

/// open(2) for reading: close-on-exec, without blocking on a named pipe, never a controlling
/// terminal. A descriptor, or -1 with errno set.
int openFile(const std::string& path);
/// Creates `path` for writing, failing when it exists (O_CREAT | O_EXCL, mode 0666 less the
/// umask). A descriptor, or -1 with errno set.
int createFile(const std::string& path);
/// fstat(2). False on failure, with errno set.
bool fileStatus(int fd, FileStatus& status);
/// pread(2): the count read, 0 at the end of the file, or -1 with errno set.
std::int64_t readAt(int fd, void* into, std::size_t length, std::uint64_t offset);
/// read(2): the count read, 0 at the end, or -1 with errno set.
std::int64_t readSome(int fd, void* into, std::size_t length);
/// write(2): the count written, or -1 with errno set.
std::int64_t writeSome(int fd, const void* from, std::size_t length);
/// The soft limit of RLIMIT_FSIZE: a write that would take a file past this many bytes raises
/// SIGXFSZ, which ends a process that neither ignores nor blocks it. UINT64_MAX when there is
/// none or it cannot be read.
std::uint64_t fileSizeLimit();
/// fsync(2). False on failure, with errno set.
bool syncFile(int fd);
/// close(2); -1 is ignored. False on failure, with errno set; the descriptor is gone either way.
bool closeFile(int fd);

// ---- names in the file system -----------------------------------------------------------------

/// rename(2). False on failure, with errno set.
bool renameFile(const std::string& from, const std::string& to);
/// remove(3): a file or an empty directory. False on failure, with errno set.
bool removeFile(const std::string& path);
/// Creates `path` and every missing directory above it (mode 0777 less the umask). False with
/// errno set when one cannot be created; an existing directory is no failure.
bool makeDirectories(const std::string& path);

// ---- files of one directory, as the verdict cache keeps them --------------------------------

/// How openAt opens a file of a directory; neither follows a symbolic link nor blocks.
enum class OpenMode {
    Read,         ///< for reading
    CreatePrivate ///< for writing, created anew (never an existing file) with mode 0600
};
/// open(2) of a directory, close-on-exec, for the calls below. -1 on failure, with errno set.
int openDirectoryDescriptor(const std::string& path);
/// openat(2) of `name` in the open directory `directory`. -1 on failure, with errno set.
int openAt(int directory, const std::string& name, OpenMode mode);
/// flock(2) LOCK_EX | LOCK_NB. False with errno set; EWOULDBLOCK while another holds the lock.
bool tryLockExclusive(int fd);
/// renameat(2) within one open directory. False on failure, with errno set.
bool renameAt(int directory, const std::string& from, const std::string& to);
/// unlinkat(2) of a file, never of a directory (EISDIR). False on failure, with errno set.
bool removeAt(int directory, const std::string& name);
/// mkdir(2) of one directory. False on failure, with errno set.
bool makeDirectory(const std::string& path, unsigned mode);

// ---- the process's identity and environment ---------------------------------------------------

/// getauxval(AT_SECURE): the process runs set-user-ID or set-group-ID, or otherwise with other
/// privileges than its caller's.
bool secureExecution();
/// getenv(3).
const char* environmentValue(const char* name);
/// setenv(3), replacing any value. False on failure (out of memory, or a name with '='), with
/// errno set.
PLUGINLOADER_EXPORT bool setEnvironmentValue(const char* name, const std::string& value);
/// geteuid(2).
std::uint32_t effectiveUser();
/// The file of this process's dynamic linker (the object at AT_BASE), or empty when it cannot
/// be told.
std::string dynamicLinkerPath();

// ---- processes and the scanner's channel ------------------------------------------------------

using ProcessId = int;

/// This process's id.
ProcessId processId();

/// socketpair(2) of a connected stream socket pair, close-on-exec. False on failure, with errno
/// set.
bool openChannel(int& ours, int& theirs);
/// Sets O_NONBLOCK on `fd`. False on failure, with errno set.
bool setNonBlocking(int fd);
/// send(2) without SIGPIPE: the count sent, or -1 with errno set.
std::int64_t sendSome(int fd, const void* from, std::size_t length);
/// shutdown(2) of the writing side. False on failure, with errno set.
bool shutdownWriting(int fd);

/// What poll(2) said of one descriptor.
struct Readiness {
    bool readable = false; ///< data, end of file, or an error to read
    bool writable = false;
};
/// poll(2) of `fd` for reading, and for writing when `forWriting`, up to `timeoutMilliseconds`
/// (-1: no limit). Above 0 when ready, 0 after the time, -1 with errno set.
int pollChannel(int fd, bool forWriting, int timeoutMilliseconds, Readiness& readiness);

/// Starts `program` (argv[0] being `program`, then `arguments`, the environment this process's)
/// with `channel` as its descriptor `channelFd`, standard input and outputs on /dev/null, no
/// other descriptor, no blocked signal, the usual signals at their defaults, in a process group
/// of its own. 0 with `pid` set, else an error number.
int spawnWithChannel(const std::string& program, const std::vector<std::string>& arguments,
                     int channel, int channelFd, ProcessId& pid);

/// How a process ended.
struct ProcessEnd {
    bool exited = false; ///< by exit, with `exitStatus`
    int exitStatus = 0;
    bool signaled = false; ///< by `signal`
    int signal = 0;
};
/// waitpid(2) for `pid`, blocking or not: `pid` with `end` set once it ended, 0 while it runs
/// (not blocking), -1 with errno set.
ProcessId waitProcess(ProcessId pid, bool block, ProcessEnd& end);
/// Without blocking or reaping (waitid(2) with WNOWAIT): `pid` with `end` set once it ended, so
/// that it still holds its number, 0 while it runs, -1 with errno set (ECHILD once reaped,
/// as by a kernel that reaps the children of a process that ignores SIGCHLD).
ProcessId processEnded(ProcessId pid, ProcessEnd& end);
/// Whether the kernel is ending `pid`, a child of this process that waitProcess does not yet
/// report as ended or a process such a child started and has not reaped: a fatal signal was taken
/// or its exit began (/proc/PID/stat's state and flags), which shows within microseconds while
/// taking down a process with many libraries mapped takes milliseconds; also 1 once it is gone
/// (reaped). -1 when that cannot be read (no /proc), else 1 or 0.
int processEnding(ProcessId pid);
/// Whether this process reaps the orphans of its descendants (PR_SET_CHILD_SUBREAPER): then a
/// child's child that outlives it becomes this process's to reap.
bool reapsOrphans();
/// Sends SIGKILL to `pid`.
void killProcess(ProcessId pid);
/// Sends SIGKILL to the process group whose id is `pid`, a child started in a group of its own,
/// so that whatever it started in its group ends with it; not to `pid` itself once it has left
/// that group (a scan process does, to end what escaped the group once the group has ended).
void killProcessGroup(ProcessId pid);
/// `bytes` random bytes from the kernel (getrandom), as lowercase hexadecimal digits; from the
/// clock and the process id when the kernel has none to give.
std::string randomHex(std::size_t bytes);

// ---- time -------------------------------------------------------------------------------------

/// The monotonic clock.
std::chrono::steady_clock::time_point steadyNow();
/// The same clock in seconds, read without the arithmetic of a time point (a load reads it for
/// every open and init).
double monotonicSeconds();
/// Sleeps for about `duration`.
void sleepFor(std::chrono::microseconds duration);

} // namespace System
} // namespace Impl
} // namespace Plugin
