// Plugins without global lookups, and the cold-start prefetch, side by side in one run:
//  1. plugin-host over N plugins built with the C runtime's weak references hidden (as
//     PLUGINLOADER_PLUGIN builds them) against a bare readdir + dlopen loop over the same
//     plugins built plainly, for N = 1,000, 3,000 and 10,000: wall time (fastest of a few fresh
//     processes), and with --callgrind the instructions at 1,000; the order and every trace
//     line of plugin-host are compared between the two builds first.
//  2. plugin-host over 1,000 and 3,000 plugins with the page cache cold (the files evicted
//     with `evict`) and warm, with and without --prefetch.
// The work directory must be on a disk file system (not tmpfs) for the eviction to matter.
#include "LoadBenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double ms = -1;
    double instructions = -1; ///< under callgrind only
    bool ok = false;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `args` with standard output and error into `output` (or /dev/null) and `extraEnvironment`
// added to the environment; with `callgrind`, under valgrind with `options` added, reading the
// instructions it counted.
Run run(std::vector<std::string> args, bool callgrind, const std::string& output = "/dev/null",
        const std::vector<std::string>& options = {},
        std::vector<std::string> extraEnvironment = {}) {
    // Of this process's own, so that two benchmarks at once never read each other's counts.
    const std::string counts =
        output == "/dev/null" ? "/tmp/fastload-callgrind." + std::to_string(::getpid()) + ".txt"
                              : output;
    if (callgrind) {
        std::vector<std::string> valgrind{"valgrind", "--tool=callgrind",
                                          "--callgrind-out-file=/dev/null"};
        valgrind.insert(valgrind.end(), options.begin(), options.end());
        args.insert(args.begin(), valgrind.begin(), valgrind.end());
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (callgrind)
        posix_spawn_file_actions_addopen(&actions, 2, counts.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    else
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Run result;
    const double start = LoadBench::nowMs();
    pid_t pid;
    int status = 0;
    std::vector<char*> environment;
    for (std::string& variable : extraEnvironment)
        environment.push_back(&variable[0]);
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.data()) == 0 &&
        ::waitpid(pid, &status, 0) == pid) {
        result.ms = LoadBench::nowMs() - start;
        result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (callgrind) {
        const std::string text = readAll(counts);
        const std::string::size_type at = text.find("Collected : ");
        if (at != std::string::npos)
            result.instructions = std::strtod(text.c_str() + at + 12, nullptr);
        if (counts != output)
            std::remove(counts.c_str());
    }
    return result;
}

double fastest(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

const char* verdict(double value, double limit) {
    return value <= limit ? "met" : "MISSED";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Setup {
    std::string self, host, evict, plain, hidden, root;
    int repetitions = 3;
    bool callgrind = false;
    std::vector<int> sizes{1000, 3000, 10000};
};

// The median of `values`, and the first and third quartiles (nearest rank).
struct Spread {
    double low, median, high;
};
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
    };
    return values.empty() ? Spread{-1, -1, -1} : Spread{at(0.25), at(0.5), at(0.75)};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::vector<std::string> hostArgs(const Setup& setup, const std::string& searchRoot,
                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args{setup.host, "--key", "bench", "--search-path", searchRoot};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("p");
    return args;
}

void hooks(const Setup& setup) {
    const std::string plainRoot = setup.root + "/a", hiddenRoot = setup.root + "/b";
    std::printf(
        "\n1. plugin-host over plugins built with the C runtime's weak references hidden,\n"
        "   against a bare readdir + dlopen(RTLD_NOW | RTLD_GLOBAL) loop over the same\n"
        "   plugins built plainly; %d rounds, each a fresh process of the three in an order\n"
        "   that rotates; fastest of each, and the median (quartiles) of the per-round\n"
        "   ratios of host hidden over bare plain, which the targets are judged on\n",
        setup.repetitions);
    std::printf("load average: %s\n", loadAverage().c_str());
    std::printf("%-6s %12s %12s %12s %10s %22s %7s\n", "N", "bare plain", "host plain",
                "host hidden", "ratio", "per-round median", "target");
    for (int n : setup.sizes) {
        ::mkdir(plainRoot.c_str(), 0755);
        ::mkdir(hiddenRoot.c_str(), 0755);
        LoadBench::makeCopies(setup.plain, plainRoot + "/p", n);
        LoadBench::makeCopies(setup.hidden, hiddenRoot + "/p", n);
        if (n == 1000) {
            // The same load, to the byte: order, traces and events.
            const std::string a = setup.root + "/order-a.txt", b = setup.root + "/order-b.txt";
            run(hostArgs(setup, plainRoot, {"--order", "--trace", "5"}), false, a);
            run(hostArgs(setup, hiddenRoot, {"--order", "--trace", "5"}), false, b);
            const std::string plainOut = readAll(a);
            const bool same =
                !plainOut.empty() && plainOut == replaced(readAll(b), hiddenRoot, plainRoot);
            std::printf("       order and traces (%zu bytes) of the two builds: %s\n",
                        plainOut.size(), same ? "byte-identical" : "DIFFERENT");
        }
        std::vector<double> bare, plain, hidden, perRound;
        for (int r = 0; r < setup.repetitions; ++r) {
            // Rotating the order spreads a drift of the machine's speed over the three.
            for (int k = 0; k < 3; ++k) {
                switch ((r + k) % 3) {
                case 0:
                    bare.push_back(
                        run({setup.self, "--child", "bare", plainRoot + "/p"}, false).ms);
                    break;
                case 1:
                    plain.push_back(run(hostArgs(setup, plainRoot), false).ms);
                    break;
                default:
                    hidden.push_back(run(hostArgs(setup, hiddenRoot), false).ms);
                }
            }
            perRound.push_back(hidden.back() / bare.back());
        }
        const double ratio = fastest(hidden) / fastest(bare);
        const Spread spread = spreadOf(perRound);
        const double limit = n == 10000 ? 0.55 : n == 3000 ? 0.70 : 0;
        char target[16] = "";
        if (limit > 0)
            std::snprintf(target, sizeof target, "%.2f", limit);
        std::printf("%-6d %10.1f ms %9.1f ms %9.1f ms %10.3f %8.3f (%.3f-%.3f) %7s %s\n", n,
                    fastest(bare), fastest(plain), fastest(hidden), ratio, spread.median,
                    spread.low, spread.high, target,
                    limit > 0 ? verdict(spread.median, limit) : "");
        if (setup.callgrind && n == 1000) {
            std::vector<double> bareIr, plainIr, hiddenIr;
            for (int r = 0; r < setup.repetitions; ++r) {
                bareIr.push_back(
                    run({setup.self, "--child", "bare", plainRoot + "/p"}, true).instructions);
                plainIr.push_back(run(hostArgs(setup, plainRoot), true).instructions);
                hiddenIr.push_back(run(hostArgs(setup, hiddenRoot), true).instructions);
            }
            const double irRatio = fastest(hiddenIr) / fastest(bareIr);
            std::printf("%-6s %12.0f %12.0f %12.0f %10.3f %7s %s   (instructions, callgrind)\n",
                        "1000", fastest(bareIr), fastest(plainIr), fastest(hiddenIr), irRatio,
                        "0.80", verdict(irRatio, 0.80));
            // The dynamic linker's own work: what dlopen costs less the plugins' constructors,
            // which are the plugins' code. Whoever calls dlopen on these files pays it.
            const std::vector<std::string> insideDlopen{
                "--collect-atstart=no", "--toggle-collect=dlopen@@GLIBC_2.34",
                "--toggle-collect=_GLOBAL__sub_I_BenchPlugin.cpp"};
            const double bareLinker = run({setup.self, "--child", "bare", plainRoot + "/p"}, true,
                                          "/dev/null", insideDlopen)
                                          .instructions;
            const double hiddenLinker =
                run(hostArgs(setup, hiddenRoot), true, "/dev/null", insideDlopen).instructions;
            std::printf("%-6s %12.0f %12s %12.0f %10.3f %7s %s   (inside dlopen, constructors "
                        "excluded)\n",
                        "1000", bareLinker, "", hiddenLinker, hiddenLinker / fastest(bareIr),
                        "0.80",
                        hiddenLinker / fastest(bareIr) <= 0.80 ? "reachable" : "out of reach");
            // In the bare loop the loader's library arrives with the first plugin, and every
            // later open adds itself to that library's scope; plugin-host links it from the
            // start. The same loop with the library preloaded, as plugin-host has it:
            const double barePreloaded =
                run({setup.self, "--child", "bare", plainRoot + "/p"}, true, "/dev/null", {},
                    {"LD_PRELOAD=" PLUGINLOADER_LIBRARY})
                    .instructions;
            std::printf("%-6s %12.0f %12s %12s %10.3f %7s     (bare plain with the loader's "
                        "library preloaded; ratio: host hidden over it)\n",
                        "1000", barePreloaded, "", "", fastest(hiddenIr) / barePreloaded, "");
        }
        std::fflush(stdout);
        std::system(("rm -rf " + plainRoot + " " + hiddenRoot).c_str());
    }
}

// What the prefetch's advice costs the loading thread on its own: open, WILLNEED and close of
// each file of `dir` in the directory's order, back to back, as the prefetch gives it.
double adviceMs(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = ::opendir(dir.c_str())) {
        while (const struct dirent* entry = ::readdir(stream))
            if (entry->d_name[0] != '.')
                names.push_back(dir + "/" + entry->d_name);
        ::closedir(stream);
    }
    const double start = LoadBench::nowMs();
    for (const std::string& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        ::close(fd);
    }
    return LoadBench::nowMs() - start;
}

void prefetch(const Setup& setup) {
    const std::string root = setup.root + "/c";
    const int repetitions = std::max(setup.repetitions, 5);
    std::printf("\n2. plugin-host over plugins built with the weak references hidden, page cache\n"
                "   cold (files evicted before each run) and warm, without and with --prefetch;\n"
                "   fastest of %d fresh processes each, interleaved\n",
                repetitions);
    std::printf("%-6s %12s %12s %8s %7s %12s %12s %8s %7s\n", "N", "cold", "cold+pf", "ratio",
                "target", "warm", "warm+pf", "ratio", "target");
    for (int n : {1000, 3000}) {
        ::mkdir(root.c_str(), 0755);
        LoadBench::makeCopies(setup.hidden, root + "/p", n);
        const std::string evicted = setup.root + "/evict.txt";
        std::vector<double> cold, coldPrefetch, warm, warmPrefetch, advice;
        for (int r = 0; r < repetitions; ++r) {
            run({setup.evict, root + "/p"}, false, evicted);
            if (r == 0)
                std::printf("       %s", readAll(evicted).c_str());
            cold.push_back(run(hostArgs(setup, root), false).ms);
            run({setup.evict, root + "/p"}, false);
            coldPrefetch.push_back(run(hostArgs(setup, root, {"--prefetch"}), false).ms);
            warm.push_back(run(hostArgs(setup, root), false).ms);
            warmPrefetch.push_back(run(hostArgs(setup, root, {"--prefetch"}), false).ms);
            run({setup.evict, root + "/p"}, false);
            advice.push_back(adviceMs(root + "/p"));
        }
        const double coldRatio = fastest(coldPrefetch) / fastest(cold);
        const double warmRatio = fastest(warmPrefetch) / fastest(warm);
        std::printf("%-6d %9.1f ms %9.1f ms %8.3f %7s %9.1f ms %9.1f ms %8.3f %7s %s\n", n,
                    fastest(cold), fastest(coldPrefetch), coldRatio, n == 1000 ? "0.60" : "",
                    fastest(warm), fastest(warmPrefetch), warmRatio, n == 1000 ? "1.01" : "",
                    n == 1000 ? (coldRatio <= 0.6 && warmRatio <= 1.01 ? "met" : "MISSED") : "");
        // A cold load with the prefetch cannot beat a warm one plus the advice it gives.
        std::printf("       advice alone (open + WILLNEED + close of each evicted file): %.1f ms;"
                    " (warm + advice) / cold = %.3f\n",
                    fastest(advice), (fastest(warm) + fastest(advice)) / fastest(cold));
        std::fflush(stdout);
        std::system(("rm -rf " + root).c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child" && std::string(argv[2]) == "bare")
        return LoadBench::bareLoopMs(argv[3]) < 0 ? 1 : 0;
    Setup setup;
    setup.self = LoadBench::selfPath();
    setup.host = PLUGIN_HOST_PATH;
    setup.evict = EVICT_PATH;
    setup.plain = BENCH_PLAIN_PLUGIN;
    setup.hidden = BENCH_HIDDEN_PLUGIN;
    setup.root = BENCH_WORK_DIR;
    bool onlyHooks = false, onlyPrefetch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--callgrind")
            setup.callgrind = true;
        else if (arg == "--hooks")
            onlyHooks = true;
        else if (arg == "--prefetch")
            onlyPrefetch = true;
        else if (arg == "--root" && i + 1 < argc)
            setup.root = argv[++i];
        else if (arg == "--repetitions" && i + 1 < argc)
            setup.repetitions = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--sizes" && i + 1 < argc) {
            setup.sizes.clear();
            for (const char* at = argv[++i]; *at;) {
                char* end = nullptr;
                setup.sizes.push_back(static_cast<int>(std::strtol(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *at)
                    break;
            }
        } else {
            std::fputs("usage: FastLoadBench [--callgrind] [--hooks | --prefetch] "
                       "[--repetitions N] [--sizes N,N...] [--root DIR]\n",
                       stderr);
            return 2;
        }
    }
    for (const char* name :
         {"VORN_TRACE", "V9_CURRENT_PACKAGE", "TEST_PLUGIN_JSON_FPATH", "FWK_PLUGIN_CTIME_LIMIT",
          "PLUGIN_LOADER_PREFETCH", "PLUGIN_LOADER_GUARD", "PLUGIN_LOADER_LAZY"})
        ::unsetenv(name);
    ::mkdir(setup.root.c_str(), 0755);
    std::printf("work directory %s, %ld CPUs\n", setup.root.c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
    if (!onlyPrefetch)
        hooks(setup);
    if (!onlyHooks)
        prefetch(setup);
    return 0;
}
