// What the load tools share in reading their options and writing their report files.
#pragma once

#include <Orto/PluginLoader/LoadReport.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

/// True for a non-empty text of decimal digits only.
bool isDecimal(const std::string& text);

/// Turns on levels 0 to `level` of PluginLoader, as an item "PluginLoader=LEVEL" added at the
/// end of VORN_TRACE (so that it wins over an earlier one). Call before the first trace.
void addTraceLevel(const std::string& level);

/// Takes the value of the option at `i` into `into`, moving `i` to it; false when none follows.
bool optionValue(int argc, char** argv, int& i, std::string& into);

/// What chooses a load, for every load tool.
struct LoadChoice {
    std::string key, pluginFiles, searchPath, group, pluginDir;
    bool haveDir = false;
};

/// Reads the argument at `i` when it chooses the load: --key, --files, --search-path, --group
/// (each with its value), --trace LEVEL, the one PLUGIN_DIR operand, or "--" before it. Returns
/// false for any other argument; else true, with `error` a usage error or left empty.
bool readLoadChoice(int argc, char** argv, int& i, LoadChoice& choice, std::string& error);

/// One output of a report option: standard output for "-", else the file, opened before the
/// load so that a path that cannot be written fails before anything is loaded.
class ReportSink {
public:
    /// Opens `path` (empty: not wanted); returns an empty text, or why it cannot be written.
    std::string open(const std::string& path);
    bool wanted() const { return !path_.empty(); }
    /// Writes the report with `render`; false, with "TOOL: cannot write PATH" on standard
    /// error, when the output could not be written.
    bool write(const char* tool, void (*render)(std::ostream&, const Plugin::LoadReport&),
               const Plugin::LoadReport& report);

private:
    std::string path_;
    std::unique_ptr<std::ofstream> file_;
};
