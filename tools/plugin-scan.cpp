// plugin-scan: opens library files, in order and with the loader's flags, in a process of its
// own, and answers for each on a channel of its own. A file that crashes the dynamic linker or
// ends the process from its initialisers ends this disposable process instead of the host.
//
//   plugin-scan --fd N [--apart]
//   plugin-scan --version | --help
//
// Descriptor N carries the exchange; the scanner first moves it to a descriptor of its own
// choosing, far from the small numbers a library might write to by mistake. The host sends a
// token, then the paths, each ended by a NUL byte; each path is opened as soon as it has
// arrived, up to the end of input. Every answer is "TOKEN R PID" (ready, once the token has
// arrived, PID being the process that opens the files), then per path "TOKEN SEQ TIME +" when it
// opened, "TOKEN SEQ TIME *" when it opened and left a thread, a timer or a child process behind,
// or "TOKEN SEQ TIME -TEXT" with the dynamic linker's text, SEQ counting the paths from 0 and TIME
// the monotonic clock in nanoseconds as the answer is written. At the end of its input, once 1 ms
// has passed since its last answer (1 s since its last "*" answer, when that is later), it writes
// "TOKEN E TIME" and exits. Each answer is ended by a NUL byte. Only this process's own code writes
// answers, so an answer written at TIME proves that it was still running then. The plugins'
// registrations go to this process's own copy of the loader and are never initialised. The files
// are opened in a child, which this process outlives to end whatever their libraries started
// (ScanReaper.h); with --apart, that reaper is itself a child of this process, which ends at once
// when the host kills its group, so that the host does not wait for the reaper's last work. A
// library that closes the channel, or puts another file in its place, is not answered for: the
// process that opened it then waits to be ended, so that the host sees the channel end while
// that process still runs.
#include "ScanReaper.h"
#include <PluginLoaderVersion.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Under a sanitizer a crash must still end the process with its signal, which is what the
// host's side reads, and nothing is left to report at an exit.
#define PLUGIN_SCAN_SANITIZER_OPTIONS                                                              \
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"                \
    "detect_leaks=0"
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return PLUGIN_SCAN_SANITIZER_OPTIONS;
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return PLUGIN_SCAN_SANITIZER_OPTIONS;
}
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return PLUGIN_SCAN_SANITIZER_OPTIONS;
}

namespace {

/// The longest token accepted: the host sends 32 hexadecimal digits.
const std::size_t MaxToken = 64;

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

/// Moves the channel from `fd` to a descriptor picked at random between 100 and the process's
/// limit (at most 1000), leaving /dev/null where it was, so that a library writing to a small
/// descriptor it never opened cannot reach the host. The channel stays where it is when no
/// such descriptor can be had.
int moveChannel(int fd) {
    rlimit limit{};
    long top = 1000;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(limit.rlim_cur) < top)
        top = static_cast<long>(limit.rlim_cur);
    if (top <= 101)
        return fd;
    const auto seed = static_cast<unsigned long>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() * 2654435761u));
    const int base = 100 + static_cast<int>(seed % static_cast<unsigned long>(top - 100));
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, base);
    if (moved < 0)
        return fd;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    } else {
        ::close(fd);
    }
    return moved;
}

/// This process's thread count, from an open /proc/self/task, whose link count is the number
/// of threads plus two (one fstat, a tenth of reading /proc/self/stat); -1 when it cannot be
/// read.
long threadCount(int taskFd) {
    struct stat status {};
    if (taskFd < 0 || ::fstat(taskFd, &status) != 0 || status.st_nlink < 3)
        return -1;
    return static_cast<long>(status.st_nlink) - 2;
}

/// True when the real-time interval timer is armed: a library set it to act later.
bool timerArmed() {
    itimerval timer{};
    return ::getitimer(ITIMER_REAL, &timer) == 0 &&
           (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0);
}

/// True when a library started a child process, which may still signal this one.
bool childStarted() {
    siginfo_t child{};
    return ::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == 0;
}

/// The monotonic clock in nanoseconds, the host's steady clock.
unsigned long long nanoseconds() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<unsigned long long>(time.tv_sec) * 1000000000ull +
           static_cast<unsigned long long>(time.tv_nsec);
}

/// The channel was closed, or another file put in its place, by a library this process opened:
/// the host tells that from its end of the channel ending while this process runs on, which an
/// exit would blur into an exit status of this process's own. So this process waits to be ended,
/// for at most a minute, should the host be gone.
[[noreturn]] void awaitEnd() {
    for (int tenths = 0; tenths < 600; ++tenths) {
        const timespec pause{0, 100000000};
        ::nanosleep(&pause, nullptr);
    }
    _exit(2);
}

/// How long the host holds this process to living on past an answer before it trusts the file:
/// a file that left nothing running, and one that left a thread, a timer or a child.
const unsigned long long QuietNanoseconds = 1000000ull;
const unsigned long long LingeringNanoseconds = 1000000000ull;

