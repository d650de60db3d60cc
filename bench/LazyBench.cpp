// Lazy loading against a full load of the same group over generated plugin sets, each load in
// a fresh process: 1,000 and 10,000 plugins in groups, with dependencies mostly within groups
// and with random ones.
#include "LazyPluginSet.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Run {
    double ms = -1;
    std::size_t files = 0; ///< plugins registered: one per file opened
};

// One load of `group` in a child process, so that nothing stays loaded between runs.
Run loadInChild(const std::string& root, const std::string& group, bool lazy) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return Run();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        Plugin::setLazyLoading("lazy", lazy);
        const double start = nowMs();
        Plugin::Impl::LoaderImpl::loadPlugins("lazy", "p", "", root, group);
        Run run;
        run.ms = nowMs() - start;
        run.files = Plugin::Impl::SorterLoader::instance("lazy")->pluginInfos_.size();
        const ssize_t written = ::write(pipeEnds[1], &run, sizeof run);
        ::_exit(written == sizeof run ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Run run;
    if (child < 0 || ::read(pipeEnds[0], &run, sizeof run) != sizeof run)
        run = Run();
    ::close(pipeEnds[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return run;
}

void keepFastest(Run& fastest, const Run& run) {
    if (run.ms >= 0 && (fastest.ms < 0 || run.ms < fastest.ms))
        fastest = run;
}

struct Case {
    const char* label;
    std::uint32_t plugins;
    std::uint32_t groupSize;
    double within;
    const char* group;
    double target; ///< the lazy load's time at most this share of the full one's; 0: none
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: LazyBench NOTED_TEMPLATE_PLUGIN [RUNS]\n", stderr);
        return 2;
    }
    const std::string templatePath = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char rootTemplate[] = "/tmp/lazy-bench-XXXXXX";
    if (!::mkdtemp(rootTemplate)) {
        std::perror("LazyBench");
        return 2;
    }
    const std::string root = rootTemplate;
    // Cold loads: the notes of every file are read.
    ::setenv("PLUGIN_LOADER_METADATA_CACHE", "", 1);

    const Case cases[] = {
        {"1,000, mostly within groups", 1000, 50, 0.97, "group010", 0.2},
        {"1,000, random dependencies", 1000, 50, 0.0, "group010", 0},
        {"10,000, mostly within groups", 10000, 100, 0.97, "group050", 0.03},
        {"10,000, random dependencies", 10000, 100, 0.0, "group050", 0},
    };
    std::printf("%-30s %14s %10s %10s %7s  %s\n", "plugin set", "group / opened", "full ms",
                "lazy ms", "ratio", "target");
    bool met = true;
    int n = 0;
    for (const Case& c : cases) {
        const std::string setRoot = root + "/set" + std::to_string(++n);
        const std::string dir = setRoot + "/p";
        ::mkdir(setRoot.c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        writeNotedPlugins(templatePath, dir,
                          generateGroupedPlugins(c.plugins, c.groupSize, c.within));
        // Full and lazy runs alternate, so that the machine's other work weighs on both alike;
        // a full load of 10,000 plugins takes seconds: once is enough to compare.
        Run full, lazy;
        for (int i = 0; i < runs; ++i) {
            if (i == 0 || c.plugins <= 1000)
                keepFastest(full, loadInChild(setRoot, c.group, false));
            keepFastest(lazy, loadInChild(setRoot, c.group, true));
        }
        const double ratio = full.ms > 0 ? lazy.ms / full.ms : -1;
        char target[64] = "";
        if (c.target > 0) {
            const bool ok = ratio >= 0 && ratio <= c.target;
            met = met && ok;
            std::snprintf(target, sizeof target, "<= %.2f %s", c.target, ok ? "met" : "MISSED");
        }
        std::printf("%-30s %7u / %-6zu %10.1f %10.1f %7.3f  %s\n", c.label, c.groupSize, lazy.files,
                    full.ms, lazy.ms, ratio, target);
        std::fflush(stdout);
        const std::string remove = "rm -rf '" + setRoot + "'";
        if (std::system(remove.c_str()) != 0)
            std::fprintf(stderr, "LazyBench: could not remove %s\n", setRoot.c_str());
    }

    // The notes pass against a stat per file: 10,000 plugins, mostly within groups.
    const Case& c = cases[2];
    const std::string setRoot = root + "/cached";
    const std::string dir = setRoot + "/p";
    ::mkdir(setRoot.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    writeNotedPlugins(templatePath, dir, generateGroupedPlugins(c.plugins, c.groupSize, c.within));
    const std::string cacheFile = setRoot + "/metadata.cache";
    ::setenv("PLUGIN_LOADER_METADATA_CACHE", cacheFile.c_str(), 1);
    const Run filling = loadInChild(setRoot, c.group, true);
    // Cold and warm runs alternate, so that the machine's other work weighs on both alike.
    Run cold, warm;
    for (int i = 0; i < 2 * runs; ++i) {
        ::setenv("PLUGIN_LOADER_METADATA_CACHE", i % 2 ? cacheFile.c_str() : "", 1);
        keepFastest(i % 2 ? warm : cold, loadInChild(setRoot, c.group, true));
    }
    const double ratio = cold.ms > 0 ? warm.ms / cold.ms : -1;
    const bool ok = ratio >= 0 && ratio <= 0.7;
    met = met && ok;
    std::printf("\n%-30s %10s %10s %10s %7s  %s\n", "lazy load, 10,000 plugins", "cold ms",
                "filling ms", "warm ms", "ratio", "target");
    std::printf("%-30s %10.1f %10.1f %10.1f %7.3f  <= 0.70 %s\n", c.label, cold.ms, filling.ms,
                warm.ms, ratio, ok ? "met" : "MISSED");
    const std::string remove = "rm -rf '" + setRoot + "'";
    if (std::system(remove.c_str()) != 0)
        std::fprintf(stderr, "LazyBench: could not remove %s\n", setRoot.c_str());
    ::rmdir(root.c_str());
    return met ? 0 : 1;
}
