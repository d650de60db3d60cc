// plugin-host: loads one plugin directory through the loader's front door and reports on it.
#include <Orto/PluginLoader/Guard.h>
#include <Orto/PluginLoader/PluginGraph.h>
#include <Orto/PluginLoader/PluginLoader.h>
#include <PluginLoaderVersion.h>
#include <Vorn/Trace.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const Usage =
    "usage: plugin-host [--key KEY] [--files NAMES] [--search-path PATHS] [--group GROUP]\n"
    "                   [--trace LEVEL] [--dump] [--order] [--explain] PLUGIN_DIR\n";

const char* const Help =
    "\n"
    "Loads the plugins of PLUGIN_DIR under the loader key KEY, sorts them by their features\n"
    "and initialises those of GROUP (all when no group is given) in dependency order.\n"
    "\n"
    "  --key KEY            loader key the plugins register under (default: empty)\n"
    "  --files NAMES        only these library files, separated by blanks, opened in\n"
    "                       ascending byte order; the first that fails ends the load\n"
    "                       (default: every entry of the directory, failures only reported)\n"
    "  --search-path PATHS  directory prefixes separated by ':', tried in ascending byte order;\n"
    "                       the first PREFIX/PLUGIN_DIR that exists is loaded\n"
    "                       (default: the directory is /usr/lib/PLUGIN_DIR)\n"
    "  --group GROUP        initialise only plugins registered with exactly this group\n"
    "  --trace LEVEL        trace levels 0 to LEVEL of PluginLoader on standard error\n"
    "                       (0 failures, 1 admission and progress, 3 registrations, 5 detail)\n"
    "  --dump               after a successful load, print the plugin graph\n"
    "  --order              after a successful load, print the sorted plugins, one a line,\n"
    "                       as NAME (GROUP)\n"
    "  --explain            when the sort fails, print after the error what the graph shows:\n"
    "                       the cycles, the missing features or the shared features, on\n"
    "                       lines beginning \"explain: \"; \"a -[f]-> b\" reads: a requires f,\n"
    "                       which b provides, so b must be initialised before a\n"
    "  --guard              guarded loading: open new or changed files in a scan process first,\n"
    "                       and fail a file that ends it instead of letting it end the host\n"
    "  --guard-forget       empty the guard's verdict cache first (alone: only that)\n"
    "  --help               print this help\n"
    "  --version            print the version of the loader and exit\n"
    "\n"
    "Environment:\n"
    "  VORN_TRACE                     trace levels, e.g. PluginLoader=5 (--trace adds to it)\n"
    "  VORN_LOG_RATE_LIMIT_SECONDS    window in which a repeated event is dropped\n"
    "                                 (default 10, 0: off)\n"
    "  FWK_PLUGIN_CTIME_LIMIT         skip files whose status changed after this time\n"
    "                                 (seconds since the epoch)\n"
    "  V9_CURRENT_PACKAGE             package whose plugin list admits files;\n"
    "                                 unset: no list, every file is admitted\n"
    "  CPP_PLUGIN_LOADING_FROM_DEPS   exactly 0 switches the plugin list off\n"
    "  TEST_PLUGIN_JSON_FPATH         path of the plugin list, instead of\n"
    "                                 /bld/deps/PACKAGE/CppPlugin.json; the list then governs\n"
    "                                 directories whose path contains testPlugins\n"
    "  V9_MOCK                        exactly 1 silences a plugin list that does not open\n"
    "  PLUGIN_LOADER_GUARD            exactly 1 turns guarded loading on (as --guard)\n"
    "  PLUGIN_LOADER_GUARD_TIMEOUT    seconds a scan process may take for one file\n"
    "                                 (default 10)\n"
    "  PLUGIN_LOADER_GUARD_CACHE      the guard's verdict cache file (default\n"
    "                                 $XDG_CACHE_HOME/pluginloader/guard.cache, else\n"
    "                                 $HOME/.cache/pluginloader/guard.cache, else none)\n"
    "  PLUGIN_LOADER_SCANNER          the scan program (default: pluginloader/plugin-scan\n"
    "                                 beside libPluginLoader.so.0)\n"
    "\n"
    "Exit status: 0 loaded, 1 the load failed, 2 usage error.\n";

const char* const CyclicText = "Plugins have cyclic requirements";
const char* const MissingTail = "\" - not provided by any known plugin";
const char* const SharedTail = " provide same features?";

/// More cycles than this are not listed: a dense cluster has exponentially many.
const std::size_t MaxCycles = 100;

int usageError(const std::string& message) {
    std::cerr << "plugin-host: " << message << "\n" << Usage;
    return 2;
}

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// One line of the explanation.
void explain(const std::string& line) {
    std::cerr << "explain: " << Vorn::escapeControl(line) << "\n";
}

