// Test helpers: temporary directories, environment guards and recording sinks.
#include "support/TestSupport.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

namespace TestSupport {

namespace {

// nftw calls this for each entry it visits. The result of remove is ignored and 0 returned, as any
// other value would stop the walk and leave the rest of the tree behind.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Creates each directory that ends at a slash, but not what follows the last one: for
// "/tmp/a/b.txt" it makes "/tmp" and "/tmp/a". The search starts at 1 so that a leading slash
// gives no empty path. Results are ignored because mkdir also fails for a directory that already
// exists.
void makeParents(const std::string& path) {
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

} // namespace

TempDir::TempDir(const std::string& nameHint) {
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/" + nameHint + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

// FTW_DEPTH visits a directory after its contents, as remove only takes an empty one; FTW_PHYS has
// symbolic links removed themselves rather than followed to their targets.
TempDir::~TempDir() {
    ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const std::string full = *this / relative;
    makeParents(full);
    std::ofstream out(full, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + full);
    return full;
}

std::string TempDir::mkdir(const std::string& relative) const {
    const std::string full = *this / relative;
    // The added slash makes makeParents treat the last component as a parent too, so "a/b" yields
    // both a and a/b.
    makeParents(full + "/");
    return full;
}

EnvGuard::EnvGuard(const std::string& name, const std::string& value) : EnvGuard(name) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

EnvGuard::EnvGuard(const std::string& name) : name_(name) {
    // The old value is copied before unsetenv, which may invalidate getenv's pointer; hadValue_
    // keeps a variable set to the empty string apart from an unset one.
    const char* old = std::getenv(name.c_str());
    hadValue_ = old != nullptr;
    if (old)
        oldValue_ = old;
    ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
    if (hadValue_)
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

Recorder::Recorder(int traceLevel) {
    Vorn::setTraceLevel("PluginLoader", traceLevel);
    // Plugins may trace from threads of their own.
    Vorn::setTraceSink([this](const Vorn::TraceRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        traces.push_back(record);
    });
    Vorn::setEventSink([this](const Vorn::EventRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(record);
    });
}

// The sinks hold `this`, so they are taken out before the lists and the mutex they use are
// destroyed.
Recorder::~Recorder() {
    Vorn::setTraceSink(nullptr);
    Vorn::setEventSink(nullptr);
    Vorn::Impl::resetTraceLevels();
}

std::vector<std::string> Recorder::messages(int level, const std::string& function) const {
    std::vector<std::string> out;
    for (const Vorn::TraceRecord& record : traces)
        if (record.level == level && (function.empty() || record.function == function))
            out.push_back(record.message);
    return out;
}

std::vector<std::string> Recorder::allMessages() const {
    std::vector<std::string> out;
    for (const Vorn::TraceRecord& record : traces)
        out.push_back(record.message);
    return out;
}

std::vector<std::string> Recorder::eventArgs() const {
    std::vector<std::string> out;
    for (const Vorn::EventRecord& record : events)
        out.push_back(record.args.size() == 2 ? record.args[0] + "|" + record.args[1]
                                              : record.text);
    return out;
}

void Recorder::clear() {
    traces.clear();
    events.clear();
}

std::string fixturePlugin(const std::string& fileName) {
    const char* dir = std::getenv("FIXTURE_PLUGIN_DIR");
    if (!dir)
        throw std::runtime_error("FIXTURE_PLUGIN_DIR is not set");
    return std::string(dir) + "/" + fileName;
}

std::string copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + from);
    makeParents(to);
    {
        // The inner block closes the stream, so the content is flushed before chmod and before the
        // caller gets the path.
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(to.c_str(), 0755);
    return to;
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A file that cannot be opened reads as an empty string; processGone depends on this when the
// /proc entry vanishes between its two checks.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool processGone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (::kill(pid, 0) != 0)
            return true;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // A zombie still answers signal 0, so its state letter is checked as well. The command
        // name before it stands in parentheses and may itself contain spaces or ')', hence the
        // search from the end: in "42 (a) b) Z 1" the Z is two characters after the last ')'.
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        ::usleep(10000);
    }
    return false;
}

double ctimeOf(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return NAN;
    // Stored to a double, as the loader does, so that x87 precision cannot differ.
    volatile double seconds = static_cast<double>(status.st_ctim.tv_nsec) / 1e9 +
                              static_cast<double>(status.st_ctim.tv_sec);
    return seconds;
}

std::string fixed12(double seconds) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(12) << seconds;
    return out.str();
}

// 17 significant digits are enough to tell any two doubles apart: 0.1 becomes 0.10000000000000001.
// The longest finite results, such as -1.7976931348623157e+308, take 24 characters, so the buffer
// has room to spare.
std::string exactText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace TestSupport
