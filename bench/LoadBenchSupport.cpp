// What the load benchmarks share; linked into each benchmark executable, whose dlopen then
// comes first in the lookup scope for the loader and the bare loop alike.
#include "LoadBenchSupport.h"

#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Running total for the whole process: the dlopen wrapper below adds to it, dlopenMs reads it, and
// nothing resets it, so a figure for one load needs a process of its own.
double insideDlopenMs = 0;

} // namespace

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    using Real = void* (*)(const char*, int);
    // RTLD_NEXT finds the dlopen that follows this one in lookup order; calling it by plain name
    // would recurse. Being static, the address is looked up on the first call only, before the
    // clock starts.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "dlopen"));
    const double start = LoadBench::nowMs();
    void* handle = real(file, mode);
    insideDlopenMs += LoadBench::nowMs() - start;
    return handle;
}

namespace LoadBench {

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double dlopenMs() {
    return insideDlopenMs;
}

double bareLoopMs(const std::string& dir) {
    const double start = nowMs();
    DIR* stream = ::opendir(dir.c_str());
    if (!stream)
        return -1;
    while (struct dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.')
            continue;
        // With a slash in the path, dlopen opens this very file instead of searching the library
        // directories.
        const std::string path = dir + "/" + entry->d_name;
        ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    ::closedir(stream);
    return nowMs() - start;
}

void makeCopies(const std::string& plugin, const std::string& dir, int count) {
    ::mkdir(dir.c_str(), 0755);
    std::ifstream in(plugin, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < count; ++i)
        std::ofstream(dir + "/libbench" + std::to_string(i) + ".so", std::ios::binary) << bytes;
}

std::string selfPath() {
    char path[4096];
    // readlink adds no terminator, so one byte is held back for the one set below.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    path[length] = '\0';
    return path;
}

} // namespace LoadBench