std::string joined(const std::set<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

std::set<std::string> common(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

/// The features that put `provider` before `dependent`.
std::string edgeFeatures(const PluginGraphNode& dependent, const PluginGraphNode& provider) {
    return joined(common(dependent.requires_, provider.provides_));
}

/// The nodes a failed sort left behind, with their edges among themselves. Vertex i is the
/// i-th such node in registration order; `providers[i]` are the vertices it waits for.
struct Unsorted {
    std::vector<const PluginGraphNode*> nodes;
    std::vector<std::vector<std::size_t>> providers;
};

Unsorted unsortedPart(const PluginGraph& graph) {
    Unsorted part;
    std::map<const PluginGraphNode*, std::size_t> vertexOf;
    for (const PluginGraphNode& node : graph.nodes_)
        if (!node.appended_) {
            vertexOf.emplace(&node, part.nodes.size());
            part.nodes.push_back(&node);
        }
    part.providers.resize(part.nodes.size());
    for (std::size_t v = 0; v < part.nodes.size(); ++v)
        for (const PluginGraphNode* provider : part.nodes[v]->nodesBeforeMe_) {
            // Providers already in the output no longer hold anything up.
            auto found = vertexOf.find(provider);
            std::vector<std::size_t>& list = part.providers[v];
            if (found != vertexOf.end() &&
                std::find(list.begin(), list.end(), found->second) == list.end())
                list.push_back(found->second);
        }
    return part;
}

/// Tarjan's strongly connected components, without recursion so that a long chain of
/// plugins cannot exhaust the stack. Returns the component of each vertex.
std::vector<std::size_t> strongComponents(const std::vector<std::vector<std::size_t>>& edges) {
    const std::size_t n = edges.size();
    const std::size_t unvisited = static_cast<std::size_t>(-1);
    std::vector<std::size_t> index(n, unvisited), low(n, 0), component(n, unvisited);
    std::vector<bool> onStack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls; // vertex, next edge
    std::size_t counter = 0, components = 0;

    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != unvisited)
            continue;
        auto visit = [&](std::size_t v) {
            index[v] = low[v] = counter++;
            stack.push_back(v);
            onStack[v] = true;
            calls.emplace_back(v, 0);
        };
        visit(root);
        while (!calls.empty()) {
            const std::size_t v = calls.back().first;
            if (calls.back().second < edges[v].size()) {
                const std::size_t w = edges[v][calls.back().second++];
                if (index[w] == unvisited)
                    visit(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] == index[v]) {
                std::size_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component[w] = components;
                } while (w != v);
                ++components;
            }
        }
    }
    return component;
}

/// Johnson's elementary cycles, each starting at its earliest-registered vertex, in order of
/// that vertex; stops after `limit` cycles. Sets `more` when further cycles exist.
std::vector<std::vector<std::size_t>> elementaryCycles(const Unsorted& part,
                                                       const std::vector<std::size_t>& component,
                                                       const std::vector<bool>& onCycle,
                                                       std::size_t limit, bool& more) {
    const std::size_t n = part.nodes.size();
    std::vector<std::vector<std::size_t>> cycles;
    std::vector<bool> blocked(n, false);
    std::vector<std::set<std::size_t>> blockedBy(n);
    more = false;

    auto unblock = [&](std::size_t u) {
        std::vector<std::size_t> work{u};
        while (!work.empty()) {
            const std::size_t v = work.back();
            work.pop_back();
            blocked[v] = false;
            for (std::size_t w : blockedBy[v])
                if (blocked[w])
                    work.push_back(w);
            blockedBy[v].clear();
        }
    };

    for (std::size_t start = 0; start < n; ++start) {
        if (!onCycle[start])
            continue;
        // Only vertices of the start's component registered no earlier than the start: each
        // cycle is thus found once, from its earliest vertex.
        auto inSearch = [&](std::size_t w) {
            return w >= start && component[w] == component[start];
        };
        for (std::size_t v = start; v < n; ++v)
            if (component[v] == component[start]) {
                blocked[v] = false;
                blockedBy[v].clear();
            }

        struct Frame {
            std::size_t vertex;
            std::size_t nextEdge;
            bool found;
        };
        std::vector<Frame> path{{start, 0, false}};
        blocked[start] = true;
        while (!path.empty()) {
            Frame& frame = path.back();
            const std::vector<std::size_t>& out = part.providers[frame.vertex];
            if (frame.nextEdge < out.size()) {
                const std::size_t w = out[frame.nextEdge++];
                if (!inSearch(w))
                    continue;
                if (w == start) {
                    if (cycles.size() == limit) {
                        more = true;
                        return cycles;
                    }
                    std::vector<std::size_t> cycle;
                    for (const Frame& step : path)
                        cycle.push_back(step.vertex);
                    cycles.push_back(std::move(cycle));
                    frame.found = true;
                } else if (!blocked[w]) {
                    blocked[w] = true;
                    path.push_back({w, 0, false});
                }
                continue;
            }
            const Frame done = frame;
            path.pop_back();
            if (done.found)
                unblock(done.vertex);
            else
                for (std::size_t w : out)
                    if (inSearch(w))
                        blockedBy[w].insert(done.vertex);
            if (!path.empty() && done.found)
                path.back().found = true;
        }
    }
    return cycles;
}