class Scanner {
public:
    explicit Scanner(int fd)
        : fd_(fd), taskFd_(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          threads_(threadCount(taskFd_)) {
        if (::fstat(fd_, &channel_) != 0)
            channel_ = {};
    }

    /// Reads the token and the paths as they arrive, opening each. False when the input ends
    /// badly or an answer cannot be written.
    bool run() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EBADF)
                awaitEnd();
            if (got < 0)
                return false;
            if (got == 0) {
                if (!input_.empty() || !haveToken_)
                    return false;
                // The last word: written once the host's windows for every answer have passed,
                // so that it proves the files before the exit begins.
                for (unsigned long long at; (at = nanoseconds()) < settled_;) {
                    const unsigned long long left = settled_ - at;
                    const timespec pause{static_cast<time_t>(left / 1000000000ull),
                                         static_cast<long>(left % 1000000000ull)};
                    ::nanosleep(&pause, nullptr);
                }
                return answer(token_ + "E " + std::to_string(nanoseconds()) + std::string(1, '\0'));
            }
            input_.append(buffer, static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t end; (end = input_.find('\0', searched_)) != std::string::npos;
                 start = searched_ = end + 1)
                if (!record(input_.substr(start, end - start)))
                    return false;
            input_.erase(0, start);
            searched_ = input_.size();
            if (!haveToken_ && input_.size() > MaxToken)
                return false;
        }
    }

private:
    /// The channel is still the one this process was given (unknown: taken as such).
    bool channelIntact() const {
        struct stat status {};
        return channel_.st_ino == 0 ||
               (::fstat(fd_, &status) == 0 && status.st_dev == channel_.st_dev &&
                status.st_ino == channel_.st_ino);
    }

    /// Writes `text` on the channel; false when it cannot, but for a channel that a library
    /// took away (awaitEnd).
    bool answer(const std::string& text) {
        if (!channelIntact())
            awaitEnd();
        if (writeAll(fd_, text))
            return true;
        if (errno == EBADF)
            awaitEnd();
        return false;
    }

    bool record(const std::string& text) {
        if (!haveToken_) {
            if (text.empty() || text.size() > MaxToken)
                return false;
            token_ = text + " ";
            haveToken_ = true;
            return writeAll(fd_, token_ + "R " + std::to_string(::getpid()) + std::string(1, '\0'));
        }
        std::string line = token_ + std::to_string(sequence_++) + " ";
        std::string verdict;
        ScanReaper::awaitRelease();
        if (::dlopen(text.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            // Something of it still runs: the host waits longer before it trusts the file.
            const long threads = threadCount(taskFd_);
            // A child, like a thread, counts the first time one is seen: an exited child stays
            // until its library reaps it, and is not ours to reap.
            const bool child = !hadChild_ && childStarted();
            const bool lingering = threads > threads_ || timerArmed() || child;
            if (threads > threads_)
                threads_ = threads;
            hadChild_ = hadChild_ || child;
            verdict = lingering ? "*" : "+";
        } else {
            const char* error = ::dlerror();
            verdict = std::string("-") + (error ? error : "");
        }
        const unsigned long long written = nanoseconds();
        const unsigned long long settled =
            written + (verdict == "*" ? LingeringNanoseconds : QuietNanoseconds);
        if (settled > settled_)
            settled_ = settled;
        line += std::to_string(written) + " " + verdict;
        line.push_back('\0');
        return answer(line);
    }

    int fd_;
    /// The channel as this process was given it: its device and inode.
    struct stat channel_ {};
    int taskFd_;
    long threads_;
    bool hadChild_ = false;
    /// When the windows of every answer given have passed.
    unsigned long long settled_ = 0;
    bool haveToken_ = false;
    std::string token_;
    unsigned long long sequence_ = 0;
    std::string input_;
    std::size_t searched_ = 0;
};

bool parseFd(const char* text, int& fd) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1 << 20)
        return false;
    fd = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char usage[] = "usage: plugin-scan --fd N [--apart]\n";
    if (argc == 2 &&
        (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        const std::string answer = std::strcmp(argv[1], "--help") == 0
                                       ? std::string(usage) +
                                             "The guard's scan process, started by the loader; not "
                                             "meant to be run by hand.\n"
                                       : std::string("plugin-scan ") + PLUGINLOADER_VERSION + "\n";
        return writeAll(1, answer) ? 0 : 1;
    }
    int fd = -1;
    const bool apart = argc == 4 && std::strcmp(argv[3], "--apart") == 0;
    if ((argc != 3 && !apart) || std::strcmp(argv[1], "--fd") != 0 || !parseFd(argv[2], fd)) {
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    // A plugin that loads plugins from its constructor must not start scans of its own here.
    ::unsetenv("PLUGIN_LOADER_GUARD");
    if (apart)
        ScanReaper::standApart(fd);
    ScanReaper::superviseOpener(fd);
    Scanner scanner(moveChannel(fd));
    if (!scanner.run())
        _exit(2);
    // Every answer is given: the plugins' destructors and exit handlers must not run.
    _exit(0);
}
