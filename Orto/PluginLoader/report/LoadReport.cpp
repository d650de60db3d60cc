// LoadReport: the value's own operations, its JSON names and the warnings derived from it.
#include <Orto/PluginLoader/LoadReport.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace Plugin {

namespace {

// One name stands alone, two become "a and b", three become "a, b and c". The test for the first
// index comes before the one for the last, because a single name is both and must not get " and "
// in front. An empty list gives an empty string.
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
    // strtod leaves `end` at the first character it could not use. If that is the start of the
    // text, nothing was read and the limit is shown as 0; otherwise the part before `end` is the
    // number. For "12h" the warning says that text follows the number "12" and that it was read as
    // 12.
    char* end = nullptr;
    const double limit = std::strtod(text.c_str(), &end);
    const bool noNumber = end == text.c_str();
    // At 15 significant digits the longest result is a sign, the digits, a point and an exponent
    // such as e-308, which fits well within 40 bytes.
    char read[40];
    std::snprintf(read, sizeof read, "%.15g", noNumber ? 0.0 : limit);
    return "the change-time limit FWK_PLUGIN_CTIME_LIMIT=" + quoted(text) + " is not a number (" +
           (noNumber ? std::string("no digits were read")
                     : "text follows the number " +
                           quoted(text.substr(0, static_cast<std::size_t>(end - text.c_str())))) +
           "), so it was read as " + read;
}

} // namespace

// Keeps the order of registration and does not look at the key, so a name accepted under a key
// other than the load's is in the result too. writeReportTimings takes an empty result as the sign
// of a file without plugins.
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

// What is left of the total once opening files and running inits are taken out: 1.0 s in all with
// 0.7 s of opening and 0.2 s of init leaves 0.1 s. If the parts add up to more than the total, the
// result is 0, never a negative time.
double LoadReport::loaderSeconds() const {
    return std::max(0.0, totalSeconds - openSeconds() - initSeconds());
}

// Reads the stored list only, so the answer is meaningful after computeWarnings has filled it.
bool LoadReport::hasWarning(WarningKind kind) const {
    return std::any_of(warnings.begin(), warnings.end(),
                       [kind](const Warning& warning) { return warning.kind == kind; });
}

