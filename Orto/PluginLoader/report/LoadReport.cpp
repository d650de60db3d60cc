// LoadReport: the value's own operations, its JSON names and the warnings derived from it.
#include <Orto/PluginLoader/LoadReport.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace Plugin {

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// As the report's other texts show a key: a JSON string, so that a quote in it cannot end it.
std::string quoted(const std::string& text) {
    return jsonString(text);
}

/// What a change-time limit that is not a number was read as, in words.
std::string ctimeLimitWarning(const std::string& text) {
    char* end = nullptr;
    const double limit = std::strtod(text.c_str(), &end);
    const bool noNumber = end == text.c_str();
    char read[40];
    std::snprintf(read, sizeof read, "%.15g", noNumber ? 0.0 : limit);
    return "the change-time limit FWK_PLUGIN_CTIME_LIMIT=" + quoted(text) + " is not a number (" +
           (noNumber ? std::string("no digits were read")
                     : "text follows the number " +
                           quoted(text.substr(0, static_cast<std::size_t>(end - text.c_str())))) +
           "), so it was read as " + read;
}

} // namespace

std::vector<std::string> LoadReport::File::plugins() const {
    std::vector<std::string> names;
    for (const Registration& registration : registrations)
        if (registration.accepted)
            names.push_back(registration.name);
    return names;
}

double LoadReport::openSeconds() const {
    double sum = 0;
    for (const File& file : files)
        sum += file.seconds;
    return sum;
}

double LoadReport::initSeconds() const {
    double sum = 0;
    for (const PluginEntry& plugin : plugins)
        sum += plugin.initSeconds;
    return sum;
}

double LoadReport::loaderSeconds() const {
    return std::max(0.0, totalSeconds - openSeconds() - initSeconds());
}

bool LoadReport::hasWarning(WarningKind kind) const {
    return std::any_of(warnings.begin(), warnings.end(),
                       [kind](const Warning& warning) { return warning.kind == kind; });
}

const char* outcomeName(FileDecision::Outcome outcome) {
    switch (outcome) {
    case FileDecision::Outcome::Opened:
        return "opened";
    case FileDecision::Outcome::Skipped:
        return "skipped";
    case FileDecision::Outcome::Failed:
        return "failed";
    case FileDecision::Outcome::Deferred:
        return "deferred";
    }
    return "failed";
}

const char* statusName(LoadReport::Status status) {
    switch (status) {
    case LoadReport::Status::Initialised:
        return "initialised";
    case LoadReport::Status::OtherGroup:
        return "other-group";
    case LoadReport::Status::NoInit:
        return "no-init";
    case LoadReport::Status::Threw:
        return "threw";
    case LoadReport::Status::NotInitialised:
        return "not-initialised";
    }
    return "not-initialised";
}

const char* warningName(LoadReport::WarningKind kind) {
    switch (kind) {
    case LoadReport::WarningKind::OtherKey:
        return "other-key";
    case LoadReport::WarningKind::Duplicate:
        return "duplicate";
    case LoadReport::WarningKind::SharedFeature:
        return "shared-feature";
    case LoadReport::WarningKind::ProviderNotInitialised:
        return "provider-not-initialised";
    case LoadReport::WarningKind::NothingLoaded:
        return "nothing-loaded";
    case LoadReport::WarningKind::FileFailed:
        return "file-failed";
    case LoadReport::WarningKind::ListNotRead:
        return "list-not-read";
    case LoadReport::WarningKind::CtimeLimitNotANumber:
        return "ctime-limit-not-a-number";
    }
    return "other-key";
}

namespace {

bool isDotEntry(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name == "." || name == "..";
}

} // namespace

