// The model of the dynamic linker on files built to make it slow or huge, against the dynamic
// linker itself: for a clean plugin and each of the three shapes (2,000 needed names over
// 2,000 run path directories all but the last missing; $ORIGIN repeated 1,000 times in 60 run
// path entries, in a directory of a 2,026-byte path; 50,000 symbols whose 16,381 GNU hash
// buckets share one chain), the time of dlopen on its files, and the time and peak memory
// (wait4) of plugin-inspect and plugin-host --report on its directory, with the targets: at
// most 10 times the dynamic linker's time plus 100 ms, at most 64 MB plus 4 times the files'
// size.
//   ModelShapeBench [RUNS [keep]] (default 5; best of the runs, the peak of the largest; with
//                                 keep, the files stay and their directory is printed)
#include "support/CraftedLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/// One run of a command: its wall time in milliseconds and its peak resident set in KiB.
struct Run {
    double ms = -1;
    long peakKiB = 0;
    int status = 0;
};

/// Runs `args` with all three standard streams on /dev/null, reading its peak through wait4.
Run timed(const std::vector<std::string>& args) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return run;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    struct rusage usage {};
    if (::wait4(child, &run.status, 0, &usage) != child)
        return run;
    run.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    return run;
}

/// The libraries of `dir`, in name order.
std::vector<std::string> librariesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(stream))
            if (std::strstr(entry->d_name, ".so"))
                names.push_back(dir + "/" + entry->d_name);
        ::closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The time dlopen(RTLD_NOW | RTLD_GLOBAL) takes on each library of `dir` in turn, in a fresh
/// child of this process, and the child's peak.
Run dlopenTime(const std::string& dir) {
    int channel[2];
    Run run;
    if (::pipe(channel) != 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& path : librariesOf(dir))
            ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const ssize_t ignored = ::write(channel[1], &ms, sizeof ms);
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    double ms = -1;
    if (::read(channel[0], &ms, sizeof ms) != sizeof ms)
        ms = -1;
    ::close(channel[0]);
    struct rusage usage {};
    ::wait4(child, &run.status, 0, &usage);
    run.ms = ms;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

/// The best time and the largest peak of `runs` runs of `measure`.
template <typename Measure> Run best(int runs, Measure measure) {
    Run result;
    for (int i = 0; i < runs; ++i) {
        const Run run = measure();
        if (run.ms < 0)
            return run;
        result.ms = result.ms < 0 ? run.ms : std::min(result.ms, run.ms);
        result.peakKiB = std::max(result.peakKiB, run.peakKiB);
        result.status = run.status;
    }
    return result;
}

std::size_t fileBytes(const std::string& dir) {
    std::size_t bytes = 0;
    for (const std::string& path : librariesOf(dir)) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0)
            bytes += static_cast<std::size_t>(status.st_size);
    }
    return bytes;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ModelShapeBench: %s\n", what);
        std::exit(2);
    }
}