const char* outcomeName(FileDecision::Outcome outcome) {
    // There is no default case, so a compiler that checks switches over enums can point out an
    // enumerator added without a name here. The return after the switch serves values outside the
    // enum, so a caller gets a usable string and never null.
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
    // Built like outcomeName: a new status needs its own case, or it is reported under the
    // fallback "not-initialised".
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
    // A kind without a case would be shown as "other-key", the name of a different warning, so
    // extend this switch together with the enum.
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

using Kind = LoadReport::WarningKind;
using Warnings = std::vector<LoadReport::Warning>;
using ByName = std::unordered_map<std::string, const LoadReport::PluginEntry*>;

bool isDotEntry(const std::string& path) {
    // Only the last component counts: "/usr/lib/.." gives ".." and matches, "/usr/lib/..x" does
    // not. A path without a slash is compared whole, and one that ends in a slash has an empty
    // last component and does not match.
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name == "." || name == "..";
}

/// What the files of a load came to, for the nothing-loaded warning.
struct FileCounts {
    // Filled by fileWarnings and registrationWarnings and read once, by nothingLoadedWarnings,
    // after all files have been seen.
    std::size_t opened = 0, skipped = 0, failed = 0, deferred = 0;
    std::size_t fromKey = 0;      ///< registrations accepted under the load's key
    std::size_t loadedBefore = 0; ///< files opened that were loaded before
};

/// The warnings of the load's configuration: the plugin list and the change-time limit.
void settingWarnings(const LoadReport& report, Warnings& warnings) {
    if (report.listNotRead)
        warnings.push_back({Kind::ListNotRead, "the plugin list " + report.listFile +
                                                   " was not read (" + report.listReason +
                                                   "), so every file was admitted"});
    if (report.ctimeLimitNotANumber)
        warnings.push_back({Kind::CtimeLimitNotANumber, ctimeLimitWarning(report.ctimeLimitText)});
}

/// The registrations of `file` under another key, and the names it registered twice.
void registrationWarnings(const LoadReport& report, const LoadReport::File& file,
                          FileCounts& counts, Warnings& warnings) {
    for (const LoadReport::Registration& registration : file.registrations) {
        // A registration under another key gets the warning whether it was accepted or not, and it
        // never adds to `fromKey`. That count decides later whether the directory yielded anything
        // for this load.
        if (registration.key != report.key)
            warnings.push_back(
                {Kind::OtherKey, "the plugin " + registration.name + " of " + file.path +
                                     " registered under the key " + quoted(registration.key) +
                                     ", not under the load's key " + quoted(report.key)});
        else if (registration.accepted)
            ++counts.fromKey;
        // A rejection counts as a duplicate if the file of the first registration is known.
        // Without one, the error must match this sentence to the letter, for the name "a" exactly
        // "Plugin a is already being registered.", so the two texts have to change together.
        // Rejections with another cause get no duplicate warning. The test does not depend on the
        // key, so one registration can give both an other-key and a duplicate warning.
        const bool duplicate =
            !registration.accepted &&
            (!registration.firstFile.empty() ||
             registration.error == "Plugin " + registration.name + " is already being registered.");
        if (duplicate)
            warnings.push_back(
                {Kind::Duplicate,
                 "the plugin name " + registration.name + " was registered twice: by " + file.path +
                     " (rejected) after " +
                     (registration.firstFile.empty() ? std::string("a registration from no file")
                                                     : registration.firstFile) +
                     " (kept)"});
    }
}

/// The files that failed and what they registered, each in the order of the files; counts
/// their outcomes.
FileCounts fileWarnings(const LoadReport& report, Warnings& warnings) {
    // With no file names in `pluginFiles`, blanks alone counting as none, the files come from
    // scanning a directory. Only then are single failures turned into warnings below; with named
    // files they are just counted.
    const bool directoryMode = Orto::Tokenizer(report.pluginFiles, " \t").empty();
    FileCounts counts;
    for (const LoadReport::File& file : report.files) {
        switch (file.outcome) {
        case FileDecision::Outcome::Opened:
            ++counts.opened;
            // `loadedBefore` is a flag, so this adds 1 or 0.
            counts.loadedBefore += file.loadedBefore;
            break;
        case FileDecision::Outcome::Skipped:
            // "." and ".." are in every directory: counting them would only mislead.
            if (!isDotEntry(file.path))
                ++counts.skipped;
            // The loader refuses to open these, and counts that as the file's failure.
            if (directoryMode && file.skip == FileDecision::Skip::NotRegularFile)
                warnings.push_back(
                    {Kind::FileFailed, "the file " + file.path + " failed: " + file.reason});
            break;
        case FileDecision::Outcome::Failed:
            ++counts.failed;
            if (directoryMode)
                warnings.push_back({Kind::FileFailed,
                                    "the file " + file.path + " failed to open: " + file.reason});
            break;
        case FileDecision::Outcome::Deferred:
            ++counts.deferred;
            break;
        }
        // Runs for every outcome, not just Opened, and within the loop, so a file's own failure
        // comes right before the warnings about what it registered.
        registrationWarnings(report, file, counts, warnings);
    }
    return counts;
}

/// After a successful sort, each feature that more than one plugin of the key provides.
void sharedFeatureWarnings(const LoadReport& report, Warnings& warnings) {
    // Without a completed sort there is no settled order of providers, so nothing could be said
    // about who serves a feature.
    if (!report.sortRan || !report.sortError.empty())
        return;
    // Every provision, by feature and then registration order: the earliest provider is what
    // dependents get. Plugins of unknown order were registered before every known one, in the
    // order of the list.
    struct Provision {
        // The pointers refer to strings inside `report`, which must stay unchanged while the list
        // is in use. computeWarnings keeps to this by storing its result only at the very end.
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
    // Sorting by feature first puts all providers of one feature next to each other, which the
    // loop below relies on. Within a feature the lower order comes first, and equal orders fall
    // back to the position in the list, so the outcome does not depend on how std::sort treats
    // ties.
    std::sort(provisions.begin(), provisions.end(), [](const Provision& a, const Provision& b) {
        if (*a.feature != *b.feature)
            return *a.feature < *b.feature;
        return a.order != b.order ? a.order < b.order : a.position < b.position;
    });
    // Each round handles one run of equal features, [i, end), and then jumps to its end. If "a"
    // has one provider and "b" two, the runs are [0, 1) and [1, 3), and only the second is long
    // enough for a warning.
    for (std::size_t i = 0; i < provisions.size();) {
        std::size_t end = i + 1;
        while (end < provisions.size() && *provisions[end].feature == *provisions[i].feature)
            ++end;
        if (end - i > 1) {
            const std::string& feature = *provisions[i].feature;
            std::vector<std::string> names;
            for (std::size_t k = i; k < end; ++k)
                names.push_back(*provisions[k].name);
            // The first name of the run is the default answer. An edge that carries the feature
            // overrides it, since the edge records which provider a dependent really got; the
            // first such edge decides.
            std::string given = names.front();
            bool required = false;
            for (const LoadReport::Edge& edge : report.edges)
                if (std::find(edge.features.begin(), edge.features.end(), feature) !=
                    edge.features.end()) {
                    given = edge.provider;
                    required = true;
                    break;
                }
            warnings.push_back(
                {Kind::SharedFeature,
                 "the feature " + feature + " is provided by both " + joinedNames(names) +
                     ", neither requiring anything; " +
                     (required ? "dependents get it from " + given
                               : "no plugin requires it; a dependent would get it from " + given)});
        }
        i = end;
    }
}

/// Each initialised plugin whose provider was not initialised, in this load or before it.
void providerWarnings(
    const LoadReport& report, const ByName& byName,
    const std::function<bool(const std::string& key, const std::string& name)>& initialisedBefore,
    Warnings& warnings) {
    for (const LoadReport::Edge& edge : report.edges) {
        // Only a dependent that was itself initialised can have missed its provider. Dependents
        // not found under the load's key are passed over as well.
        auto dependent = byName.find(edge.dependent);
        if (dependent == byName.end() ||
            dependent->second->status != LoadReport::Status::Initialised)
            continue;
        auto provider = byName.find(edge.provider);
        // The callback is asked only when this load did not initialise the provider itself. It may
        // be an empty std::function, and calling that would throw, hence the test before the call.
        const bool providerDone =
            (provider != byName.end() &&
             provider->second->status == LoadReport::Status::Initialised) ||
            (initialisedBefore && initialisedBefore(report.key, edge.provider));
        if (providerDone)
            continue;
        std::string features;
        for (const std::string& feature : edge.features)
            features += (features.empty() ? "" : " ") + feature;
        warnings.push_back(
            {Kind::ProviderNotInitialised,
             "the plugin " + edge.dependent + " (group " + quoted(dependent->second->group) +
                 ") was initialised, but its provider " + edge.provider +
                 (provider != byName.end() ? " (group " + quoted(provider->second->group) + ")"
                                           : std::string()) +
                 ", which provides " + features + ", was not initialised in this process"});
    }
}

/// A directory that yielded no plugin for the key, and a load that initialised nothing.
void nothingLoadedWarnings(const LoadReport& report, const FileCounts& counts, const ByName& byName,
                           Warnings& warnings) {
    // A lazy load that deferred files has not looked at what they register.
    if (!report.directory.empty() && report.sortRan && counts.fromKey == 0 &&
        counts.loadedBefore == 0 && counts.deferred == 0)
        warnings.push_back(
            {Kind::NothingLoaded, "the directory " + report.directory +
                                      " yielded no plugin for the key " + quoted(report.key) +
                                      ": " + std::to_string(counts.opened) + " files opened, " +
                                      std::to_string(counts.skipped) + " skipped, " +
                                      std::to_string(counts.failed) + " failed"});
    // The check above stands apart from the one that starts here, so a single load can get both
    // warnings. A load that did not succeed stops at this point.
    if (report.result != LoadReport::Result::Loaded)
        return;
    // An init that threw was still run, so it counts: such a load did not initialise "nothing" for
    // want of a plugin to start.
    std::size_t run = 0;
    for (const auto& named : byName)
        run += named.second->status == LoadReport::Status::Initialised ||
               named.second->status == LoadReport::Status::Threw;
    if (run != 0)
        return;
    // The reasons go from the outermost cause inwards: no directory, no plugin for the key, none
    // in the requested group, no init at all. Each branch relies on the earlier ones having been
    // ruled out; the group text, for instance, may speak of "its" plugins because `byName` is
    // known not to be empty.
    std::string why;
    if (report.directory.empty())
        why = report.directoriesTried.empty()
                  ? "no directory was scanned"
                  : "the directory " + report.directoriesTried.back().first + " does not exist";
    else if (byName.empty())
        why = "the key " + quoted(report.key) + " has no plugin";
    else if (!report.group.empty())
        why = "none of its " + std::to_string(byName.size()) + " plugins is in the group " +
              quoted(report.group);
    else
        why = "no plugin has an init";
    warnings.push_back({Kind::NothingLoaded, "the load initialised nothing: " + why});
}

} // namespace

void computeWarnings(
    LoadReport& report,
    const std::function<bool(const std::string& key, const std::string& name)>& initialisedBefore) {
    // Collected in a local list that replaces the old one at the end, so a second call does not
    // pile warnings up. The order of the calls is the order in which the report shows them, and
    // nothingLoadedWarnings needs the counts that fileWarnings returns.
    Warnings warnings;
    settingWarnings(report, warnings);
    const FileCounts counts = fileWarnings(report, warnings);
    // Holds the plugins of the load's key only, as pointers into `report.plugins`, so that vector
    // must not change while the map is in use. For a name that occurs twice, emplace keeps the
    // first entry.
    ByName byName;
    byName.reserve(report.plugins.size());
    for (const LoadReport::PluginEntry& plugin : report.plugins)
        if (plugin.key == report.key)
            byName.emplace(plugin.name, &plugin);
    sharedFeatureWarnings(report, warnings);
    providerWarnings(report, byName, initialisedBefore, warnings);
    nothingLoadedWarnings(report, counts, byName, warnings);
    report.warnings = std::move(warnings);
}

} // namespace Plugin
