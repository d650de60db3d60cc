// What the load recorder keeps: one load's notes as they came, and what every recorder of the
// process has seen, for the loads that come later (private to the library).
#pragma once

#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include "support/TextArena.h"
#include "system/InitEnding.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Plugin {
namespace Impl {
struct RecordedLoad;

/// What every recorder of the process has seen, for the loads that come later: the plugins
/// initialised, the file, group and order of each registration, and the files opened. Keyed
/// by loader key, a NUL and the name. Recorders update it in batches, outside the opens, so
/// that it costs a load little. Never destroyed: plugins may run loads from static objects.
struct ProcessRecord {
    struct Registered {
        std::string file;
        std::string group;
        std::size_t order;
    };
    std::mutex mutex;
    std::unordered_set<std::string> initialised;
    std::unordered_map<std::string, Registered> registered;
    std::unordered_map<std::string, std::size_t> nextOrder; // per key
    std::unordered_set<std::string> opened;
    /// Finished loads not yet folded into the sets above: a load only queues itself, and
    /// the next query folds, so that recording costs the load nothing here.
    std::vector<std::shared_ptr<Impl::RecordedLoad>> pending;
};

ProcessRecord& processRecord();

/// One recorded load as it came. The callbacks only append to it, so that little happens
/// between the opens; the report is built from it when first asked for. Its texts are views
/// into its own arena.
struct RecordedLoad {
    struct Decision {
        std::string_view path;
        std::string_view reason;
        std::string_view listFile;
        std::string_view guard;
        double seconds;
        double at; ///< seconds from the load's start when it came
        double fileCtime;
        double ctimeLimit;
        FileDecision::Outcome outcome;
        FileDecision::Skip skip;
        bool ctimeChecked;
        bool guardFromCache;
    };
    struct Registered {
        enum Field { Name, Key, Group, Provides, Requires, Error, FirstFile };
        std::string_view name;
        std::string_view key;
        std::string_view error;     ///< the loader's text when rejected
        std::string_view firstFile; ///< the file of the first registration of a duplicate
        bool accepted;
        bool fromFile;
        /// The file being opened when it came: its decision is the next one the load sends.
        std::uint32_t decision;
        std::uint32_t order; ///< set when folded into the process record

        /// Group and features are not copied: an accepted registration's record in its key's
        /// loader holds them, and loaders keep their records for good.
        std::string operator[](Field field) const {
            switch (field) {
            case Name:
                return std::string(name);
            case Key:
                return std::string(key);
            case Error:
                return std::string(error);
            case FirstFile:
                return std::string(firstFile);
            case Group:
            case Provides:
            case Requires:
                break;
            }
            if (!accepted)
                return std::string();
            const auto& infos = Impl::SorterLoader::instance(std::string(key))->pluginInfos_;
            auto info = infos.find(std::string(name));
            if (info == infos.end())
                return std::string();
            return field == Group      ? info->second.pluginGroup
                   : field == Provides ? info->second.provides
                                       : info->second.requires_;
        }
    };
    struct Init {
        std::string_view name;
        LoadReport::Status status;
        double start;
        double seconds;
        std::string_view error;
    };

    TextArena texts;
    std::chrono::steady_clock::time_point start;
    double startSeconds = 0; ///< the same, in seconds on the monotonic clock
    LoadReport head;         ///< the load's own fields; no files, plugins or warnings
    std::vector<Decision> decisions;
    std::vector<Registered> registrations;
    std::vector<Init> inits;
    /// After a successful sort: the key's graph, whose first `sortedCount` nodes are in order
    /// (the loader never destroys it, and a sorted graph only grows at its end).
    const PluginGraph* graph = nullptr;
    std::size_t sortedCount = 0;
    /// After a failed sort, taken at once: a later load may sort the graph again.
    std::vector<LoadReport::PluginEntry> failedPlugins;
    std::vector<LoadReport::Edge> failedEdges;
    std::vector<std::string> unsorted;
    LoadReport::SortFailure sortFailure;

    // Set when folded into the process record, which happens in the order loads finished,
    // so each is what the process had seen by the end of this load.
    bool folded = false;
    std::vector<bool> loadedBefore;                                     ///< per decision
    std::unordered_map<std::string, ProcessRecord::Registered> earlier; ///< sorted, not ours
    std::unordered_set<std::string> providersInitialised;

    std::string fileOf(const Registered& registered) const {
        return registered.fromFile && registered.decision < decisions.size()
                   ? std::string(decisions[registered.decision].path)
                   : std::string();
    }
};

/// `key`, a NUL and `name`: the process record's key of a plugin.
std::string pluginKey(const std::string& key, const std::string& name);
std::vector<std::string> words(const Orto::Tokenizer& set);
/// The edges of `node`, each with the features the sort attributed to it: a provider
/// supplies what is still unresolved when it is reached, providers being listed in
/// registration order.
void addEdges(const PluginGraphNode& node, std::vector<LoadReport::Edge>& edges);
/// What a failed sort left, from the graph's own account: its first error, the unsorted
/// plugins in registration order and, after a cyclic failure, which edges lie on a cycle.
void readSortFailure(const PluginGraph& graph, LoadReport& report);
/// Folds a finished load into the process record, once.
void fold(ProcessRecord& record, RecordedLoad& load);
/// Folds every finished load not yet folded; the caller holds the record's mutex.
void foldPending(ProcessRecord& record);
/// Makes the load so far a failed one that the process ended, inside the init of `plugin` or
/// while `file` was being opened, so that its report and warnings are those of a load that
/// never returned. The file being opened gets the decision its open never sent, and the
/// registrations made meanwhile, which point to that decision, are its own.
void markCutShort(RecordedLoad& log, const std::string& plugin, const std::string& file,
                  Impl::InitEnding::How how, int status, double at);
/// The report's entry of a registration of this load.
LoadReport::PluginEntry entryOf(const RecordedLoad& load,
                                const RecordedLoad::Registered& registered);

} // namespace Impl
} // namespace Plugin
