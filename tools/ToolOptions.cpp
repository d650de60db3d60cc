// What the load tools share in reading their options and writing their report files.
#include "ToolOptions.h"

#include <Vorn/Trace.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void addTraceLevel(const std::string& level) {
    const char* existing = std::getenv("VORN_TRACE");
    std::string items = existing && *existing ? std::string(existing) + "," : "";
    items += "PluginLoader=" + level;
    ::setenv("VORN_TRACE", items.c_str(), 1);
}

std::string ReportSink::open(const std::string& path) {
    path_ = path;
    if (path.empty() || path == "-")
        return "";
    file_.reset(new std::ofstream(path, std::ios::binary | std::ios::trunc));
    if (!*file_)
        return "cannot write " + Vorn::escapeControl(path) + ": " + std::strerror(errno);
    return "";
}

bool ReportSink::write(const char* tool, void (*render)(std::ostream&, const Plugin::LoadReport&),
                       const Plugin::LoadReport& report) {
    std::ostream& out = file_ ? *file_ : std::cout;
    render(out, report);
    out << std::flush;
    if (out)
        return true;
    std::cerr << tool << ": cannot write " << Vorn::escapeControl(path_) << "\n";
    return false;
}
