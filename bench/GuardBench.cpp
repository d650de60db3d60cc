// Guarded loads against unguarded ones over the same 1,000 plugin copies, each run a fresh
// process: the guard with its verdict cache warm, and cold (every file scanned, the host opening
// each once the scanner has proven it). The modes run in rounds, one run of each per round in a
// rotating order, and the verdict is the median of the per-round ratios, so that the machine's
// drift touches every mode alike and one slow run does not decide it.
#include "LoadBenchSupport.h"

#include "guard/Guard.h"
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using LoadBench::nowMs;

const char* const Modes[] = {"off", "warm", "cold"};

/// The guard's own work over a warm cache, without the opens: reading the cache and looking up
/// each file, as a warm load does before each open; the best of a few rounds, in milliseconds.
double ownWarmWork(const std::string& directory) {
    std::vector<std::string> paths;
    if (DIR* stream = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(stream))
            if (entry->d_name[0] != '.')
                paths.push_back(directory + "/" + entry->d_name);
        ::closedir(stream);
    }
    double bestMs = -1;
    for (int round = 0; round < 9; ++round) {
        const double start = nowMs();
        Plugin::Impl::GuardSession session;
        session.begin(paths);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const Plugin::Impl::GuardVerdict verdict = session.verdict(i);
            if (verdict.blamed || !verdict.fromCache)
                return -1;
        }
        session.finish();
        const double ms = nowMs() - start;
        bestMs = bestMs < 0 ? ms : std::min(bestMs, ms);
    }
    return bestMs;
}

int childRun(const std::string& mode, const std::string& root, const std::string& name,
             const std::string& cache) {
    ::setenv(Plugin::Impl::GuardCacheEnvVar, cache.c_str(), 1);
    if (mode == "own") {
        std::printf("%.3f\n", ownWarmWork(root + "/" + name));
        return 0;
    }
    if (mode == "cold") {
        std::string error;
        if (!Plugin::Impl::forgetGuardCache(error))
            return 1;
    }
    Plugin::Impl::setGuardEnabled(mode != "off");
    const double start = nowMs();
    Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
    std::printf("%.3f\n", nowMs() - start);
    return 0;
}

std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

/// Runs one child, on `cpus` when that is not empty; its milliseconds, or -1.
double runChild(const std::string& self, const std::string& args, const std::vector<int>& cpus) {
    cpu_set_t saved, set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    const bool pin = !cpus.empty() && ::sched_getaffinity(0, sizeof saved, &saved) == 0 &&
                     ::sched_setaffinity(0, sizeof set, &set) == 0;
    double ms = -1;
    if (FILE* out = ::popen((self + " --child " + args).c_str(), "r")) {
        if (std::fscanf(out, "%lf", &ms) != 1)
            ms = -1;
        if (::pclose(out) != 0)
            ms = -1;
    }
    // What a run left to end by itself (the scanner's reaper, which the host does not wait for,
    // still ending the opener) comes to this process to reap: the next run starts without it.
    for (;;)
        if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR)
            break;
    if (pin)
        ::sched_setaffinity(0, sizeof saved, &saved);
    return ms;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

double median(const std::vector<double>& values) {
    return quantile(values, 0.5);
}

double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

