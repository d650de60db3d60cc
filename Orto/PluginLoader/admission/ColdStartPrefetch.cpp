// Cold-start prefetch: one probe of the first library to open, then read-ahead advice for the
// load's candidate files when that probe says the page cache is cold.
#include "admission/ColdStartPrefetch.h"
#include "support/Environment.h"
#include "system/System.h"
#include <tokenizer/Tokenizer.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {

namespace {

thread_local ColdStartPrefetch* threadPrefetch_ = nullptr;

bool worthAdvising(const std::string& name, System::FileType type) {
    return !name.empty() && name[0] != '.' && type != System::FileType::Directory &&
           !System::isSpecial(type);
}

// The directory's entries read afresh, in the order the directory yields them; a read that
// fails ends the list, since the advice is only a hint.
std::vector<std::string> directoryCandidates(const std::string& dir) {
    std::vector<std::string> names;
    const System::DirectoryStream stream(System::openDirectory(dir));
    if (!stream.get())
        return names;
    System::DirectoryEntry entry;
    bool end = false;
    while (System::readDirectory(stream.get(), entry, end) == 0 && !end)
        if (worthAdvising(entry.name, entry.type))
            names.emplace_back(entry.name);
    return names;
}

} // namespace

bool prefetchEnabled() {
    const char* value = environmentValue(PrefetchEnvVar);
    return value && std::strcmp(value, "1") == 0;
}

ColdStartPrefetch::ColdStartPrefetch(std::string dir, std::string pluginFiles)
    : dir_(std::move(dir)), pluginFiles_(std::move(pluginFiles)) {}

std::string ColdStartPrefetch::beforeOpen(const std::string& path) {
    if (done_)
        return std::string();
    switch (System::probePageCache(path)) {
    case System::CacheProbe::Failed:
        // Not a file that reads (a directory, a file gone): the next open tells more.
        return std::string();
    case System::CacheProbe::Cached:
        done_ = true;
        return "cached";
    case System::CacheProbe::WouldBlock:
        done_ = true;
        break;
    }

    std::vector<std::string> names;
    const Orto::Tokenizer listed(pluginFiles_, " \t");
    if (listed.empty()) {
        names = directoryCandidates(dir_);
    } else {
        for (const std::string& name : listed)
            if (worthAdvising(name, System::FileType::Unknown))
                names.push_back(name);
    }
    // From the file about to be opened on; the files before it were not admitted. A name not
    // found (the directory changed meanwhile) leaves every candidate in.
    std::size_t first = 0;
    const std::string prefix = dir_ + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        const std::string name = path.substr(prefix.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                first = i;
                break;
            }
    }
    for (std::size_t i = first; i < names.size(); ++i)
        System::adviseWillNeed(prefix + names[i]);
    return "advised";
}

ColdStartPrefetch* currentPrefetch() {
    return threadPrefetch_;
}

PrefetchScope::PrefetchScope(ColdStartPrefetch* prefetch) : previous_(threadPrefetch_) {
    threadPrefetch_ = prefetch;
}

PrefetchScope::~PrefetchScope() {
    threadPrefetch_ = previous_;
}

} // namespace Impl
} // namespace Plugin
