// The text of a prediction: what plugin-inspect prints of a load it predicted.
#include "Inspection.h"

#include "admission/Admission.h"
#include "report/ReportText.h"
#include <Orto/PluginLoader/PluginLoader.h>
#include <Vorn/ErrorLine.h>
#include <tokenizer/Tokenizer.h>

namespace PluginInspect {

namespace {

std::string shown(const std::string& text) {
    return Vorn::escapeControl(text);
}

/// A name in the body of the text report: as the load report writes it, each byte that is not
/// part of well-formed UTF-8 as \xhh too.
std::string inBody(const std::string& text) {
    return Plugin::Impl::printable(text);
}

std::string orderLines(const std::vector<OrderedPlugin>& order, const char* indent,
                       std::string (*show)(const std::string&)) {
    std::string lines;
    for (const OrderedPlugin& plugin : order)
        lines.append(indent)
            .append(show(plugin.name))
            .append(" (")
            .append(show(plugin.group))
            .append(")\n");
    return lines;
}

const char* outcomeText(Plugin::FileDecision::Outcome outcome) {
    using Outcome = Plugin::FileDecision::Outcome;
    switch (outcome) {
    case Outcome::Opened:
        return "declares";
    case Outcome::Skipped:
        return "skipped";
    case Outcome::Failed:
        return "failed";
    case Outcome::Deferred:
        return "deferred";
    }
    return "";
}

/// Whether the load would open `file`, a damaged one whose headers show a fault to come (a
/// segment past the file's end, which the dynamic linker maps without checking).
bool mayEndHost(const Plugin::LoadReport::File& file) {
    using Outcome = Plugin::FileDecision::Outcome;
    return file.hasDamage && !file.screen.empty() &&
           (file.outcome == Outcome::Opened || file.outcome == Outcome::Failed);
}

/// "; N of M files would not open" for a load that goes on past files it cannot open, M being
/// the files it would try, and "; opening K files may end the host"; empty when neither.
std::string unopenedCount(const Plugin::LoadReport& report) {
    using Outcome = Plugin::FileDecision::Outcome;
    // A directory's entry that is no file is refused as a failed open is, over a directory.
    const bool wholeDirectory = Orto::Tokenizer(report.pluginFiles, " \t").empty();
    std::size_t tried = 0, unopened = 0, ending = 0;
    for (const Plugin::LoadReport::File& file : report.files) {
        const bool refused = file.outcome == Outcome::Failed ||
                             (wholeDirectory && file.outcome == Outcome::Skipped &&
                              file.skip == Plugin::FileDecision::Skip::NotRegularFile);
        tried += refused || file.outcome == Outcome::Opened;
        unopened += refused;
        ending += mayEndHost(file);
    }
    std::string text;
    if (unopened != 0)
        text += "; " + std::to_string(unopened) + " of " + std::to_string(tried) +
                (tried == 1 ? " file" : " files") + " would not open";
    if (ending != 0)
        text += "; opening " + std::to_string(ending) + (ending == 1 ? " file" : " files") +
                " may end the host";
    return text;
}

/// The load's start: its key, the host's scope, the list and the directories tried.
void writeHead(std::ostream& out, const Prediction& prediction) {
    const Plugin::LoadReport& report = prediction.report;
    out << "key: \"" << inBody(report.key) << "\"\n";
    if (!prediction.hostProblem.empty())
        out << "host problem: " << inBody(prediction.hostProblem) << "\n";
    if (report.listNotRead)
        out << "plugin list " << inBody(report.listFile) << ": not read ("
            << inBody(report.listReason) << "): every file is admitted\n";
    for (const auto& tried : report.directoriesTried)
        out << "directory " << inBody(tried.first)
            << (tried.second ? ": exists\n" : ": does not exist\n");
    if (!report.listNotRead && !report.listScope.reason.empty())
        out << "plugin list: " << inBody(report.listScope.reason) << "\n";
}

/// One file: what the load would make of it, whether it would open, the guard's screen and
/// the plugins its notes declare. `wholeDirectory`: over a whole directory the load goes on
/// past a file it refuses for what it is, as past a failed open; a list ends there, having
/// skipped it.
void writeFile(std::ostream& out, const Prediction& prediction,
               const Plugin::LoadReport::File& file, const FileFinding& finding,
               bool wholeDirectory) {
    using Outcome = Plugin::FileDecision::Outcome;
    const Plugin::LoadReport& report = prediction.report;
    // Whether the dynamic linker would refuse it, as the prediction of its open says.
    const bool wontOpen = prediction.request.resolve && file.hasOpen && file.open.category != "ok";
    out << "file " << inBody(file.path) << ": ";
    if (file.outcome == Outcome::Opened && !finding.sameAs.empty()) {
        out << "the library of " << inBody(finding.sameAs) << ": registers nothing again\n";
    } else if (file.outcome == Outcome::Opened && !finding.hasMetadata) {
        out << "no metadata: registers at run time only\n";
    } else if (file.hasDamage) {
        out << "damaged: " << inBody(file.damage) << "\n";
    } else if (file.outcome == Outcome::Skipped && wholeDirectory &&
               file.skip == Plugin::FileDecision::Skip::NotRegularFile) {
        out << "failed: " << inBody(file.reason) << "\n";
    } else if (file.outcome == Outcome::Failed && wontOpen) {
        // The load's words for a library that does not open.
        out << "failed: " << inBody(Plugin::Impl::cannotOpenLibrary(file.path, file.reason).what())
            << "\n";
    } else {
        out << outcomeText(file.outcome);
        if (file.outcome != Outcome::Opened)
            out << ": " << inBody(file.reason);
        out << "\n";
    }
    if (wontOpen)
        out << "  would not open: " << file.open.category << ": " << inBody(file.open.detail)
            << "\n";
    // What the guard would make of the same headers, beside what a plain open would do.
    if (!file.screen.empty())
        out << "  guard: refused without opening: " << inBody(file.screen) << "\n";
    for (const Plugin::RegistrationRecord& registration : finding.declared) {
        out << "  plugin " << inBody(registration.name) << " [" << inBody(registration.group)
            << "] provides \"" << inBody(registration.provides) << "\" requires \""
            << inBody(registration.requires_) << "\"";
        if (registration.key != report.key)
            out << ": other key \"" << inBody(registration.key) << "\"";
        else if (!registration.accepted)
            out << ": duplicate, rejected: " << inBody(registration.error);
        out << "\n";
    }
}

} // namespace

std::vector<Warning> allWarnings(const Prediction& prediction) {
    std::vector<Warning> warnings;
    for (const std::string& name : prediction.readFailures)
        warnings.push_back({"file-failed", "reading the directory failed after " + name});
    for (const Plugin::LoadReport::Warning& warning : prediction.report.warnings)
        warnings.push_back({Plugin::warningName(warning.kind), warning.text});
    warnings.insert(warnings.end(), prediction.warnings.begin(), prediction.warnings.end());
    return warnings;
}

void writeText(std::ostream& out, const Prediction& prediction) {
    using Outcome = Plugin::FileDecision::Outcome;
    const Plugin::LoadReport& report = prediction.report;
    const bool wholeDirectory = Orto::Tokenizer(report.pluginFiles, " \t").empty();
    writeHead(out, prediction);
    for (std::size_t i = 0; i < report.files.size(); ++i) {
        const Plugin::LoadReport::File& file = report.files[i];
        // Every directory has them; the load passes over them as hidden names.
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        if (file.outcome == Outcome::Skipped && (name == "." || name == ".."))
            continue;
        writeFile(out, prediction, file, prediction.files[i], wholeDirectory);
    }
    if (report.result == Plugin::LoadReport::Result::Failed) {
        out << "result: the load would fail: " << inBody(report.error) << "\n";
    } else {
        out << "result: the load would succeed" << unopenedCount(report) << "\norder:\n";
        out << orderLines(orderOf(prediction), "  ", inBody);
    }
    for (const Warning& warning : allWarnings(prediction))
        out << "warning: " << warning.kind << ": " << inBody(warning.text) << "\n";
}
std::vector<OrderedPlugin> orderOf(const Prediction& prediction) {
    const Plugin::LoadReport& report = prediction.report;
    std::vector<OrderedPlugin> order;
    if (report.result == Plugin::LoadReport::Result::Failed)
        return order;
    // The plugins other keys' loaders took come last; the walk does not reach them.
    for (const Plugin::LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.key == report.key)
            order.push_back({plugin.name, plugin.group});
    return order;
}

void writeOrder(std::ostream& out, const std::vector<OrderedPlugin>& order, const char* indent) {
    // One write for the whole order.
    out << orderLines(order, indent, shown);
}

bool mayEndHost(const Prediction& prediction) {
    for (const Plugin::LoadReport::File& file : prediction.report.files)
        if (mayEndHost(file))
            return true;
    return false;
}

} // namespace PluginInspect
