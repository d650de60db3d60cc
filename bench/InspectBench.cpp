// Inspecting a plugin directory against loading it: plugin-inspect and plugin-host, as whole
// processes, over the same directory of distinct plugin libraries made from one template.
#include "PluginSetGenerator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const NameSlot = "name@@@@@@@@";
const char* const ProvidesSlot = "prov@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";
const char* const RequiresSlot = "reqs@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Replaces every occurrence of `slot` by `text` padded with blanks to the slot's length;
/// returns how many there were.
int fill(std::string& image, const std::string& slot, std::string text) {
    text.resize(slot.size(), ' ');
    int found = 0;
    for (std::string::size_type at = image.find(slot); at != std::string::npos;
         at = image.find(slot, at + slot.size())) {
        image.replace(at, slot.size(), text);
        ++found;
    }
    return found;
}

/// Writes `count` plugins of a generated acyclic set into `dir`; false when the template
/// does not hold its placeholders in both the note and the registration.
bool makePlugins(const std::string& dir, std::uint32_t count) {
    const std::string image = readAll(INSPECT_BENCH_PLUGIN);
    const std::vector<GeneratedPlugin> plugins = generatePlugins(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string copy = image;
        char name[16];
        std::snprintf(name, sizeof name, "n%011u", i);
        if (fill(copy, NameSlot, name) < 2 || fill(copy, ProvidesSlot, plugins[i].provides) < 2 ||
            fill(copy, RequiresSlot, plugins[i].requires_) < 2) {
            std::fprintf(stderr, "inspect-bench: the template lacks its placeholders\n");
            return false;
        }
        char file[32];
        std::snprintf(file, sizeof file, "/libp%06u.so", i);
        std::ofstream out(dir + file, std::ios::binary);
        out << copy;
        if (!out)
            return false;
    }
    return true;
}

/// Runs a command with standard input and error from and to /dev/null; standard output to
/// `out` (or /dev/null). Returns the wall time in milliseconds, or -1 when it did not exit 0.
double timed(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(output, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Figures {
    double best = -1;
    double median = -1;
};

/// The figures of each command over `runs` rounds, the commands taking turns in each round so
/// that a change in the machine's load touches them all alike; none when one does not exit 0.
std::vector<Figures> interleaved(const std::vector<std::vector<std::string>>& commands, int runs) {
    std::vector<std::vector<double>> times(commands.size());
    for (int run = 0; run < runs; ++run)
        for (std::size_t c = 0; c < commands.size(); ++c) {
            const double ms = timed(commands[c]);
            if (ms < 0)
                return std::vector<Figures>();
            times[c].push_back(ms);
        }
    std::vector<Figures> figures;
    for (std::vector<double>& each : times) {
        std::sort(each.begin(), each.end());
        figures.push_back(Figures{each.front(), each[each.size() / 2]});
    }
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint32_t count = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // A third argument keeps the plugin directory there, for a profiler's runs.
    const std::string keep = argc > 3 ? argv[3] : "";
    char rootTemplate[] = "/tmp/inspect-bench-XXXXXX";
    const char* root = keep.empty() ? ::mkdtemp(rootTemplate) : keep.c_str();
    if (!root || (!keep.empty() && ::mkdir(root, 0755) != 0)) {
        std::perror("inspect-bench: mkdtemp");
        return 2;
    }
    const std::string dir = std::string(root) + "/p";
    int result = 0;
    if (::mkdir(dir.c_str(), 0755) != 0 || !makePlugins(dir, count)) {
        result = 2;
    } else {
        const std::vector<std::string> common{"--key", "bench",   "--search-path",
                                              root,    "--order", "p"};
        std::vector<std::string> host{PLUGIN_HOST_PATH};
        std::vector<std::string> inspect{PLUGIN_INSPECT_PATH};
        std::vector<std::string> metadataOnly{PLUGIN_INSPECT_PATH, "--no-resolve"};
        host.insert(host.end(), common.begin(), common.end());
        inspect.insert(inspect.end(), common.begin(), common.end());
        metadataOnly.insert(metadataOnly.end(), common.begin(), common.end());

        // Both must agree on the order before either is timed.
        const std::string hostOrder = std::string(root) + "/host.out";
        const std::string inspectOrder = std::string(root) + "/inspect.out";
        const bool ran = timed(host, hostOrder) >= 0 && timed(inspect, inspectOrder) >= 0;
        const std::string order = readAll(hostOrder);
        if (!ran || order != readAll(inspectOrder) ||
            std::count(order.begin(), order.end(), '\n') != static_cast<long>(count)) {
            std::fprintf(stderr, "inspect-bench: the two orders differ or are incomplete\n");
            result = 1;
        }
        std::vector<Figures> all;
        if (result == 0) {
            all = interleaved({host, inspect, metadataOnly}, runs);
            if (all.empty()) {
                std::fprintf(stderr, "inspect-bench: a run did not exit 0\n");
                result = 1;
            }
        }
        if (result == 0) {
            const Figures& loading = all[0];
            const Figures& inspecting = all[1];
            const Figures& reading = all[2];
            std::printf("%u plugin files, best and median of %d interleaved runs, whole "
                        "processes\n",
                        count, runs);
            std::printf("%-32s %10s %10s\n", "", "best ms", "median ms");
            std::printf("%-32s %10.1f %10.1f\n", "plugin-host --order (load)", loading.best,
                        loading.median);
            std::printf("%-32s %10.1f %10.1f\n", "plugin-inspect --order", inspecting.best,
                        inspecting.median);
            std::printf("%-32s %10.1f %10.1f\n", "plugin-inspect --no-resolve", reading.best,
                        reading.median);
            // Predicting every open (the default) must stay under a third of the load, by the
            // best run and by the median one.
            const bool met =
                inspecting.best * 3 < loading.best && inspecting.median * 3 < loading.median;
            std::printf("inspecting / loading: best %.2f, median %.2f (target: below 0.33): %s\n",
                        inspecting.best / loading.best, inspecting.median / loading.median,
                        met ? "met" : "not met");
            std::printf("--no-resolve / loading: best %.2f, median %.2f\n",
                        reading.best / loading.best, reading.median / loading.median);
            result = met ? 0 : 1;
        }
    }
    const std::string cleanup = "rm -rf '" + std::string(root) + "'";
    if (keep.empty() && std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "inspect-bench: could not remove %s\n", root);
    return result;
}
