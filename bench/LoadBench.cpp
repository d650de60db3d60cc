// Whole loads through loadPlugins against a bare readdir + dlopen loop over the same files,
// each run in a fresh process, with and without a 100-alternative plugin list.
#include <Orto/PluginLoader/PluginLoader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Time spent inside the dynamic linker's dlopen in this process.
double dlopenMs = 0;

} // namespace

// Interposes dlopen for the loader and the bare loop alike (the executable comes first in the
// lookup scope), so that a run can tell the linker's time from everything else.
extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    using Real = void* (*)(const char*, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "dlopen"));
    const double start = nowMs();
    void* handle = real(file, mode);
    dlopenMs += nowMs() - start;
    return handle;
}

namespace {

int bareLoop(const std::string& dir) {
    const double start = nowMs();
    DIR* stream = ::opendir(dir.c_str());
    if (!stream)
        return 1;
    while (struct dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + entry->d_name;
        ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    ::closedir(stream);
    std::printf("%.3f %.3f\n", nowMs() - start, dlopenMs);
    return 0;
}

int loaderRun(const std::string& root, const std::string& name) {
    const double start = nowMs();
    Plugin::Impl::LoaderImpl::loadPlugins("bench", name, "", root, "");
    std::printf("%.3f %.3f\n", nowMs() - start, dlopenMs);
    return 0;
}

struct Run {
    double totalMs = -1;
    double dlopenMs = -1;
};

Run runChild(const std::string& self, const std::string& args, const std::string& env) {
    const std::string command = env + " " + self + " --child " + args;
    Run run;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        if (std::fscanf(out, "%lf %lf", &run.totalMs, &run.dlopenMs) != 2)
            run = Run();
        ::pclose(out);
    }
    return run;
}

// The fastest run is the one least disturbed by the rest of the machine.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

void makeCopies(const std::string& plugin, const std::string& dir, int count) {
    ::mkdir(dir.c_str(), 0755);
    std::ifstream in(plugin, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < count; ++i) {
        std::ofstream(dir + "/libbench" + std::to_string(i) + ".so", std::ios::binary) << bytes;
    }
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
    if (argc < 2) {
        std::cerr << "usage: LoadBench BENCH_PLUGIN.so [REPETITIONS]\n";
        return 2;
    }
    const std::string plugin = argv[1];
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    char selfPath[4096];
    const ssize_t length = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    if (length <= 0)
        return 1;
    selfPath[length] = '\0';
    const std::string self = selfPath;

    char rootTemplate[] = "/tmp/loadbench-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    const std::string list = root + "/CppPlugin.json";
    {
        std::ofstream out(list);
        out << "{\"testPlugins\": [";
        for (int i = 0; i < 99; ++i)
            out << "\"libother" << i << "_*.so\", ";
        out << "\"libbench*.so\"]}\n";
    }

    std::printf("fastest of %d runs each, every run a fresh process\n", repetitions);
    std::printf("%-6s %-18s %10s %10s %10s %10s %10s %10s\n", "N", "list", "bare ms", "loader ms",
                "wall diff", "bare own", "loader own", "overhead");
    for (int n : {100, 1000, 3000}) {
        const std::string dir = root + "/testPlugins";
        makeCopies(plugin, dir, n);
        for (bool withList : {false, true}) {
            const std::string env = withList
                                        ? "V9_CURRENT_PACKAGE=bench TEST_PLUGIN_JSON_FPATH=" + list
                                        : "env -u V9_CURRENT_PACKAGE -u TEST_PLUGIN_JSON_FPATH";
            std::vector<double> bare, loader, bareOwn, loaderOwn, linker;
            for (int r = 0; r < repetitions; ++r) {
                const Run b = runChild(self, "bare " + dir, env);
                const Run l = runChild(self, "loader " + root + " testPlugins", env);
                bare.push_back(b.totalMs);
                loader.push_back(l.totalMs);
                bareOwn.push_back(b.totalMs - b.dlopenMs);
                loaderOwn.push_back(l.totalMs - l.dlopenMs);
                linker.push_back(b.dlopenMs);
            }
            // Wall times vary by several per cent between fresh processes; the time outside
            // dlopen, measured within each run, shows the loader's own cost far more exactly.
            const double extra = fastest(loaderOwn) - fastest(bareOwn);
            std::printf("%-6d %-18s %10.2f %10.2f %9.2f%% %10.2f %10.2f %9.2f%%\n", n,
                        withList ? "100 alternatives" : "none", fastest(bare), fastest(loader),
                        100.0 * (fastest(loader) - fastest(bare)) / fastest(bare), fastest(bareOwn),
                        fastest(loaderOwn), 100.0 * extra / fastest(linker));
            std::fflush(stdout);
        }
        std::system(("rm -rf " + dir).c_str());
    }
    std::system(("rm -rf " + root).c_str());
    return 0;
}
