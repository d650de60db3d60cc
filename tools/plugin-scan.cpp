// plugin-scan: opens library files, in order and with the loader's flags, in a process of its
// own, and answers for each on a channel of its own. A file that crashes the dynamic linker or
// ends the process from its initialisers ends this disposable process instead of the host.
//
//   plugin-scan --fd N
//   plugin-scan --version | --help
//
// Descriptor N carries the exchange; the scanner first moves it to a descriptor of its own
// choosing, far from the small numbers a library might write to by mistake. The host sends a
// token, then the paths, each ended by a NUL byte; each path is opened as soon as it has
// arrived, up to the end of input. Every answer is "TOKEN R" (ready, once the token has
// arrived), then per path "TOKEN SEQ +" when it opened, "TOKEN SEQ *" when it opened and left
// a thread or a timer behind, or "TOKEN SEQ -TEXT" with the dynamic linker's text, SEQ counting
// the paths from 0, each answer ended by a NUL byte. The plugins' registrations go to this
// process's own copy of the loader and are never initialised.
#include <PluginLoaderVersion.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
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

/// This process's thread count, from an open /proc/self/stat; -1 when it cannot be read.
long threadCount(int statFd) {
    char text[1024];
    const ssize_t got = statFd < 0 ? -1 : ::pread(statFd, text, sizeof text - 1, 0);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    // The fields after the command's closing parenthesis; the thread count is the 18th.
    const char* at = std::strrchr(text, ')');
    for (int field = 0; at && field < 18; ++field)
        at = std::strchr(at + 1, ' ');
    return at ? std::strtol(at + 1, nullptr, 10) : -1;
}

/// True when the real-time interval timer is armed: a library set it to act later.
bool timerArmed() {
    itimerval timer{};
    return ::getitimer(ITIMER_REAL, &timer) == 0 &&
           (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0);
}

class Scanner {
public:
    explicit Scanner(int fd)
        : fd_(fd), statFd_(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)),
          threads_(threadCount(statFd_)) {}

    /// Reads the token and the paths as they arrive, opening each. False when the input ends
    /// badly or an answer cannot be written.
    bool run() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                return input_.empty() && haveToken_;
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
    bool record(const std::string& text) {
        if (!haveToken_) {
            if (text.empty() || text.size() > MaxToken)
                return false;
            token_ = text + " ";
            haveToken_ = true;
            return writeAll(fd_, token_ + std::string("R", 2));
        }
        std::string answer = token_ + std::to_string(sequence_++) + " ";
        if (::dlopen(text.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            // Something of it still runs: the host waits longer before it trusts the file.
            const long threads = threadCount(statFd_);
            const bool lingering = threads > threads_ || timerArmed();
            if (threads > threads_)
                threads_ = threads;
            answer += lingering ? "*" : "+";
        } else {
            const char* error = ::dlerror();
            answer += std::string("-") + (error ? error : "");
        }
        answer.push_back('\0');
        return writeAll(fd_, answer);
    }

    int fd_;
    int statFd_;
    long threads_;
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
    const char usage[] = "usage: plugin-scan --fd N\n";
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
    if (argc != 3 || std::strcmp(argv[1], "--fd") != 0 || !parseFd(argv[2], fd)) {
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    // A plugin that loads plugins from its constructor must not start scans of its own here.
    ::unsetenv("PLUGIN_LOADER_GUARD");
    Scanner scanner(moveChannel(fd));
    if (!scanner.run())
        _exit(2);
    // Every answer is given: the plugins' destructors and exit handlers must not run.
    _exit(0);
}