bool sameFile(const std::string& path, const struct stat& before) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--child")
        return childRun(argv[2], argv[3], argv[4], argv[5]);
    bool pin = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--pin")
            pin = true;
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) {
        std::cerr << "usage: GuardBench [--pin] BENCH_PLUGIN.so [ROUNDS [PLUGINS]]\n";
        return 2;
    }
    const std::string plugin = args[0];
    const int rounds = std::max(1, args.size() > 1 ? std::atoi(args[1].c_str()) : 31);
    const int plugins = args.size() > 2 ? std::atoi(args[2].c_str()) : 1000;
    const std::string self = LoadBench::selfPath();
    if (self.empty())
        return 1;
    // The runs' children that outlive them come here (runChild); the hosts themselves do not
    // reap orphans, as a host seldom does.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // With --pin, the unguarded and the warm run of a round share one CPU, so that CPUs of
    // different speed (this machine's virtual CPUs differ by a third, and change) do not pass
    // for a difference between the two. The cold run is never pinned: its scanner inherits the
    // host's CPUs, and held to two of them the pair loses more to the scheduler than the
    // targets' free core gives.
    const std::vector<int> cpus = allowedCpus();
    pin = pin && cpus.size() >= 2;

    char rootTemplate[] = "/tmp/guardbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    LoadBench::makeCopies(plugin, root + "/plugins", plugins);
    ::unsetenv("V9_CURRENT_PACKAGE");
    ::unsetenv("TEST_PLUGIN_JSON_FPATH");
    ::unsetenv("FWK_PLUGIN_CTIME_LIMIT");
    ::unsetenv("PLUGIN_LOADER_PREFETCH");
    const std::string warmCache = root + "/warm.cache";
    const std::string coldCache = root + "/cold.cache";
    const std::string where = root + " plugins ";

    // The warm runs share one cache, filled once and never written again by them.
    runChild(self, std::string("cold ") + where + warmCache, {});
    runChild(self, std::string("warm ") + where + warmCache, {});
    struct stat warmBefore {};
    ::stat(warmCache.c_str(), &warmBefore);

    const std::string loadBefore = loadAverage();
    std::vector<double> times[3];
    std::vector<double> warmRatios, coldRatios;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        const int host = pin ? cpus[static_cast<std::size_t>(r) % cpus.size()] : -1;
        double round[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int mode = (r + k) % 3;
            std::vector<int> on;
            if (pin && mode != 2)
                on.push_back(host);
            round[mode] = runChild(
                self, std::string(Modes[mode]) + " " + where + (mode == 2 ? coldCache : warmCache),
                on);
            failed = failed || round[mode] < 0;
        }
        for (int mode = 0; mode < 3; ++mode)
            times[mode].push_back(round[mode]);
        warmRatios.push_back(round[1] / round[0]);
        coldRatios.push_back(round[2] / round[0]);
    }
    const double ownMs = runChild(self, std::string("own ") + where + warmCache, {});
    const bool warmStayed = sameFile(warmCache, warmBefore);
    const std::string loadAfter = loadAverage();
    std::system(("rm -rf " + root).c_str());
    if (failed) {
        std::cerr << "GuardBench: a run failed\n";
        return 1;
    }

    std::printf("%d plugins, %d rounds of one run of each mode (rotating order), every run a "
                "fresh process; %s\n",
                plugins, rounds,
                pin ? "the unguarded and warm runs of a round pinned to one CPU, cold not pinned"
                    : "not pinned");
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-22s %9s %9s %9s %9s %9s\n", "mode", "best ms", "median ms", "best/off",
                "med/off", "per-round");
    std::printf("%-22s %9.2f %9.2f\n", "guard off", best(times[0]), median(times[0]));
    const char* names[] = {"", "guard on, cache warm", "guard on, cache cold"};
    const std::vector<double>* ratios[] = {nullptr, &warmRatios, &coldRatios};
    for (int mode = 1; mode < 3; ++mode)
        std::printf("%-22s %9.2f %9.2f %9.3f %9.3f %9.3f\n", names[mode], best(times[mode]),
                    median(times[mode]), best(times[mode]) / best(times[0]),
                    median(times[mode]) / median(times[0]), median(*ratios[mode]));
    std::printf("per-round ratios, quartiles: warm %.3f to %.3f, cold %.3f to %.3f\n",
                quantile(warmRatios, 0.25), quantile(warmRatios, 0.75), quantile(coldRatios, 0.25),
                quantile(coldRatios, 0.75));
    std::printf("the guard's own warm work alone (reading the cache, one lookup and stat per "
                "file, no opens): %.2f ms, %.1f%% of the median unguarded load\n",
                ownMs, 100.0 * ownMs / median(times[0]));
    if (!warmStayed)
        std::printf("note: a warm run wrote the cache, so not every warm run was warm\n");
    const bool warmMet = median(warmRatios) <= 1.03;
    const bool coldMet = median(coldRatios) <= 1.3;
    std::printf("target (median of the per-round ratios): warm <= 1.03x off: %s; cold <= 1.3x "
                "off: %s\n",
                warmMet ? "met" : "NOT met", coldMet ? "met" : "NOT met");
    return warmMet && coldMet && warmStayed ? 0 : 3;
}