/// The plugin directories below `root`, by name: the shapes and the clean plugin.
std::vector<std::pair<std::string, std::string>> buildShapes(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> shapes;
    const auto makeDir = [](const std::string& path) {
        check(::mkdir(path.c_str(), 0755) == 0, path.c_str());
    };

    makeDir(root + "/clean");
    {
        const std::string copy = "cp " INSPECT_BENCH_PLUGIN " " + root + "/clean/libclean.so";
        check(std::system(copy.c_str()) == 0, "cannot copy the clean plugin");
    }
    shapes.emplace_back("clean plugin", "clean");

    makeDir(root + "/runpath");
    makeDir(root + "/libs");
    check(CraftedLibrary().write(root + "/libs/libleaf.so"), "cannot write libleaf.so");
    CraftedLibrary runpath;
    for (int i = 0; i < 2000; ++i) {
        runpath.needed.push_back("libn" + std::to_string(i) + ".so");
        if (i + 1 < 2000)
            check(::symlink("libleaf.so", (root + "/libs/" + runpath.needed.back()).c_str()) == 0,
                  "cannot link a needed name");
    }
    runpath.haveRunpath = true;
    runpath.runpath = runPathOf(2000, root + "/missing/d", root + "/libs");
    check(runpath.write(root + "/runpath/libplugin.so"), "cannot write the run path shape");
    shapes.emplace_back("RUNPATH x NEEDED", "runpath");

    std::string deep = "origin";
    makeDir(root + "/" + deep);
    while (root.size() + deep.size() < 2026) {
        deep +=
            "/" + std::string(std::min<std::size_t>(200, 2026 - root.size() - deep.size()), 'd');
        makeDir(root + "/" + deep);
    }
    CraftedLibrary origin;
    origin.needed = {"libmissing-shape.so"};
    origin.haveRunpath = true;
    std::string origins;
    for (int i = 0; i < 1000; ++i)
        origins += "$ORIGIN";
    for (int i = 0; i < 60; ++i)
        origin.runpath += (i ? ":" : "") + origins;
    check(origin.write(root + "/" + deep + "/libplugin.so"), "cannot write the $ORIGIN shape");
    shapes.emplace_back("$ORIGIN expansion", deep);

    makeDir(root + "/chain");
    CraftedLibrary chain;
    chain.symbols = 50000;
    chain.buckets = 16381;
    chain.sharedChain = true;
    check(chain.write(root + "/chain/libchain.so"), "cannot write the shared chain shape");
    CraftedLibrary failing;
    failing.needed = {"libchain.so", "libmissing-shape.so"};
    failing.haveRunpath = true;
    failing.runpath = "$ORIGIN";
    check(failing.write(root + "/chain/libfails.so"), "cannot write the failing plugin");
    shapes.emplace_back("shared GNU hash chain", "chain");
    return shapes;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char rootTemplate[] = "/tmp/model-shape-bench-XXXXXX";
    check(::mkdtemp(rootTemplate) != nullptr, "cannot make a temporary directory");
    const std::string root = rootTemplate;
    const auto shapes = buildShapes(root);

    std::printf("%-22s %9s %9s  %-24s %-24s\n", "files", "bytes", "dlopen", "plugin-inspect",
                "plugin-host --report");
    bool within = true;
    for (const auto& shape : shapes) {
        const std::string dir = root + "/" + shape.second;
        const std::size_t bytes = fileBytes(dir);
        const Run linker = best(runs, [&] { return dlopenTime(dir); });
        const Run inspect = best(runs, [&] {
            return timed({PLUGIN_INSPECT_PATH, "--search-path", root, shape.second});
        });
        const Run report = best(runs, [&] {
            return timed({PLUGIN_HOST_PATH, "--report", "--search-path", root, shape.second});
        });
        const double timeLimit = 10 * linker.ms + 100;
        const double memoryLimitMiB = 64 + 4.0 * bytes / (1 << 20);
        const auto figure = [&](const Run& run) {
            const double mib = run.peakKiB / 1024.0;
            const bool ok = run.ms >= 0 && run.ms <= timeLimit && mib <= memoryLimitMiB;
            within = within && ok;
            char text[64];
            std::snprintf(text, sizeof text, "%8.1f ms %6.1f MB%s", run.ms, mib,
                          ok ? "" : " (over)");
            return std::string(text);
        };
        std::printf("%-22s %9zu %6.1f ms  %-24s %-24s\n", shape.first.c_str(), bytes, linker.ms,
                    figure(inspect).c_str(), figure(report).c_str());
        std::printf("%-22s %9s %9s  limits: %.1f ms, %.1f MB\n", "", "", "", timeLimit,
                    memoryLimitMiB);
    }
    std::printf("%s\n", within ? "every figure is within its limit" : "a figure is over its limit");
    if (argc > 2 && std::string(argv[2]) == "keep") {
        std::printf("files kept in %s\n", root.c_str());
    } else {
        const std::string remove = "rm -rf " + root;
        check(std::system(remove.c_str()) == 0, "cannot remove the temporary directory");
    }
    return within ? 0 : 1;
}
