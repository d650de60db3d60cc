// What recording a load costs: a bare readdir + dlopen loop, loadPlugins with no observer,
// and loadPlugins with a LoadRecorder installed, over the same plugins, each run a fresh
// process.
#include "LoadBenchSupport.h"

#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using LoadBench::dlopenMs;
using LoadBench::nowMs;

// Time spent in the recorder's registration callback, which runs inside dlopen.
double registeringMs = 0;

int bareLoop(const std::string& dir) {
    const double ms = LoadBench::bareLoopMs(dir);
    if (ms < 0)
        return 1;
    std::printf("%.3f %.3f 0 0\n", ms, dlopenMs());
    return 0;
}

/// Forwards every callback to a recorder, timing the registrations: they run inside
/// dlopen, whose time the runs set apart, yet they are the recorder's cost.
class TimedRegistrations : public Plugin::LoadRecorder {
public:
    void pluginRegistered(const Plugin::RegistrationRecord& registration) override {
        const double start = nowMs();
        LoadRecorder::pluginRegistered(registration);
        registeringMs += nowMs() - start;
    }
};

/// One load; with `record`, a LoadRecorder collects it, and the report is built and rendered
/// as JSON afterwards (timed apart: that is the host's choice, not part of the load).
int loaderRun(const std::string& root, const std::string& name, bool record, bool observe) {
    TimedRegistrations recorder;
    Plugin::LoadObserver empty;
    const double start = nowMs();
    if (record) {
        Plugin::LoadRecorder::Installed installed(recorder);
        Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
    } else if (observe) {
        // What the loader spends on reporting, to an observer that does nothing.
        Plugin::setLoadObserver(&empty);
        Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
        Plugin::setLoadObserver(nullptr);
    } else {
        Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
    }
    const double loadMs = nowMs() - start;
    double buildMs = 0, renderMs = 0;
    if (record) {
        const double buildStart = nowMs();
        const Plugin::LoadReport& report = recorder.report();
        buildMs = nowMs() - buildStart;
        const double renderStart = nowMs();
        std::ostringstream json;
        Plugin::writeReportJson(json, report);
        renderMs = nowMs() - renderStart;
        if (report.plugins.empty())
            return 1;
    }
    // The registrations' time counts as the recorder's own, not the linker's.
    std::printf("%.3f %.3f %.3f %.3f\n", loadMs, dlopenMs() - registeringMs, buildMs, renderMs);
    return 0;
}

struct Run {
    double totalMs = -1;
    double dlopenMs = -1;
    double buildMs = -1;
    double renderMs = -1;
};

Run runChild(const std::string& self, const std::string& args) {
    const std::string command =
        "env -u V9_CURRENT_PACKAGE -u TEST_PLUGIN_JSON_FPATH " + self + " --child " + args;
    Run run;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        if (std::fscanf(out, "%lf %lf %lf %lf", &run.totalMs, &run.dlopenMs, &run.buildMs,
                        &run.renderMs) != 4)
            run = Run();
        ::pclose(out);
    }
    return run;
}

double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        if (mode == "bare")
            return bareLoop(argv[3]);
        if ((mode == "loader" || mode == "observer" || mode == "recorder") && argc == 5)
            return loaderRun(argv[3], argv[4], mode == "recorder", mode == "observer");
        return 2;
    }
    if (argc < 2) {
        std::cerr << "usage: ReportBench BENCH_PLUGIN.so [REPETITIONS [N]]\n";
        return 2;
    }
    const std::string plugin = argv[1];
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;
    const int n = argc > 3 ? std::atoi(argv[3]) : 1000;
    const std::string self = LoadBench::selfPath();
    if (self.empty())
        return 1;

    char rootTemplate[] = "/tmp/reportbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    const std::string dir = root + "/plugins";
    LoadBench::makeCopies(plugin, dir, n);

    // Interleaved, so that a slow phase of the machine hits every mode alike.
    const int Modes = 4;
    std::vector<double> total[Modes], own[Modes], linker[Modes], build, render;
    const char* const modes[] = {"bare", "loader", "observer", "recorder"};
    const char* const titles[] = {"bare loop", "loader, no observer", "loader, empty observer",
                                  "loader + recorder"};
    for (int r = 0; r < repetitions; ++r)
        for (int m = 0; m < Modes; ++m) {
            const Run run = runChild(
                self, m == 0 ? "bare " + dir : std::string(modes[m]) + " " + root + " plugins");
            if (run.totalMs < 0) {
                std::cerr << "ReportBench: a " << modes[m] << " run failed\n";
                return 1;
            }
            total[m].push_back(run.totalMs);
            own[m].push_back(run.totalMs - run.dlopenMs);
            linker[m].push_back(run.dlopenMs);
            if (m == 3) {
                build.push_back(run.buildMs);
                render.push_back(run.renderMs);
            }
        }
    std::system(("rm -rf " + root).c_str());

    const double bare = fastest(total[0]);
    std::printf("%d plugins, no plugin list, fastest of %d runs each, every run a fresh process\n",
                n, repetitions);
    std::printf("%-22s %10s %10s %10s %12s %12s\n", "mode", "wall ms", "dlopen ms", "own ms",
                "wall diff", "own diff");
    for (int m = 0; m < Modes; ++m) {
        // The time outside dlopen, measured within each run, shows what the loader and the
        // recorder add far more exactly than wall times, which vary by several per cent.
        const double ownDiff = fastest(own[m]) - fastest(own[0]);
        std::printf("%-22s %10.2f %10.2f %10.2f %11.2f%% %11.2f%%\n", titles[m], fastest(total[m]),
                    fastest(linker[m]), fastest(own[m]), 100.0 * (fastest(total[m]) - bare) / bare,
                    100.0 * ownDiff / bare);
    }
    std::printf("reporting to an observer, over the plain loader: %.3f ms (%.2f%% of the bare "
                "loop)\n",
                fastest(own[2]) - fastest(own[1]),
                100.0 * (fastest(own[2]) - fastest(own[1])) / bare);
    std::printf("the recorder, over an empty observer: %.3f ms (%.2f%% of the bare loop)\n",
                fastest(own[3]) - fastest(own[2]),
                100.0 * (fastest(own[3]) - fastest(own[2])) / bare);
    std::printf("afterwards: building the report %.3f ms, rendering it as JSON %.3f ms\n",
                fastest(build), fastest(render));
    return 0;
}
