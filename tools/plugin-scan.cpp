// plugin-scan: opens library files, in order and with the loader's flags, in a process of its
// own, and answers for each on a descriptor of its own. A file that crashes the dynamic linker
// or ends the process from its initialisers ends this disposable process instead of the host.
//
//   plugin-scan --fd N [PATH...]
//
// Without PATHs the paths are read from descriptor N, each ended by a NUL byte, and each is
// opened as soon as it has arrived, up to the end of input. The answers go to descriptor N,
// each ended by a NUL byte: "R" first, then per file "+" when it opened, or "-" and the
// dynamic linker's text. The plugins'
// registrations go to this process's own copy of the loader and are never initialised.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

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

/// Opens one file and answers for it; false when the answer cannot be written.
bool scan(int fd, const std::string& path) {
    std::string answer;
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        answer = "+";
    } else {
        const char* error = ::dlerror();
        answer = std::string("-") + (error ? error : "");
    }
    answer.push_back('\0');
    return writeAll(fd, answer);
}

/// Scans the paths arriving on `fd` as they arrive. False on a read error or a last path
/// without its NUL.
bool scanArriving(int fd) {
    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return input.empty();
        input.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = input.find('\0', start)) != std::string::npos; start = end + 1)
            if (!scan(fd, input.substr(start, end - start)))
                return false;
        input.erase(0, start);
    }
}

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
    int fd = -1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fd" && i + 1 < argc) {
            if (!parseFd(argv[++i], fd))
                return 2;
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                paths.push_back(argv[i]);
        } else {
            paths.push_back(arg);
        }
    }
    if (fd < 0) {
        const char usage[] = "usage: plugin-scan --fd N [PATH...]\n";
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    // A plugin that loads plugins from its constructor must not start scans of its own here.
    ::unsetenv("PLUGIN_LOADER_GUARD");
    if (!writeAll(fd, std::string("R", 2)))
        _exit(2);
    if (paths.empty()) {
        if (!scanArriving(fd))
            _exit(2);
    } else {
        for (const std::string& path : paths)
            if (!scan(fd, path))
                _exit(2);
    }
    // Every answer is given: the plugins' destructors and exit handlers must not run.
    _exit(0);
}
