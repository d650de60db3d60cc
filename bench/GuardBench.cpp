// Guarded loads against unguarded ones over the same 1,000 plugin copies, each run a fresh
// process: the guard with its verdict cache warm, and cold (every file scanned, the host opening
// each once the scanner has proven it).
#include "LoadBenchSupport.h"

#include "guard/Guard.h"
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using LoadBench::nowMs;

int childRun(const std::string& mode, const std::string& root, const std::string& name) {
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

double runChild(const std::string& self, const std::string& args) {
    double ms = -1;
    if (FILE* out = ::popen((self + " --child " + args).c_str(), "r")) {
        if (std::fscanf(out, "%lf", &ms) != 1)
            ms = -1;
        ::pclose(out);
    }
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return childRun(argv[2], argv[3], argv[4]);
    if (argc < 2) {
        std::cerr << "usage: GuardBench BENCH_PLUGIN.so [REPETITIONS [PLUGINS]]\n";
        return 2;
    }
    const std::string plugin = argv[1];
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;
    const int plugins = argc > 3 ? std::atoi(argv[3]) : 1000;
    const std::string self = LoadBench::selfPath();
    if (self.empty())
        return 1;

    char rootTemplate[] = "/tmp/guardbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    LoadBench::makeCopies(plugin, root + "/plugins", plugins);
    ::setenv(Plugin::Impl::GuardCacheEnvVar, (root + "/guard.cache").c_str(), 1);
    ::unsetenv("V9_CURRENT_PACKAGE");
    ::unsetenv("TEST_PLUGIN_JSON_FPATH");
    ::unsetenv("FWK_PLUGIN_CTIME_LIMIT");

    const std::string args = root + " plugins";
    // Interleaved, so that a change in the machine's load touches every mode alike.
    std::vector<double> off, warm, cold;
    runChild(self, "cold " + args); // fills the cache for the warm runs
    for (int r = 0; r < repetitions; ++r) {
        off.push_back(runChild(self, "off " + args));
        warm.push_back(runChild(self, "warm " + args));
        cold.push_back(runChild(self, "cold " + args));
        runChild(self, "warm " + args); // leaves the cache warm again
    }
    std::system(("rm -rf " + root).c_str());

    const double offMs = *std::min_element(off.begin(), off.end());
    const double warmMs = *std::min_element(warm.begin(), warm.end());
    const double coldMs = *std::min_element(cold.begin(), cold.end());
    std::printf("%d plugins, %d runs of each mode, every run a fresh process\n", plugins,
                repetitions);
    std::printf("%-22s %10s %10s %10s\n", "mode", "best ms", "median ms", "vs off");
    std::printf("%-22s %10.2f %10.2f %10s\n", "guard off", offMs, median(off), "");
    std::printf("%-22s %10.2f %10.2f %9.2f%%\n", "guard on, cache warm", warmMs, median(warm),
                100.0 * (warmMs - offMs) / offMs);
    std::printf("%-22s %10.2f %10.2f %9.2fx\n", "guard on, cache cold", coldMs, median(cold),
                coldMs / offMs);
    const bool warmMet = warmMs <= offMs * 1.03;
    const bool coldMet = coldMs <= offMs * 1.3;
    std::printf("target: warm <= 3%% over off: %s; cold <= 1.3x off: %s\n",
                warmMet ? "met" : "NOT met", coldMet ? "met" : "NOT met");
    return warmMet && coldMet ? 0 : 3;
}