void explainCycles(const PluginGraph& graph) {
    const Unsorted part = unsortedPart(graph);
    const std::size_t n = part.nodes.size();
    if (n == 0) {
        explain("the graph holds no unsorted plugin");
        return;
    }
    const std::vector<std::size_t> component = strongComponents(part.providers);
    std::vector<std::size_t> componentSize(n, 0);
    for (std::size_t c : component)
        ++componentSize[c];
    // Edges never lead to the node itself, so only a component of two or more has a cycle.
    std::vector<bool> onCycle(n);
    std::string onCycleNames;
    for (std::size_t v = 0; v < n; ++v) {
        onCycle[v] = componentSize[component[v]] > 1;
        if (onCycle[v])
            onCycleNames += (onCycleNames.empty() ? "" : " ") + part.nodes[v]->name_;
    }

    explain(std::to_string(n) + " of " + std::to_string(n + graph.output_.size()) +
            " plugins were left unsorted; \"a -[f]-> b\" reads: a requires f, which b provides");
    // Without a cycle the unsorted plugins can only wait on nodes the graph dropped.
    explain(onCycleNames.empty() ? std::string("no cycle among them")
                                 : "on a cycle: " + onCycleNames);
    bool more = false;
    for (const std::vector<std::size_t>& cycle :
         elementaryCycles(part, component, onCycle, MaxCycles, more)) {
        std::string line = "cycle: " + part.nodes[cycle.front()]->name_;
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            const PluginGraphNode& from = *part.nodes[cycle[i]];
            const PluginGraphNode& to = *part.nodes[cycle[(i + 1) % cycle.size()]];
            line += " -[" + edgeFeatures(from, to) + "]-> " + to.name_;
        }
        explain(line);
    }
    if (more)
        explain("... more cycles; only the first " + std::to_string(MaxCycles) + " are listed");

    for (std::size_t v = 0; v < n; ++v) {
        if (onCycle[v])
            continue;
        std::string line = "blocked: " + part.nodes[v]->name_ + " waits for ";
        for (std::size_t i = 0; i < part.providers[v].size(); ++i) {
            const PluginGraphNode& provider = *part.nodes[part.providers[v][i]];
            line += (i ? ", " : "") + provider.name_ + " [" +
                    edgeFeatures(*part.nodes[v], provider) + "]";
        }
        explain(line);
    }
}

/// Repeats the sort's first phase over the graph's nodes to find the plugin (and, for a
/// shared feature, its partner) that the failure names, then explains it.
void explainFirstPhase(const PluginGraph& graph, bool shared) {
    const PluginGraphNode* failed = nullptr;
    for (const PluginGraphNode& a : graph.nodes_) {
        if (a.requires_.empty())
            continue;
        std::set<std::string> unresolved(a.requires_.begin(), a.requires_.end());
        for (const PluginGraphNode& b : graph.nodes_) {
            if (b.name_ == a.name_)
                continue;
            const std::set<std::string> both =
                shared ? common(a.provides_, b.provides_) : std::set<std::string>();
            if (!both.empty()) {
                explain(a.name_ + " and " + b.name_ + " both provide " + joined(both));
                explain("a feature may have two providers only while neither of them requires "
                        "anything; " +
                        a.name_ + " requires " + joined(a.requires_));
                return;
            }
            for (const std::string& feature : b.provides_)
                unresolved.erase(feature);
        }
        if (shared || unresolved.empty())
            continue;
        if (!failed) {
            failed = &a;
            explain(a.name_ + " requires " + joined(unresolved) +
                    ", which no other plugin provides");
            const std::set<std::string> own = common(unresolved, a.provides_);
            if (!own.empty())
                explain(a.name_ + " provides " + joined(own) +
                        " itself; a plugin's own features do not meet its requirements");
        } else {
            explain("also unprovided (the sort stops at the first): " + a.name_ + " requires " +
                    joined(unresolved));
        }
    }
    if (!failed)
        explain("the graph shows no such failure");
}

