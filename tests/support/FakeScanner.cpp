// A scan program that misbehaves on demand, for the guard's tests of its exchange: chosen by
// FAKE_SCANNER_MODE, "silent" never answers, "stream" answers the first exchange and then
// sends bytes without end, "linger" answers every file as opened and then never exits. It
// writes its process id to FAKE_SCANNER_PIDFILE when that is set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return std::to_string(static_cast<unsigned long long>(time.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(time.tv_nsec));
}

} // namespace

int main(int argc, char** argv) {
    // "--apart" asks for a reaper apart from this process, which this one never has.
    if ((argc != 3 && (argc != 4 || std::strcmp(argv[3], "--apart") != 0)) ||
        std::strcmp(argv[1], "--fd") != 0)
        return 2;
    const int fd = std::atoi(argv[2]);
    const char* mode = std::getenv("FAKE_SCANNER_MODE");
    const std::string chosen = mode ? mode : "";
    if (const char* file = std::getenv("FAKE_SCANNER_PIDFILE"))
        if (std::FILE* out = std::fopen(file, "w")) {
            std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
            std::fclose(out);
        }
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (chosen == "silent")
        for (;;)
            ::pause();
    std::string input;
    std::string token;
    long sequence = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = input.find('\0')) != std::string::npos;
             input.erase(0, end + 1)) {
            const std::string record = input.substr(0, end);
            if (token.empty()) {
                token = record + " ";
                if (!writeAll(fd, token + std::string("R", 2)))
                    return 1;
                if (chosen == "stream") {
                    const std::string endless(65536, 'x');
                    while (writeAll(fd, endless)) {
                    }
                    return 0;
                }
                continue;
            }
            const std::string answer = token + std::to_string(sequence++) + " " + now() + " +";
            if (!writeAll(fd, answer + std::string(1, '\0')))
                return 1;
        }
    }
    // The end of its input: a scan process would exit now.
    for (;;)
        ::pause();
}
