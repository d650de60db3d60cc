// Runs a command several times with its output discarded; prints the best and median wall
// time in milliseconds and the largest peak resident set size in KiB of the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Forks and execs the command afresh for each run, one after another, and keeps a run's time and
// memory only if the child exits with 0. The first failure ends everything before any figures are
// printed: status 1 for the command, 2 for usage or a failed system call.
int main(int argc, char** argv) {
    if (argc < 4 || std::string(argv[2]) != "--") {
        std::fputs("usage: run-timed RUNS -- COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    // Text that is not a number gives 0, raised to 1 so that times is never empty below.
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<double> times;
    long peakKiB = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("run-timed: fork");
            return 2;
        }
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execvp(argv[3], argv + 3);
            std::perror("run-timed: exec");
            // Skips the exit handlers and stdio buffers inherited from the parent.
            std::_Exit(127);
        }
        int status = 0;
        struct rusage usage {};
        // Reports this child's own usage, not a total over earlier runs.
        if (::wait4(child, &status, 0, &usage) < 0) {
            std::perror("run-timed: wait4");
            return 2;
        }
        const auto end = std::chrono::steady_clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "run-timed: %s failed\n", argv[3]);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
    }
    std::sort(times.begin(), times.end());
    // With 4 runs the median is index 2, the upper middle value, not an average.
    std::printf("%.1f %.1f %ld\n", times.front(), times[times.size() / 2], peakKiB);
    return 0;
}