/// Explains a failed load from the state the sort left in the key's graph. Only the kind of
/// failure is read from the message; a load that failed elsewhere gets no explanation.
void explainFailure(const std::string& key, const std::string& message) {
    const PluginGraph& graph = Plugin::Impl::SorterLoader::instance(key)->pluginGraph_;
    if (graph.sorted_)
        return;
    if (message == CyclicText)
        explainCycles(graph);
    else if (endsWith(message, MissingTail) && message.find(" requires \"") != std::string::npos)
        explainFirstPhase(graph, false);
    else if (endsWith(message, SharedTail) && message.find(" and ") != std::string::npos)
        explainFirstPhase(graph, true);
}

} // namespace

int main(int argc, char** argv) {
    std::string key, files, searchPath, group, pluginDir;
    bool dump = false;
    bool order = false;
    bool explainSort = false;
    bool haveDir = false;
    bool guardForget = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help") {
            std::cout << Usage << Help;
            return 0;
        } else if (arg == "--version") {
            std::cout << "plugin-host " << PLUGINLOADER_VERSION << "\n";
            return 0;
        } else if (arg == "--key") {
            if (!value(key))
                return usageError("--key needs a value");
        } else if (arg == "--files") {
            if (!value(files))
                return usageError("--files needs a value");
        } else if (arg == "--search-path") {
            if (!value(searchPath))
                return usageError("--search-path needs a value");
        } else if (arg == "--group") {
            if (!value(group))
                return usageError("--group needs a value");
        } else if (arg == "--trace") {
            std::string level;
            if (!value(level) || !isDecimal(level))
                return usageError("--trace needs a decimal level");
            // Appended last, so it wins over an earlier PluginLoader item.
            const char* existing = std::getenv("VORN_TRACE");
            std::string items = existing && *existing ? std::string(existing) + "," : "";
            items += "PluginLoader=" + level;
            ::setenv("VORN_TRACE", items.c_str(), 1);
        } else if (arg == "--dump") {
            dump = true;
        } else if (arg == "--order") {
            order = true;
        } else if (arg == "--explain") {
            explainSort = true;
        } else if (arg == "--guard") {
            Plugin::Impl::setGuardEnabled(true);
        } else if (arg == "--guard-forget") {
            guardForget = true;
        } else if (arg == "--") {
            if (i + 1 != argc - 1 || haveDir)
                return usageError("expected one PLUGIN_DIR");
            pluginDir = argv[++i];
            haveDir = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + Vorn::escapeControl(arg));
        } else {
            if (haveDir)
                return usageError("expected one PLUGIN_DIR");
            pluginDir = arg;
            haveDir = true;
        }
    }
    if (guardForget) {
        std::string error;
        if (!Plugin::Impl::forgetGuardCache(error)) {
            std::cerr << "plugin-host: " << Vorn::escapeControl(error) << std::endl;
            return 1;
        }
        if (!haveDir)
            return 0;
    }
    if (!haveDir)
        return usageError("missing PLUGIN_DIR");

    try {
        Plugin::Impl::LoaderImpl::loadPlugins(key, pluginDir, files, searchPath, group);
    } catch (const std::exception& e) {
        const char* const what = e.what();
        const std::string message = what ? what : "";
        Vorn::writeErrorLine("plugin-host: " + message);
        if (explainSort)
            explainFailure(key, message);
        return 1;
    } catch (...) {
        std::cerr << "plugin-host: a plugin threw an exception of unknown type" << std::endl;
        return 1;
    }
    Plugin::Impl::SorterLoader& loader = *Plugin::Impl::SorterLoader::instance(key);
    // Every name, group and feature is printed escaped, so that none can forge a line.
    std::string orderLines;
    if (order)
        for (const PluginGraphNode& node : loader.pluginGraph_.nodes_)
            orderLines += Vorn::escapeControl(node.name_) + " (" +
                          Vorn::escapeControl(loader.pluginInfos_[node.name_].pluginGroup) + ")\n";
    if (dump) {
        // The dump cannot tell a line feed inside a name from its own, so the texts are
        // escaped in the graph itself, which nothing reads afterwards.
        for (PluginGraphNode& node : loader.pluginGraph_.nodes_) {
            node.name_ = Vorn::escapeControl(node.name_);
            for (Orto::Tokenizer* features : {&node.provides_, &node.requires_}) {
                std::string words;
                bool escaped = false;
                for (const std::string& word : *features) {
                    const std::string shown = Vorn::escapeControl(word);
                    escaped = escaped || shown != word;
                    words += shown + " ";
                }
                if (escaped)
                    *features = Orto::Tokenizer(words);
            }
        }
        std::cout << loader.pluginGraph_;
    }
    std::cout << orderLines;
    return 0;
}
