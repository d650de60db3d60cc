// Whole loads through loadPlugins (no observer) and through plugin-host (a load recorder and
// the watch of endings) against a bare readdir + dlopen loop over the same files, each run in a
// fresh process. Fixture B: independent plugins, without a plugin list and with lists of 100
// and 1,000 alternatives (all but one plain names of other files, and one wildcard that admits
// every plugin); fixture A: plugin k provides fk and requires f(k/2), a tree, without a list and
// with 100 alternatives. Times are taken outside dlopen; with --callgrind, every process's
// instructions are counted instead, and with --parts the loader's own work is split by part.
#include "LoadBenchSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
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
    double instructions = -1;            ///< under callgrind only
    std::map<std::string, double> parts; ///< with --parts: inclusive instructions by part
};

// The parts of a load, each the inclusive instructions of the functions named (the first
// found of each list counts; a part's functions never call one another).
const std::vector<std::pair<std::string, std::vector<std::string>>> Parts = {
    {"admission", {"Plugin::Impl::admitReported("}},
    {"registration",
     {"Plugin::Impl::SorterLoader::registerObserved(",
      "Plugin::Impl::SorterLoader::registerPlugin("}},
    {"report",
     {"Plugin::LoadRecorder::fileDecided(", "Plugin::LoadRecorder::pluginRegistered(",
      "Plugin::LoadRecorder::initStarted(", "Plugin::LoadRecorder::initFinished(",
      "Plugin::LoadRecorder::sortFinished(", "Plugin::LoadRecorder::loadStarted(",
      "Plugin::LoadRecorder::loadFinished("}},
    {"sort", {"PluginGraph::topoSort("}},
    {"inits", {"Plugin::Impl::SorterLoader::initialise("}},
};

// Sums the parts from a callgrind output file. registerObserved calls registerPlugin: only the
// first of the registration functions found counts.
std::map<std::string, double> readParts(const std::string& file) {
    std::map<std::string, double> parts;
    const std::string command = "callgrind_annotate --inclusive=yes --threshold=100 " + file;
    std::map<std::string, double> inclusive;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[8192];
        while (std::fgets(line, sizeof line, out)) {
            std::string text = line;
            std::string digits;
            std::size_t at = text.find_first_not_of(' ');
            for (; at < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == ',');
                 ++at)
                if (text[at] != ',')
                    digits += text[at];
            if (digits.empty())
                continue;
            for (const auto& part : Parts)
                for (const std::string& function : part.second)
                    if (text.find(":" + function) != std::string::npos)
                        inclusive[function] += std::strtod(digits.c_str(), nullptr);
        }
        ::pclose(out);
    }
    for (const auto& part : Parts) {
        double sum = 0;
        for (const std::string& function : part.second) {
            const auto found = inclusive.find(function);
            if (found == inclusive.end())
                continue;
            sum += found->second;
            if (part.first == "registration")
                break;
        }
        parts[part.first] = sum;
    }
    return parts;
}

