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
