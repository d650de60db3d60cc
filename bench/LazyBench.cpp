// Lazy loading against a full load of the same group over generated plugin sets, each load in
// a fresh process: 1,000 and 10,000 plugins in groups, with dependencies mostly within groups
// and with random ones. A lazy load is timed cold (no metadata cache: every file's notes read,
// the deferred files the verdict depends on modelled) and warm (the cache holds the notes and
// the model's verdicts); the kinds of load take turns in each round, and the medians count.
#include "LazyPluginSet.h"
#include "loader/LazyVerdict.h"
#include "loader/MetadataCache.h"
#include "system/LinkerView.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

/// What one child measured: the whole load, or the parts of a cold lazy load's own work.
struct Run {
    double ms = -1;
    std::size_t files = 0; ///< plugins registered: one per file opened
    double notesMs = -1, modelMs = -1;
    std::size_t modelled = 0;
};

// Runs `work` in a child process, so that nothing stays loaded between runs.
template <typename Work> Run inChild(Work work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return Run();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const Run run = work();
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

Run load(const std::string& root, const std::string& group, bool lazy, const std::string& cache) {
    ::setenv("PLUGIN_LOADER_METADATA_CACHE", cache.c_str(), 1);
    return inChild([&] {
        Plugin::setLazyLoading("lazy", lazy);
        const double start = nowMs();
        Plugin::Impl::LoaderImpl::loadPlugins("lazy", "p", "", root, group);
        Run run;
        run.ms = nowMs() - start;
        run.files = Plugin::Impl::SorterLoader::instance("lazy")->pluginInfos_.size();
        return run;
    });
}

// A cold lazy load's two passes over every file, timed apart: the notes, and the model of the
// dynamic linker over all of them (a load models as far as the last file the verdict depends
// on). With `cache`, the verdicts come from it and `modelled` says how many files were not.
Run parts(const std::string& dir, std::size_t count, const std::string& cache) {
    ::setenv("PLUGIN_LOADER_METADATA_CACHE", cache.c_str(), 1);
    return inChild([&] {
        Run run;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i) {
            std::string number = std::to_string(i);
            paths.push_back(dir + "/libplugin" + std::string(10 - number.size(), '0') + number +
                            ".so");
        }
        double start = nowMs();
        Plugin::Impl::MetadataReader reader;
        std::vector<Plugin::Impl::LazyFile> files;
        for (const std::string& path : paths)
            files.push_back(reader.read(path));
        run.notesMs = nowMs() - start;
        start = nowMs();
        Plugin::Impl::DeferredOpenCheck check(files, Plugin::Impl::System::loadedObjects(), reader);
        check.wouldFail(files.size() - 1);
        run.modelMs = nowMs() - start;
        run.modelled = check.modelled();
        return run;
    });
}

double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
                 values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Case {
    const char* label;
    std::uint32_t plugins;
    std::uint32_t groupSize;
    double within;
    const char* group;
    double warmTarget; ///< a warm lazy load at most this share of the full one; 0: none
    double coldTarget; ///< the same for a cold one
    double warmOfCold; ///< a warm lazy load at most this share of a cold one; 0: none
};

std::string verdict(double ratio, double target, bool& met) {
    if (target <= 0)
        return "";
    const bool ok = ratio >= 0 && ratio <= target;
    met = met && ok;
    char text[32];
    std::snprintf(text, sizeof text, "<= %.2f %s", target, ok ? "met" : "MISSED");
    return text;
}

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

    const Case cases[] = {
        {"1,000, mostly within groups", 1000, 50, 0.97, "group010", 0.2, 0.5, 0},
        {"1,000, random dependencies", 1000, 50, 0.0, "group010", 0, 0, 0},
        {"10,000, mostly within groups", 10000, 100, 0.97, "group050", 0.03, 0, 0.7},
        {"10,000, random dependencies", 10000, 100, 0.0, "group050", 0, 0, 0},
    };
    std::printf("load average %s; medians of %d interleaved rounds (a full load of 10,000: 2)\n",
                loadAverage().c_str(), runs);
    std::printf("%-30s %14s %9s %9s %9s %6s %6s  %s\n", "plugin set", "group / opened", "full ms",
                "cold ms", "warm ms", "cold", "warm", "targets (cold, warm)");
    bool met = true;
    int n = 0;
    for (const Case& c : cases) {
        const std::string setRoot = root + "/set" + std::to_string(++n);
        const std::string dir = setRoot + "/p";
        const std::string cache = setRoot + "/metadata.cache";
        ::mkdir(setRoot.c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        writeNotedPlugins(templatePath, dir,
                          generateGroupedPlugins(c.plugins, c.groupSize, c.within));
        load(setRoot, c.group, true, cache); // fills the cache
        std::vector<double> full, cold, warm;
        std::size_t opened = 0;
        for (int i = 0; i < runs; ++i) {
            if (c.plugins <= 1000 || i < 2)
                full.push_back(load(setRoot, c.group, false, "").ms);
            const Run coldRun = load(setRoot, c.group, true, "");
            cold.push_back(coldRun.ms);
            opened = coldRun.files;
            warm.push_back(load(setRoot, c.group, true, cache).ms);
        }
        const double fullMs = median(full), coldMs = median(cold), warmMs = median(warm);
        const double coldRatio = fullMs > 0 ? coldMs / fullMs : -1;
        const double warmRatio = fullMs > 0 ? warmMs / fullMs : -1;
        std::string targets = verdict(coldRatio, c.coldTarget, met);
        const std::string warmVerdict = verdict(warmRatio, c.warmTarget, met);
        targets += (targets.empty() || warmVerdict.empty() ? "" : ", ") + warmVerdict;
        if (c.warmOfCold > 0) {
            char ofCold[64];
            std::snprintf(ofCold, sizeof ofCold, "; warm %.3f of cold ",
                          coldMs > 0 ? warmMs / coldMs : -1);
            targets += ofCold + verdict(coldMs > 0 ? warmMs / coldMs : -1, c.warmOfCold, met);
        }
        std::printf("%-30s %7u / %-6zu %9.1f %9.1f %9.1f %6.3f %6.3f  %s\n", c.label, c.groupSize,
                    opened, fullMs, coldMs, warmMs, coldRatio, warmRatio, targets.c_str());
        std::fflush(stdout);
        if (c.within > 0) {
            // Where a cold load's time goes: the two passes over every file, timed apart.
            std::vector<double> notes, model, warmModel;
            std::size_t modelled = 0;
            for (int i = 0; i < runs; ++i) {
                const Run coldParts = parts(dir, c.plugins, "");
                notes.push_back(coldParts.notesMs);
                model.push_back(coldParts.modelMs);
                const Run warmParts = parts(dir, c.plugins, cache);
                warmModel.push_back(warmParts.modelMs);
                modelled = warmParts.modelled;
            }
            std::printf("%-30s   cold: notes of every file %.1f ms, the model over every file "
                        "%.1f ms; warm: verdicts %.1f ms, %zu files modelled\n",
                        "", median(notes), median(model), median(warmModel), modelled);
        }
        const std::string remove = "rm -rf '" + setRoot + "'";
        if (std::system(remove.c_str()) != 0)
            std::fprintf(stderr, "LazyBench: could not remove %s\n", setRoot.c_str());
    }
    std::printf("load average %s\n", loadAverage().c_str());
    ::rmdir(root.c_str());
    return met ? 0 : 1;
}