// Runs `command` (this program as a child, or plugin-host); under callgrind, also reads the
// instructions it counted, and with `parts` the instructions of each part of the load.
Run runChild(const std::string& command, const std::string& env, bool callgrind, bool parts) {
    const std::string out = "/tmp/loadbench-callgrind." + std::to_string(::getpid());
    const std::string tool = callgrind ? "valgrind --tool=callgrind --callgrind-out-file=" +
                                             (parts ? out : std::string("/dev/null")) + " "
                                       : "";
    const std::string line = env + " " + tool + command + " 2>&1";
    Run run;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char text[4096];
        while (std::fgets(text, sizeof text, pipe)) {
            double total = 0, linker = 0;
            if (const char* collected = std::strstr(text, "Collected : "))
                run.instructions = std::strtod(collected + 12, nullptr);
            else if (std::sscanf(text, "%lf %lf", &total, &linker) == 2)
                run.totalMs = total, run.dlopenMs = linker;
        }
        ::pclose(pipe);
    }
    if (callgrind && parts) {
        run.parts = readParts(out);
        std::remove(out.c_str());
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

// plugin-host's instructions over the bare loop's: at most 1.01 without a list on the tree,
// 1.015 with one.
double target(char fixture, int alternatives) {
    return fixture == 'A' && alternatives == 0 ? 1.01 : 1.015;
}

const char* verdict(double ratio, double limit) {
    return ratio <= limit ? "met" : "MISSED";
}

struct Case {
    char fixture;
    int alternatives;
};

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
    const auto flag = [&](const char* name) {
        const bool found = std::find(args.begin(), args.end(), name) != args.end();
        args.erase(std::remove(args.begin(), args.end(), name), args.end());
        return found;
    };
    const bool parts = flag("--parts");
    const bool callgrind = flag("--callgrind") || parts;
    if (args.empty()) {
        std::cerr << "usage: LoadBench BENCH_PLUGIN.so [REPETITIONS] [--callgrind | --parts]\n";
        return 2;
    }
    const std::string plugin = args[0];
    const std::string treePlugin = BENCH_TREE_PLUGIN;
    const std::string host = PLUGIN_HOST_PATH;
    const int repetitions = args.size() > 1 ? std::atoi(args[1].c_str())
                            : parts         ? 1
                            : callgrind     ? 3
                                            : 7;
    const std::string self = LoadBench::selfPath();
    if (self.empty())
        return 1;

    char rootTemplate[] = "/tmp/loadbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    std::map<int, std::string> lists;
    for (int alternatives : {100, 1000})
        lists[alternatives] = writeList(root, alternatives);

    if (callgrind) {
        // The dynamic linker's count varies by a few tenths of a per cent with the addresses
        // the kernel picks; the least of a few runs is the steadiest.
        std::printf("instructions (callgrind), least of %d runs each; fixture A: a tree, B: "
                    "independent plugins\n",
                    repetitions);
        std::printf("%-6s %-3s %-18s %12s %12s %12s %8s %8s %7s\n", "N", "fx", "list", "bare Ir",
                    "loader Ir", "host Ir", "loader", "host", "target");
    } else {
        std::printf("fastest of %d runs each, every run a fresh process; fixture A: a tree, B: "
                    "independent plugins\n",
                    repetitions);
        std::printf("%-6s %-3s %-18s %9s %9s %9s %9s %9s %9s %8s %8s\n", "N", "fx", "list",
                    "bare ms", "loader ms", "host ms", "bare own", "loader own", "host own",
                    "loader", "host");
    }
    const std::vector<int> counts =
        callgrind ? std::vector<int>{1000} : std::vector<int>{100, 1000, 3000};
    const Case cases[] = {{'A', 0}, {'A', 100}, {'B', 0}, {'B', 100}, {'B', 1000}};
    std::vector<std::string> partLines;
    for (int n : counts) {
        const std::string dir = root + "/testPlugins";
        char copied = 0;
        for (const Case& c : cases) {
            if (copied != c.fixture) {
                std::system(("rm -rf " + dir).c_str());
                LoadBench::makeCopies(c.fixture == 'A' ? treePlugin : plugin, dir, n);
                copied = c.fixture;
            }
            const int alternatives = c.alternatives;
            const std::string env =
                "env -u VORN_TRACE " +
                (alternatives
                     ? "V9_CURRENT_PACKAGE=bench TEST_PLUGIN_JSON_FPATH=" + lists[alternatives]
                     : std::string("-u V9_CURRENT_PACKAGE -u TEST_PLUGIN_JSON_FPATH"));
            const std::string label =
                alternatives ? std::to_string(alternatives) + " alternatives" : "none";
            std::vector<double> bare, loader, hosted, bareOwn, loaderOwn, hostOwn, bareIr, loaderIr,
                hostIr;
            Run bareParts, loaderParts, hostParts;
            for (int r = 0; r < repetitions; ++r) {
                const Run b = runChild(self + " --child bare " + dir, env, callgrind, parts);
                const Run o = runChild(self + " --child loader " + root + " testPlugins", env,
                                       callgrind, parts);
                // plugin-host prints nothing of a load that went well; its time is read from
                // its report only when timed, so it is counted, not timed, here.
                const Run h = runChild(host + " --key bench --search-path " + root + " testPlugins",
                                       env, callgrind, parts);
                bare.push_back(b.totalMs);
                loader.push_back(o.totalMs);
                bareOwn.push_back(b.totalMs - b.dlopenMs);
                loaderOwn.push_back(o.totalMs - o.dlopenMs);
                bareIr.push_back(b.instructions);
                loaderIr.push_back(o.instructions);
                hostIr.push_back(h.instructions);
                if (parts)
                    bareParts = b, loaderParts = o, hostParts = h;
            }
            if (callgrind) {
                const double loaderRatio = fastest(loaderIr) / fastest(bareIr);
                const double hostRatio = fastest(hostIr) / fastest(bareIr);
                const double limit = target(c.fixture, alternatives);
                std::printf("%-6d %-3c %-18s %12.0f %12.0f %12.0f %8.4f %8.4f %7.3f %s%s\n", n,
                            c.fixture, label.c_str(), fastest(bareIr), fastest(loaderIr),
                            fastest(hostIr), loaderRatio, hostRatio, limit,
                            verdict(hostRatio, limit),
                            loaderRatio < hostRatio ? "" : " (loader not below host)");
                if (parts) {
                    char text[512];
                    std::snprintf(text, sizeof text,
                                  "%-3c %-18s per file: extra over bare loader %6.0f host %6.0f |",
                                  c.fixture, label.c_str(),
                                  (fastest(loaderIr) - fastest(bareIr)) / n,
                                  (fastest(hostIr) - fastest(bareIr)) / n);
                    std::string line = text;
                    for (const auto& part : Parts) {
                        std::snprintf(text, sizeof text, " %s %.0f/%.0f", part.first.c_str(),
                                      loaderParts.parts[part.first] / n,
                                      hostParts.parts[part.first] / n);
                        if (part.first == "registration")
                            std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                                          " (bare %.0f)", bareParts.parts[part.first] / n);
                        line += text;
                    }
                    partLines.push_back(line);
                }
            } else {
                // Wall times vary by several per cent between fresh processes; the time outside
                // dlopen, measured within each run, shows the loader's own cost far more
                // exactly. The ratio is the bare loop's time plus the loader's extra time
                // outside dlopen, over the bare loop's time.
                const double ratio =
                    (fastest(bare) + fastest(loaderOwn) - fastest(bareOwn)) / fastest(bare);
                std::printf("%-6d %-3c %-18s %9.2f %9.2f %9s %9.2f %9.2f %9s %8.4f %8s\n", n,
                            c.fixture, label.c_str(), fastest(bare), fastest(loader), "-",
                            fastest(bareOwn), fastest(loaderOwn), "-", ratio, "-");
            }
            std::fflush(stdout);
        }
        std::system(("rm -rf " + dir).c_str());
    }
    if (!partLines.empty()) {
        std::printf("\nthe loader's own work per file, instructions inclusive, loadPlugins / "
                    "plugin-host (the bare loop registers too)\n");
        for (const std::string& line : partLines)
            std::printf("%s\n", line.c_str());
    }
    std::system(("rm -rf " + root).c_str());
    return 0;
}
