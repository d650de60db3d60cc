// What the load tools share in reading their options and writing their report files.
#include "ToolOptions.h"

#include <Vorn/Trace.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    // The plain range test depends on no locale and, unlike std::isdigit, is defined for a
    // negative char.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void addTraceLevel(const std::string& level) {
    const char* existing = std::getenv("VORN_TRACE");
    // An unset or empty VORN_TRACE adds no leading comma: with "A=1" and level 5 the result is
    // "A=1,PluginLoader=5", with nothing set just "PluginLoader=5".
    std::string items = existing && *existing ? std::string(existing) + "," : "";
    items += "PluginLoader=" + level;
    ::setenv("VORN_TRACE", items.c_str(), 1);
}

bool optionValue(int argc, char** argv, int& i, std::string& into) {
    if (i + 1 >= argc)
        return false;
    // Leaves `i` on the value, so that the ++i of the caller's loop goes on to the next argument.
    into = argv[++i];
    return true;
}

bool readLoadChoice(int argc, char** argv, int& i, LoadChoice& choice, std::string& error) {
    const std::string arg = argv[i];
    const std::pair<const char*, std::string*> valued[] = {{"--key", &choice.key},
                                                           {"--files", &choice.pluginFiles},
                                                           {"--search-path", &choice.searchPath},
                                                           {"--group", &choice.group}};
    for (const auto& option : valued)
        if (arg == option.first) {
            if (!optionValue(argc, argv, i, *option.second))
                error = arg + " needs a value";
            return true;
        }
    if (arg == "--trace") {
        std::string level;
        if (!optionValue(argc, argv, i, level) || !isDecimal(level))
            error = "--trace needs a decimal level";
        else
            addTraceLevel(level);
        return true;
    }
    if (arg == "--") {
        // The directory must be the last argument: in "tool -- -dir", argc is 3 and `i` is 1, so i
        // + 1 equals argc - 1 and "-dir" is taken despite its dash.
        if (i + 1 != argc - 1 || choice.haveDir) {
            error = "expected one PLUGIN_DIR";
            return true;
        }
        ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
        // A lone "-" has size 1, so it does not get here and counts as the directory.
        return false;
    } else if (choice.haveDir) {
        error = "expected one PLUGIN_DIR";
        return true;
    }
    choice.pluginDir = argv[i];
    choice.haveDir = true;
    return true;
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
    // `file_` is null for "-", which leaves standard output.
    std::ostream& out = file_ ? *file_ : std::cout;
    render(out, report);
    // Flushed before the test, as a write error may show only once the buffer is written out.
    out << std::flush;
    if (out)
        return true;
    std::cerr << tool << ": cannot write " << Vorn::escapeControl(path_) << "\n";
    return false;
}
