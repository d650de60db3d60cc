// plugin-sort on one very long line: the time and peak memory of whole runs at 64 MB and
// 256 MB, for one long name and for one long list of distinct features, and how they grow.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Sizes are counted in units of 1,048,576 bytes; the MB that main prints are these units.
constexpr std::size_t MiB = 1 << 20;

struct Run {
    double bestMs = 0;
    long peakKiB = 0;
    bool ok = true;
};

/// Writes `line` for `bytes` bytes of payload; returns false on a failed write.
bool writeLine(const std::string& path, bool manyFeatures, std::size_t bytes) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    std::string text;
    if (manyFeatures) {
        // Builds "p", a tab, then "w0 w1 w2 ", and so on. The rising number keeps the features
        // distinct, and the last one may carry the text a few bytes past the requested size.
        text = "p\t";
        for (unsigned long i = 0; text.size() < bytes; ++i) {
            text += 'w';
            text += std::to_string(i);
            text += ' ';
        }
        text += "\t\n";
    } else {
        // The name is exactly `bytes` long, which main relies on when it checks the output size.
        text.assign(bytes, 'n');
        text += "\t\t\n";
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing comes first so that it happens even after a short write; it also flushes, so a
    // failure there counts as well.
    return std::fclose(file) == 0 && written;
}

/// Runs `program input` `runs` times, standard output to `output`; best wall time, peak RSS.
Run timeRuns(const char* program, const std::string& input, const char* output, int runs) {
    Run result;
    for (int i = 0; i < runs; ++i) {
        // Started before the fork, so the time covers process start, the run and its exit.
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child < 0)
            return {0, 0, false};
        if (child == 0) {
            const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::execl(program, program, input.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _Exit skips flushing the stdio buffers copied from
            // the parent, which would otherwise print pending table rows twice; 127 makes the
            // parent report a failed run.
            std::_Exit(127);
        }
        int status = 0;
        struct rusage usage {};
        // wait4 gives the usage of this child alone. RUSAGE_CHILDREN would keep the largest peak
        // of all children so far, so a 64 MB run after a 256 MB one would show the wrong figure.
        if (::wait4(child, &status, 0, &usage) < 0 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return {0, 0, false};
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // The first run sets the value, because the initial 0 would win every comparison.
        result.bestMs = i == 0 ? ms : std::min(result.bestMs, ms);
        result.peakKiB = std::max(result.peakKiB, usage.ru_maxrss);
    }
    return result;
}

// Returns -1 when stat fails, which matches no expected size.
long long fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

} // namespace

int main(int argc, char** argv) {
    const char* program = PLUGIN_SORT_BINARY;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (argv[i][0] != '-')
            program = argv[i];
        else {
            std::fputs("usage: LongLineBench [--runs N] [PLUGIN_SORT]\n", stderr);
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/long-line-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own buffer, and `dir` then holds
    // the real name.
    if (!::mkdtemp(&dir[0])) {
        std::perror("LongLineBench: mkdtemp");
        return 2;
    }
    const std::string input = dir + "/line.txt";
    const std::string output = dir + "/out.txt";

    std::printf("%-14s %6s %10s %8s %10s\n", "line", "MB", "best ms", "MB/s", "peak MiB");
    bool met = true;
    for (const bool manyFeatures : {false, true}) {
        const char* const shape = manyFeatures ? "many features" : "one name";
        double previousMs = 0;
        for (const std::size_t megabytes : {64, 256}) {
            const std::size_t bytes = megabytes * MiB;
            if (!writeLine(input, manyFeatures, bytes)) {
                std::perror("LongLineBench: writing the line");
                // Leaves only the loop over sizes: the other shape is still measured, and the exit
                // status becomes 1.
                met = false;
                break;
            }
            const Run run = timeRuns(program, input, output.c_str(), runs);
            // One name prints itself; a plugin with many features prints its name.
            const long long expected = manyFeatures ? 2 : static_cast<long long>(bytes) + 1;
            // The size check catches a run that exits with 0 but prints the wrong amount: the 64
            // MB name must give 67,108,865 bytes with its newline, the feature list just "p" and a
            // newline.
            if (!run.ok || fileSize(output) != expected) {
                std::fprintf(stderr, "LongLineBench: %s failed on the %zu MB line\n", program,
                             megabytes);
                met = false;
                break;
            }
            std::printf("%-14s %6zu %10.1f %8.1f %10.1f\n", shape, megabytes, run.bestMs,
                        static_cast<double>(megabytes) * 1000 / run.bestMs,
                        static_cast<double>(run.peakKiB) / 1024);
            // Still 0 at the first size, so growth is judged only at the second: 400 ms then 1,800
            // ms gives 4.5, which is met.
            if (previousMs > 0) {
                const double growth = run.bestMs / previousMs;
                // Four times the input: linear gives 4, n log n a little more, quadratic 16.
                const bool near = growth <= 5;
                std::printf("%-14s 256 MB / 64 MB: %.2f x the time (target <= 5): %s\n", shape,
                            growth, near ? "met" : "MISSED");
                met = met && near;
            }
            previousMs = run.bestMs;
        }
    }
    // Both files must go first, since rmdir removes only an empty directory.
    std::remove(input.c_str());
    std::remove(output.c_str());
    ::rmdir(dir.c_str());
    return met ? 0 : 1;
}