void computeWarnings(
    LoadReport& report,
    const std::function<bool(const std::string& key, const std::string& name)>& initialisedBefore) {
    using Kind = LoadReport::WarningKind;
    std::vector<LoadReport::Warning> warnings;
    auto warn = [&](Kind kind, const std::string& text) { warnings.push_back({kind, text}); };

    if (report.listNotRead)
        warn(Kind::ListNotRead, "the plugin list " + report.listFile + " was not read (" +
                                    report.listReason + "), so every file was admitted");
    if (report.ctimeLimitNotANumber)
        warn(Kind::CtimeLimitNotANumber, ctimeLimitWarning(report.ctimeLimitText));

    const bool directoryMode = Orto::Tokenizer(report.pluginFiles, " \t").empty();
    std::size_t opened = 0, skipped = 0, failed = 0, deferred = 0, fromKey = 0, loadedBefore = 0;
    for (const LoadReport::File& file : report.files) {
        switch (file.outcome) {
        case FileDecision::Outcome::Opened:
            ++opened;
            loadedBefore += file.loadedBefore;
            break;
        case FileDecision::Outcome::Skipped:
            // "." and ".." are in every directory: counting them would only mislead.
            if (!isDotEntry(file.path))
                ++skipped;
            // The loader refuses to open these, and counts that as the file's failure.
            if (directoryMode && file.skip == FileDecision::Skip::NotRegularFile)
                warn(Kind::FileFailed, "the file " + file.path + " failed: " + file.reason);
            break;
        case FileDecision::Outcome::Failed:
            ++failed;
            if (directoryMode)
                warn(Kind::FileFailed, "the file " + file.path + " failed to open: " + file.reason);
            break;
        case FileDecision::Outcome::Deferred:
            ++deferred;
            break;
        }
        for (const LoadReport::Registration& registration : file.registrations) {
            if (registration.key != report.key)
                warn(Kind::OtherKey, "the plugin " + registration.name + " of " + file.path +
                                         " registered under the key " + quoted(registration.key) +
                                         ", not under the load's key " + quoted(report.key));
            else if (registration.accepted)
                ++fromKey;
            const bool duplicate = !registration.accepted &&
                                   (!registration.firstFile.empty() ||
                                    registration.error == "Plugin " + registration.name +
                                                              " is already being registered.");
            if (duplicate)
                warn(Kind::Duplicate, "the plugin name " + registration.name +
                                          " was registered twice: by " + file.path +
                                          " (rejected) after " +
                                          (registration.firstFile.empty()
                                               ? std::string("a registration from no file")
                                               : registration.firstFile) +
                                          " (kept)");
        }
    }

    std::unordered_map<std::string, const LoadReport::PluginEntry*> byName;
    byName.reserve(report.plugins.size());
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.key == report.key)
            byName.emplace(plugin.name, &plugin);

    if (report.sortRan && report.sortError.empty()) {
        // Every provision, by feature and then registration order: the earliest provider is
        // what dependents get. Plugins of unknown order were registered before every known
        // one, in the order of the list.
        struct Provision {
            const std::string* feature;
            std::size_t order;
            std::size_t position;
            const std::string* name;
        };
        std::vector<Provision> provisions;
        for (std::size_t i = 0; i < report.plugins.size(); ++i) {
            const LoadReport::PluginEntry& plugin = report.plugins[i];
            if (plugin.key == report.key)
                for (const std::string& feature : plugin.provides)
                    provisions.push_back({&feature, plugin.order, i, &plugin.name});
        }
        std::sort(provisions.begin(), provisions.end(), [](const Provision& a, const Provision& b) {
            if (*a.feature != *b.feature)
                return *a.feature < *b.feature;
            return a.order != b.order ? a.order < b.order : a.position < b.position;
        });
        for (std::size_t i = 0; i < provisions.size();) {
            std::size_t end = i + 1;
            while (end < provisions.size() && *provisions[end].feature == *provisions[i].feature)
                ++end;
            if (end - i > 1) {
                const std::string& feature = *provisions[i].feature;
                std::vector<std::string> names;
                for (std::size_t k = i; k < end; ++k)
                    names.push_back(*provisions[k].name);
                std::string given = names.front();
                bool required = false;
                for (const LoadReport::Edge& edge : report.edges)
                    if (std::find(edge.features.begin(), edge.features.end(), feature) !=
                        edge.features.end()) {
                        given = edge.provider;
                        required = true;
                        break;
                    }
                warn(Kind::SharedFeature,
                     "the feature " + feature + " is provided by both " + joinedNames(names) +
                         ", neither requiring anything; " +
                         (required
                              ? "dependents get it from " + given
                              : "no plugin requires it; a dependent would get it from " + given));
            }
            i = end;
        }
    }

    for (const LoadReport::Edge& edge : report.edges) {
        auto dependent = byName.find(edge.dependent);
        if (dependent == byName.end() ||
            dependent->second->status != LoadReport::Status::Initialised)
            continue;
        auto provider = byName.find(edge.provider);
        const bool providerDone =
            (provider != byName.end() &&
             provider->second->status == LoadReport::Status::Initialised) ||
            (initialisedBefore && initialisedBefore(report.key, edge.provider));
        if (providerDone)
            continue;
        std::string features;
        for (const std::string& feature : edge.features)
            features += (features.empty() ? "" : " ") + feature;
        warn(Kind::ProviderNotInitialised,
             "the plugin " + edge.dependent + " (group " + quoted(dependent->second->group) +
                 ") was initialised, but its provider " + edge.provider +
                 (provider != byName.end() ? " (group " + quoted(provider->second->group) + ")"
                                           : std::string()) +
                 ", which provides " + features + ", was not initialised in this process");
    }

    // A lazy load that deferred files has not looked at what they register.
    if (!report.directory.empty() && report.sortRan && fromKey == 0 && loadedBefore == 0 &&
        deferred == 0)
        warn(Kind::NothingLoaded,
             "the directory " + report.directory + " yielded no plugin for the key " +
                 quoted(report.key) + ": " + std::to_string(opened) + " files opened, " +
                 std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed");
    if (report.result == LoadReport::Result::Loaded) {
        std::size_t run = 0;
        for (const auto& named : byName)
            run += named.second->status == LoadReport::Status::Initialised ||
                   named.second->status == LoadReport::Status::Threw;
        if (run == 0) {
            std::string why;
            if (report.directory.empty())
                why = report.directoriesTried.empty()
                          ? "no directory was scanned"
                          : "the directory " + report.directoriesTried.back().first +
                                " does not exist";
            else if (byName.empty())
                why = "the key " + quoted(report.key) + " has no plugin";
            else if (!report.group.empty())
                why = "none of its " + std::to_string(byName.size()) + " plugins is in the group " +
                      quoted(report.group);
            else
                why = "no plugin has an init";
            warn(Kind::NothingLoaded, "the load initialised nothing: " + why);
        }
    }
    report.warnings = std::move(warnings);
}

} // namespace Plugin
