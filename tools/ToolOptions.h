// What the load tools share in reading their command lines and writing their report files: one
// parser driven by each tool's table of options.
#pragma once

#include <Orto/PluginLoader/LoadReport.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

/// True for a non-empty text of decimal digits only.
bool isDecimal(const std::string& text);

/// Turns on levels 0 to `level` of PluginLoader, as an item "PluginLoader=LEVEL" added at the
/// end of VORN_TRACE (so that it wins over an earlier one). Call before the first trace.
void addTraceLevel(const std::string& level);

/// A tool, as its command line shows it.
struct ToolCommand {
    const char* name;  ///< begins each usage error, and --version's line
    const char* usage; ///< the usage lines: after a usage error, and first in --help
    const char* help;  ///< the rest of --help
};

/// One option of a tool's table.
struct ToolOption {
    /// As written on the command line, e.g. "--json".
    const char* name = "";
    /// For an option that takes the next argument as its value: what it needs, for the usage
    /// error when none follows ("--json needs a file (-: standard output)"). Null: no value.
    const char* needs = nullptr;
    /// An empty value is refused as a missing one.
    bool nonEmpty = false;
    /// For an option the tool refuses: why, for the usage error "NAME: WHY".
    const char* refused = nullptr;
    /// Takes the option (with its value, or an empty text); returns a usage error or nothing.
    std::function<std::string(const std::string& value)> take;

    /// An option without a value.
    static ToolOption flag(const char* name, std::function<void()> take);
    /// An option whose value goes to `into`.
    static ToolOption value(const char* name, const char* needs, std::string& into,
                            bool nonEmpty = false);
    /// An option whose value `take` checks and takes, returning a usage error or nothing.
    static ToolOption value(const char* name, const char* needs,
                            std::function<std::string(const std::string&)> take);
    /// An option of another tool that this one refuses, saying why.
    static ToolOption refusal(const char* name, const char* why);
};

/// What chooses a load, for every load tool.
struct LoadChoice {
    std::string key, pluginFiles, searchPath, group, pluginDir;
    bool haveDir = false;
};

/// The options that choose a load: --key, --files, --search-path, --group (each with its
/// value) and --trace LEVEL (which turns the traces on as it is read).
std::vector<ToolOption> loadChoiceOptions(LoadChoice& choice);

/// Reads the command line by `options`: each option as its table entry says, in the order
/// given, and the one PLUGIN_DIR operand into `choice` (also after "--", which ends the
/// options). Every argument of more than one character beginning with '-' is an option. Returns
/// -1 when the tool is to run; else the status to exit with: 0 after --help (the usage and the
/// help on standard output) or --version, 2 after a usage error (an option the table does not
/// have or refuses, a missing value, a second operand), written as usageError writes it. A
/// missing PLUGIN_DIR is the caller's to judge.
int readCommandLine(int argc, char** argv, const ToolCommand& command,
                    const std::vector<ToolOption>& options, LoadChoice& choice);

/// Writes "TOOL: MESSAGE" (escaped) and the usage on standard error; returns 2.
int usageError(const ToolCommand& command, const std::string& message);

/// A usage error when more than one output writes to standard output, naming the first two;
/// else empty. Each output is the option as the user would write it ("--json -", "--report")
/// and whether it is given and writes there.
std::string standardOutputClash(std::initializer_list<std::pair<std::string, bool>> outputs);

/// One output of a report option: standard output for "-", else the file, opened before the
/// load so that a path that cannot be written fails before anything is loaded.
class ReportSink {
public:
    /// Opens `path` (empty: not wanted); returns an empty text, or why it cannot be written.
    std::string open(const std::string& path);
    bool wanted() const { return !path_.empty(); }
    /// Whether the output goes to standard output ("-").
    bool toStandardOutput() const { return path_ == "-"; }
    /// Writes the report with `render`; false, with "TOOL: cannot write PATH" on standard
    /// error, when the output could not be written.
    bool write(const char* tool, void (*render)(std::ostream&, const Plugin::LoadReport&),
               const Plugin::LoadReport& report);

private:
    std::string path_;
    std::unique_ptr<std::ofstream> file_;
};

/// Opens each sink on its path, in order; false, with the usage error of the first that cannot
/// be written written, when one cannot be.
bool openReportSinks(const ToolCommand& command,
                     std::initializer_list<std::pair<ReportSink*, const std::string*>> sinks);
