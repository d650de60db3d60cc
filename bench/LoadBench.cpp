// Whole loads through loadPlugins against a bare readdir + dlopen loop over the same files, each
// run in a fresh process: without a plugin list, and with lists of 100 and 1,000 alternatives
// (all but one plain names of other files, and one wildcard that admits every plugin). Times
// are taken outside dlopen; with --callgrind, every process's instructions are counted instead.
#include "LoadBenchSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using LoadBench::dlopenMs;
using LoadBench::nowMs;

int bareLoop(const std::string& dir) {
    const double ms = LoadBench::bareLoopMs(dir);
    if (ms < 0)
        return 1;
    std::printf("%.3f %.3f\n", ms, dlopenMs());
    return 0;
}

int loaderRun(const std::string& root, const std::string& name) {
    const double start = nowMs();
    Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
    std::printf("%.3f %.3f\n", nowMs() - start, dlopenMs());
    return 0;
}

struct Run {
    double totalMs = -1;
    double dlopenMs = -1;
    double instructions = -1; ///< under callgrind only
};

// Runs this program as a child; under callgrind, also reads the instructions it counted.
Run runChild(const std::string& self, const std::string& args, const std::string& env,
             bool callgrind) {
    const std::string tool =
        callgrind ? "valgrind --tool=callgrind --callgrind-out-file=/dev/null " : "";
    const std::string command = env + " " + tool + self + " --child " + args + " 2>&1";
    Run run;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            double total = 0, linker = 0;
            if (const char* collected = std::strstr(line, "Collected : "))
                run.instructions = std::strtod(collected + 12, nullptr);
            else if (std::sscanf(line, "%lf %lf", &total, &linker) == 2)
                run.totalMs = total, run.dlopenMs = linker;
        }
        ::pclose(out);
    }
    return run;
}

// The fastest run is the one least disturbed by the rest of the machine.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// A list governing testPlugins with `alternatives` entries: plain names of files that are not
// there, then the wildcard that admits every plugin, so that each file is looked up among the
// names and then matched by the wildcard.
std::string writeList(const std::string& root, int alternatives) {
    const std::string list = root + "/list" + std::to_string(alternatives) + ".json";
    std::ofstream out(list);
    out << "{\"testPlugins\": [";
    for (int i = 0; i + 1 < alternatives; ++i)
        out << "\"libother" << i << ".so\", ";
    out << "\"libbench*.so\"]}\n";
    return list;
}

double target(int alternatives) {
    return alternatives >= 1000 ? 1.02 : 1.01;
}

const char* verdict(double ratio, int alternatives) {
    return ratio <= target(alternatives) ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        if (mode == "bare")
            return bareLoop(argv[3]);
        if (mode == "loader" && argc == 5)
            return loaderRun(argv[3], argv[4]);
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool callgrind = std::find(args.begin(), args.end(), "--callgrind") != args.end();
    args.erase(std::remove(args.begin(), args.end(), "--callgrind"), args.end());
    if (args.empty()) {
        std::cerr << "usage: LoadBench BENCH_PLUGIN.so [REPETITIONS] [--callgrind]\n";
        return 2;
    }
    const std::string plugin = args[0];
    const int repetitions = args.size() > 1 ? std::atoi(args[1].c_str()) : callgrind ? 3 : 7;
    const std::string self = LoadBench::selfPath();
    if (self.empty())
        return 1;

    char rootTemplate[] = "/tmp/loadbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    const int listSizes[] = {0, 100, 1000};
    std::vector<std::string> lists;
    for (int alternatives : listSizes)
        lists.push_back(alternatives ? writeList(root, alternatives) : "");

    if (callgrind) {
        // The dynamic linker's count varies by a few tenths of a per cent with the addresses
        // the kernel picks; the least of a few runs is the steadiest.
        std::printf("instructions (callgrind), least of %d runs each\n", repetitions);
        std::printf("%-6s %-18s %14s %14s %8s %7s\n", "N", "list", "bare Ir", "loader Ir", "ratio",
                    "target");
    } else {
        std::printf("fastest of %d runs each, every run a fresh process\n", repetitions);
        std::printf("%-6s %-18s %10s %10s %10s %10s %8s %7s\n", "N", "list", "bare ms", "loader ms",
                    "bare own", "loader own", "ratio", "target");
    }
    const std::vector<int> counts =
        callgrind ? std::vector<int>{1000} : std::vector<int>{100, 1000, 3000};
    for (int n : counts) {
        const std::string dir = root + "/testPlugins";
        LoadBench::makeCopies(plugin, dir, n);
        for (std::size_t l = 0; l < lists.size(); ++l) {
            const int alternatives = listSizes[l];
            const std::string env =
                "env -u VORN_TRACE " +
                (alternatives ? "V9_CURRENT_PACKAGE=bench TEST_PLUGIN_JSON_FPATH=" + lists[l]
                              : std::string("-u V9_CURRENT_PACKAGE -u TEST_PLUGIN_JSON_FPATH"));
            const std::string label =
                alternatives ? std::to_string(alternatives) + " alternatives" : "none";
            std::vector<double> bare, loader, bareOwn, loaderOwn, bareIr, loaderIr;
            for (int r = 0; r < repetitions; ++r) {
                const Run b = runChild(self, "bare " + dir, env, callgrind);
                const Run o = runChild(self, "loader " + root + " testPlugins", env, callgrind);
                bare.push_back(b.totalMs);
                loader.push_back(o.totalMs);
                bareOwn.push_back(b.totalMs - b.dlopenMs);
                loaderOwn.push_back(o.totalMs - o.dlopenMs);
                bareIr.push_back(b.instructions);
                loaderIr.push_back(o.instructions);
            }
            if (callgrind) {
                const double ratio = fastest(loaderIr) / fastest(bareIr);
                std::printf("%-6d %-18s %14.0f %14.0f %8.4f %7.2f %s\n", n, label.c_str(),
                            fastest(bareIr), fastest(loaderIr), ratio, target(alternatives),
                            verdict(ratio, alternatives));
            } else {
                // Wall times vary by several per cent between fresh processes; the time outside
                // dlopen, measured within each run, shows the loader's own cost far more
                // exactly. The ratio is the bare loop's time plus the loader's extra time
                // outside dlopen, over the bare loop's time.
                const double ratio =
                    (fastest(bare) + fastest(loaderOwn) - fastest(bareOwn)) / fastest(bare);
                std::printf("%-6d %-18s %10.2f %10.2f %10.2f %10.2f %8.4f %7.2f %s\n", n,
                            label.c_str(), fastest(bare), fastest(loader), fastest(bareOwn),
                            fastest(loaderOwn), ratio, target(alternatives),
                            n == 1000 ? verdict(ratio, alternatives) : "");
            }
            std::fflush(stdout);
        }
        std::system(("rm -rf " + dir).c_str());
    }
    std::system(("rm -rf " + root).c_str());
    return 0;
}
