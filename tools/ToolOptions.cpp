// What the load tools share in reading their command lines and writing their report files.
#include "ToolOptions.h"

#include "support/Environment.h"
#include "system/System.h"
#include <PluginLoaderVersion.h>
#include <Vorn/Trace.h>

#include <cerrno>
#include <cstring>
#include <iostream>

// Turns a command line into settings by walking it once against a table of options, and puts load
// reports into files or onto standard output. Each table entry can carry a callback that stores
// its value or acts at once, so an option takes effect as it is read, even when a later argument
// proves wrong. Errors travel up as texts, empty for success, until usageError prints them and
// supplies status 2. Report sinks are opened first and written later, with the path kept in
// between for the error message.
bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void addTraceLevel(const std::string& level) {
    const char* existing = Plugin::Impl::environmentValue("VORN_TRACE");
    // An empty variable counts as unset, so that the list gets no leading comma: "A=1" and level 5
    // give "A=1,PluginLoader=5", an empty value gives just "PluginLoader=5".
    std::string items = existing && *existing ? std::string(existing) + "," : "";
    items += "PluginLoader=" + level;
    Plugin::Impl::System::setEnvironmentValue("VORN_TRACE", items);
}

ToolOption ToolOption::flag(const char* name, std::function<void()> take) {
    ToolOption option;
    option.name = name;
    option.take = [take](const std::string&) {
        take();
        return std::string();
    };
    return option;
}

ToolOption ToolOption::value(const char* name, const char* needs, std::string& into,
                             bool nonEmpty) {
    ToolOption option;
    option.name = name;
    option.needs = needs;
    option.nonEmpty = nonEmpty;
    // Keeps a reference, so `into` must outlive the table; a repeated option overwrites the
    // earlier value.
    option.take = [&into](const std::string& value) {
        into = value;
        return std::string();
    };
    return option;
}

ToolOption ToolOption::value(const char* name, const char* needs,
                             std::function<std::string(const std::string&)> take) {
    ToolOption option;
    option.name = name;
    option.needs = needs;
    option.take = std::move(take);
    return option;
}

ToolOption ToolOption::refusal(const char* name, const char* why) {
    ToolOption option;
    option.name = name;
    // `take` stays empty here: takeOption returns on `refused` before it would call it, and
    // calling an empty std::function throws.
    option.refused = why;
    return option;
}

std::vector<ToolOption> loadChoiceOptions(LoadChoice& choice) {
    return {ToolOption::value("--key", "a value", choice.key),
            ToolOption::value("--files", "a value", choice.pluginFiles),
            ToolOption::value("--search-path", "a value", choice.searchPath),
            ToolOption::value("--group", "a value", choice.group),
            ToolOption::value("--trace", "a decimal level", [](const std::string& level) {
                if (!isDecimal(level))
                    return std::string("--trace needs a decimal level");
                addTraceLevel(level);
                return std::string();
            })};
}

int usageError(const ToolCommand& command, const std::string& message) {
    std::cerr << command.name << ": " << Vorn::escapeControl(message) << "\n" << command.usage;
    return 2;
}

namespace {

/// Takes the option at `i` by its table entry, moving `i` past its value; a usage error or
/// nothing.
std::string takeOption(int argc, char** argv, int& i, const ToolOption& option) {
    const std::string name = option.name;
    if (option.refused)
        return name + ": " + option.refused;
    std::string value;
    if (option.needs) {
        if (i + 1 >= argc)
            return name + " needs " + option.needs;
        // The next argument is the value whatever it looks like: `--key --dump` makes "--dump" the
        // key. Advancing `i` here keeps the caller's loop from reading it again.
        value = argv[++i];
        if (option.nonEmpty && value.empty())
            return name + " needs " + option.needs;
    }
    return option.take(value);
}

} // namespace

int readCommandLine(int argc, char** argv, const ToolCommand& command,
                    const std::vector<ToolOption>& options, LoadChoice& choice) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            // Exactly one argument must follow, and no operand may have come before. The step
            // below moves onto it, so a directory whose name begins with '-' gets through.
            if (i + 1 != argc - 1 || choice.haveDir)
                return usageError(command, "expected one PLUGIN_DIR");
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-') {
            if (arg == "--help") {
                std::cout << command.usage << command.help;
                return 0;
            }
            if (arg == "--version") {
                std::cout << command.name << " " << PLUGINLOADER_VERSION << "\n";
                return 0;
            }
            const ToolOption* option = nullptr;
            // There is no break on a match: were a name in the table twice, its last entry would
            // win.
            for (const ToolOption& candidate : options)
                if (arg == candidate.name)
                    option = &candidate;
            if (!option)
                return usageError(command, "unknown option " + arg);
            const std::string error = takeOption(argc, argv, i, *option);
            if (!error.empty())
                return usageError(command, error);
            continue;
        } else if (choice.haveDir) {
            return usageError(command, "expected one PLUGIN_DIR");
        }
        // Read from argv again, not from `arg`, which still holds "--" when `i` was moved past it.
        choice.pluginDir = argv[i];
        choice.haveDir = true;
    }
    return -1;
}

std::string standardOutputClash(std::initializer_list<std::pair<std::string, bool>> outputs) {
    const std::string* first = nullptr;
    for (const auto& output : outputs) {
        if (!output.second)
            continue;
        if (first)
            return *first + " and " + output.first +
                   " both write to standard output: give one of them a file";
        first = &output.first;
    }
    return std::string();
}

std::string ReportSink::open(const std::string& path) {
    // Kept even when the opening fails; write names it in its error, and wanted() and
    // toStandardOutput() go by it alone.
    path_ = path;
    if (path.empty() || path == "-")
        return "";
    file_.reset(new std::ofstream(path, std::ios::binary | std::ios::trunc));
    if (!*file_)
        return "cannot write " + Vorn::escapeControl(path) + ": " + std::strerror(errno);
    return "";
}

bool openReportSinks(const ToolCommand& command,
                     std::initializer_list<std::pair<ReportSink*, const std::string*>> sinks) {
    for (const auto& sink : sinks) {
        const std::string problem = sink.first->open(*sink.second);
        if (!problem.empty()) {
            usageError(command, problem);
            return false;
        }
    }
    return true;
}

bool ReportSink::write(const char* tool, void (*render)(std::ostream&, const Plugin::LoadReport&),
                       const Plugin::LoadReport& report) {
    // No file is opened for "-" or for an empty path, so a caller asks wanted() first, or an
    // unwanted report would land on standard output.
    std::ostream& out = file_ ? *file_ : std::cout;
    render(out, report);
    // Buffered output can fail as late as the flush, so the stream's state is tested only after
    // it.
    out << std::flush;
    if (out)
        return true;
    std::cerr << tool << ": cannot write " << Vorn::escapeControl(path_) << "\n";
    return false;
}
