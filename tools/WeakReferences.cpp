// Finds the weak references that a load would look up in every loaded library without finding.
#include "WeakReferences.h"

#include "elf/DynamicSymbols.h"
#include "support/Environment.h"
#include "support/Paths.h"
#include "system/System.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <link.h>
#include <set>
#include <string>
#include <vector>

namespace PluginInspect {

using Plugin::Impl::baseName;
using Plugin::Impl::directoryOf;
using Plugin::Impl::DynamicSymbols;
using Plugin::Impl::readDynamicSymbols;

namespace {

// Needed libraries followed, at most, for one plugin.
const std::size_t MaxNeeded = 256;

// A search path's directories, with $ORIGIN (and ${ORIGIN}) as the needing file's directory.
void appendDirectories(const std::string& list, const std::string& origin,
                       std::vector<std::string>& into) {
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(start, end - start);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            std::string::size_type at;
            while ((at = dir.find(token)) != std::string::npos)
                dir.replace(at, std::strlen(token), origin);
        }
        if (!dir.empty())
            into.push_back(dir);
        start = end + 1;
    }
}

// The objects loaded in this process: their base names, and the directories they came from,
// which stand for the default directories of this platform.
struct ProcessScope {
    std::set<std::string> names;
    std::vector<std::string> directories;
};

ProcessScope processScope() {
    ProcessScope scope;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& into = *static_cast<ProcessScope*>(data);
            if (info->dlpi_name && info->dlpi_name[0] != '\0') {
                const std::string name = info->dlpi_name;
                into.names.insert(baseName(name));
                const std::string dir = directoryOf(name);
                if (std::find(into.directories.begin(), into.directories.end(), dir) ==
                    into.directories.end())
                    into.directories.push_back(dir);
            }
            return 0;
        },
        &scope);
    for (const char* dir : {"/lib", "/usr/lib"})
        scope.directories.emplace_back(dir);
    return scope;
}

// Where the dynamic linker would find `name`, needed by the library `neededBy`: its run path
// (DT_RPATH only without DT_RUNPATH), LD_LIBRARY_PATH, DT_RUNPATH, then the default
// directories. Empty when no readable library of this platform is there.
std::string findNeeded(const std::string& name, const std::string& neededBy,
                       const DynamicSymbols& of, const ProcessScope& process,
                       DynamicSymbols& found) {
    if (name.find('/') != std::string::npos) {
        found = readDynamicSymbols(name);
        return found.read ? name : std::string();
    }
    std::vector<std::string> dirs;
    const std::string origin = directoryOf(neededBy);
    if (of.runpath.empty())
        appendDirectories(of.rpath, origin, dirs);
    if (const char* path = Plugin::Impl::environmentValue("LD_LIBRARY_PATH"))
        appendDirectories(path, origin, dirs);
    appendDirectories(of.runpath, origin, dirs);
    dirs.insert(dirs.end(), process.directories.begin(), process.directories.end());
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (!Plugin::Impl::System::canRead(candidate))
            continue;
        found = readDynamicSymbols(candidate);
        if (found.read)
            return candidate;
    }
    return std::string();
}

// Without a model of the opens: the libraries loaded in this process stand for the host's,
// then the file's needed libraries and theirs, and the files the load opens before it.
class ApproximateScope {
public:
    std::vector<std::string> unresolved(const std::string& path) {
        const DynamicSymbols symbols = readDynamicSymbols(path);
        std::vector<std::string> unresolved;
        for (const std::string& name : symbols.weakReferences)
            if (!earlierFiles_.count(name) && !::dlsym(RTLD_DEFAULT, name.c_str()))
                unresolved.push_back(name);

        // The needed libraries, and theirs, unless this process has them loaded already.
        std::deque<std::pair<std::string, DynamicSymbols>> pending{{path, symbols}};
        std::set<std::string> seen;
        while (!pending.empty() && !unresolved.empty() && seen.size() < MaxNeeded) {
            const std::pair<std::string, DynamicSymbols> library = pending.front();
            pending.pop_front();
            for (const std::string& name : library.second.needed) {
                if (process_.names.count(baseName(name)) || !seen.insert(name).second)
                    continue;
                DynamicSymbols found;
                const std::string at =
                    findNeeded(name, library.first, library.second, process_, found);
                if (at.empty())
                    continue;
                std::vector<std::string> still;
                for (const std::string& symbol : unresolved)
                    if (!found.defined.count(symbol))
                        still.push_back(symbol);
                unresolved.swap(still);
                pending.emplace_back(at, std::move(found));
            }
        }
        earlierFiles_.insert(symbols.defined.begin(), symbols.defined.end());
        return unresolved;
    }

private:
    ProcessScope process_ = processScope();
    std::set<std::string> earlierFiles_; // symbols the files opened so far define
};

} // namespace

void addWeakReferenceWarnings(Prediction& prediction) {
    ApproximateScope approximate;
    for (std::size_t i = 0; i < prediction.report.files.size(); ++i) {
        const Plugin::LoadReport::File& file = prediction.report.files[i];
        const FileFinding& finding = prediction.files[i];
        if (file.outcome != Plugin::FileDecision::Outcome::Opened || !finding.sameAs.empty())
            continue;
        std::vector<std::string> unresolved;
        if (prediction.request.resolve) {
            if (!file.hasOpen || file.open.category != "ok")
                continue;
            unresolved = finding.unresolvedWeak;
        } else {
            unresolved = approximate.unresolved(file.path);
        }
        if (unresolved.empty())
            continue;

        std::string names;
        for (const std::string& name : unresolved)
            names += (names.empty() ? "" : ", ") + name;
        prediction.warnings.push_back(
            {"unresolved-weak",
             "the file " + file.path + " carries " + std::to_string(unresolved.size()) +
                 (unresolved.size() == 1 ? " weak reference" : " weak references") +
                 " that no library in its scope defines (" + names +
                 "): at every open the dynamic linker looks each up in every library loaded "
                 "before it; build the plugin with PLUGINLOADER_PLUGIN or "
                 "PLUGINLOADER_HIDE_RUNTIME_HOOKS() (for the C runtime's __gmon_start__ and "
                 "_ITM_* references), or declare each one weak and hidden in the plugin and "
                 "reference it there"});
    }
}

} // namespace PluginInspect
