// The directory scan: which files of a plugin directory are admitted, and their opening.
#include "admission/Admission.h"
#include "admission/ColdStartPrefetch.h"
#include "elf/OpenFailure.h"
#include "guard/Guard.h"
#include "report/RecorderDoor.h"
#include "support/Environment.h"
#include "support/ListScope.h"
#include "support/Observe.h"
#include "support/SkipReason.h"
#include "support/Trace.h"
#include <Orto/PluginLoader/PluginLoader.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

namespace Plugin {
namespace Impl {

namespace {

// A stream that keeps failing would otherwise be read forever.
const int MaxConsecutiveReadFailures = 64;

} // namespace

std::string AdmissionDecision::reason() const {
    if (skip == FileDecision::Skip::NotRegularFile)
        return notRegularFileText(type);
    const ChangeTime exact{ctimeSeconds, ctimeNanoseconds};
    return skipReason(skip, fileCtime, ctimeLimit,
                      skip == FileDecision::Skip::NotInList ? configuredListFile() : std::string(),
                      ctimeChecked ? &exact : nullptr);
}

Exception cannotOpenLibrary(const std::string& path, const std::string& reason) {
    return Exception(" Cannot open library: " + path + " " + reason);
}

ScanVisitor::~ScanVisitor() = default;

void scanFiles(const std::string& dir, const std::string& pluginFiles, ScanVisitor& visitor) {
    const Orto::Tokenizer names(pluginFiles, " \t");
    if (!names.empty()) {
        for (const std::string& name : names)
            visitor.visit(dir, name, System::FileType::Unknown);
        return;
    }

    System::Directory* opened = System::openDirectory(dir);
    if (!opened)
        throw Exception("Cannot open directory: " + dir + " " + std::strerror(errno));
    System::DirectoryStream stream(opened);

    System::DirectoryEntry entry;
    bool anyEntryRead = false;
    int consecutiveFailures = 0;
    for (;;) {
        bool end = false;
        if (System::readDirectory(stream.get(), entry, end) != 0) {
            // Before the first entry the record holds no name; the directory says more.
            visitor.readFailed(anyEntryRead ? std::string(entry.name) : dir);
            if (++consecutiveFailures >= MaxConsecutiveReadFailures) {
                PLUGIN_TRACE(0, "createGraphNodesForDirectory",
                             "Giving up reading directory " << dir << " after "
                                                            << consecutiveFailures
                                                            << " failed reads in a row");
                return;
            }
            continue;
        }
        consecutiveFailures = 0;
        if (end)
            return;
        anyEntryRead = true;
        const std::string name = entry.name;
        try {
            visitor.visit(dir, name, entry.type);
        } catch (const Exception& e) {
            visitor.failed(name, e);
        }
    }
}

namespace {

/// Whether strtod read a number from `text` that nothing but blanks follows.
bool isWholeNumber(const char* text, const char* end) {
    if (end == text)
        return false;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
        ++end;
    return *end == '\0';
}

// `path` becomes dir + "/" + name; a walk's buffer keeps the directory's part from the file
// before.
void formPath(std::string& path, const std::string& dir, const std::string& name) {
    const std::size_t prefix = dir.size() + 1;
    if (path.size() >= prefix && path[dir.size()] == '/' &&
        std::memcmp(path.data(), dir.data(), dir.size()) == 0) {
        path.resize(prefix);
    } else {
        path.reserve(prefix + name.size());
        path.assign(dir).push_back('/');
    }
    path.append(name);
}

// Decides into `decision`, the path formed in `path`; `list` carries the list check of a walk
// (null: the text is compared in full). Inline in both callers: a load calls it for every file.
__attribute__((always_inline)) inline void decide(AdmissionDecision& decision, std::string& path,
                                                  const std::string& dir, const std::string& name,
                                                  System::FileType type, ListCheck* list) {
    formPath(path, dir, name);
    if (!name.empty() && name[0] == '.') {
        decision.skip = FileDecision::Skip::Hidden;
        return;
    }

    static EnvironmentName limitVariable{SorterLoader::CtimeEnvVar};
    if (const char* limitText = environmentValue(limitVariable)) {
        errno = 0;
        char* numberEnd = nullptr;
        const double ctimeLimit = std::strtod(limitText, &numberEnd);
        if (errno != 0)
            throw Exception(std::string("Cannot strtod: ") + SorterLoader::CtimeEnvVar + "=" +
                            limitText + ": " + std::strerror(errno));
        System::FileStatus status;
        if (!System::statFile(path, status))
            throw Exception("Cannot stat: " + path + " " + std::strerror(errno));
        // Stored to a double so that x87 extended precision cannot tip the comparison.
        volatile double roundedCtime = static_cast<double>(status.ctimeNanoseconds) / 1e9 +
                                       static_cast<double>(status.ctimeSeconds);
        const double fileCtime = roundedCtime;
        type = status.type;
        decision.ctimeChecked = true;
        decision.fileCtime = fileCtime;
        decision.ctimeLimit = ctimeLimit;
        decision.ctimeSeconds = status.ctimeSeconds;
        decision.ctimeNanoseconds = status.ctimeNanoseconds;
        if (!isWholeNumber(limitText, numberEnd)) {
            decision.ctimeLimitNotANumber = true;
            decision.ctimeLimitText = limitText;
        }
        PLUGIN_TRACE(3, "createGraphNodeForLibrary",
                     "Plugin: " << path << " fileCtime: " << std::fixed << std::setprecision(12)
                                << fileCtime << " ctimeLimit: " << ctimeLimit);
        if (fileCtime > ctimeLimit) {
            PLUGIN_TRACE(1, "createGraphNodeForLibrary",
                         "Skipping plugin: " << path << " fileCtime: " << std::fixed
                                             << std::setprecision(12) << fileCtime
                                             << " ctimeLimit: " << ctimeLimit);
            decision.skip = FileDecision::Skip::ChangedAfterLimit;
            return;
        }
    }

    const bool listed =
        list ? list->canLoad(dir, name)
             : ListCheck::answer(SorterLoader::jsonPluginFileParser_, dir, name, nullptr);
    if (!listed) {
        PLUGIN_TRACE(1, "createGraphNodeForLibrary",
                     "Skipping plugin: " << path << " not present in /bld/deps/<pkg>/CppPlugin.json"
                                         << std::endl);
        decision.skip = FileDecision::Skip::NotInList;
        return;
    }

    // The dynamic linker would block on a named pipe, or stream from a device, whatever the
    // directory entry says: a link, or a name from the list, is looked at without opening it.
    // A file that cannot be looked at is left to the open, which reports it.
    if (type != System::FileType::Regular && type != System::FileType::Directory &&
        !System::isSpecial(type)) {
        System::FileType found;
        if (System::typeOfFile(path, found))
            type = found;
    }
    if (System::isSpecial(type)) {
        decision.skip = FileDecision::Skip::NotRegularFile;
        decision.type = type;
    }
}

} // namespace

AdmissionDecision admitFile(const std::string& dir, const std::string& name,
                            System::FileType type) {
    AdmissionDecision decision;
    decide(decision, decision.path, dir, name, type, nullptr);
    return decision;
}

FileDecision fileDecision(const AdmissionDecision& admission) {
    FileDecision decision;
    decision.path = admission.path;
    decision.ctimeChecked = admission.ctimeChecked;
    decision.fileCtime = admission.fileCtime;
    decision.ctimeLimit = admission.ctimeLimit;
    if (admission.ctimeLimitNotANumber) {
        decision.ctimeLimitNotANumber = true;
        decision.ctimeLimitText = admission.ctimeLimitText;
    }
    if (!admission.admitted()) {
        decision.outcome = FileDecision::Outcome::Skipped;
        decision.skip = admission.skip;
        decision.reason = admission.reason();
        if (decision.skip == FileDecision::Skip::NotInList)
            decision.listFile = configuredListFile();
    }
    return decision;
}

namespace {

void reportFailure(const std::string& path, const std::string& reason) {
    notify([&](LoadObserver& observer) {
        FileDecision decision;
        decision.path = path;
        decision.outcome = FileDecision::Outcome::Failed;
        decision.reason = reason;
        observer.fileDecided(decision);
    });
}

} // namespace

bool admitReported(const std::string& dir, const std::string& name, System::FileType type,
                   std::string& path, ListCheck* list) {
    AdmissionDecision admission;
    try {
        decide(admission, path, dir, name, type, list);
    } catch (const Exception& e) {
        reportFailure(dir + "/" + name, e.what());
        throw;
    }
    if (!admission.admitted()) {
        admission.path = path;
        notify([&](LoadObserver& observer) { observer.fileDecided(fileDecision(admission)); });
        // The dynamic linker would block on a named pipe or stream from a device.
        if (admission.skip == FileDecision::Skip::NotRegularFile)
            throw cannotOpenLibrary(admission.path, admission.path + ": not a regular file");
        return false;
    }
    return true;
}

void AdmittingVisitor::visit(const std::string& dir, const std::string& name,
                             System::FileType type) {
    if (stopped_)
        return;
    Step step{Step::Kind::Admitted, name, std::string()};
    try {
        if (!admitReported(dir, name, type, step.text, &list_))
            return;
    } catch (const Exception& e) {
        step.kind = Step::Kind::Failed;
        step.text = e.what();
    }
    // A file list ends at its first failure: the names after it are not tried.
    stopped_ = listMode_ && step.kind == Step::Kind::Failed;
    steps_.push_back(std::move(step));
}

void AdmittingVisitor::failed(const std::string& name, const Exception& error) {
    steps_.push_back(Step{Step::Kind::Failed, name, error.what()});
}

void AdmittingVisitor::readFailed(const std::string& name) {
    steps_.push_back(Step{Step::Kind::ReadFailed, name, std::string()});
}

namespace {

// The dynamic linker compares the path it opens with the name of every object loaded, and its
// strcmp takes a slow path on a string that crosses a page (on x86_64, 3,400 instructions an
// open at a thousand plugins). The buffer a walk reuses for every path is kept within a page.
void keepWithinPage(std::string& path) {
    const std::size_t page = 4096;
    const auto crosses = [page](const std::string& text) {
        return (reinterpret_cast<std::uintptr_t>(text.data()) % page) + text.size() >= page;
    };
    if (!crosses(path))
        return;
    // Each buffer tried stays taken until one fits, so that the next try lands elsewhere.
    std::vector<std::string> tried;
    for (int attempt = 0; attempt < 4 && crosses(path); ++attempt) {
        std::string other;
        other.reserve(std::max(path.capacity(), std::size_t(256)));
        other.assign(path);
        tried.push_back(std::move(path));
        path = std::move(other);
    }
}

// Opens what admission lets through; a load's scan in both modes.
class LoadingVisitor : public ScanVisitor {
public:
    explicit LoadingVisitor(SorterLoader& loader) : loader_(loader) {}
    // As createGraphNodeForFile, with the path's buffer and the list check kept for the walk.
    void visit(const std::string& dir, const std::string& name, System::FileType type) override {
        if (!admitReported(dir, name, type, path_, &list_))
            return;
        keepWithinPage(path_);
        loader_.openLibrary(path_);
    }
    void failed(const std::string& name, const Exception& error) override {
        Vorn::log(loadFailedEvent(), name, error.what());
    }
    void readFailed(const std::string& name) override {
        Vorn::log(loadFailedEvent(), name, " readdir_r failed ");
    }

private:
    SorterLoader& loader_;
    std::string path_;
    ListCheck list_;
};

// Opens an admitted library, reporting the open to the observer with the guard's verdict
// when there is one.
void openObserved(const std::string& path, const GuardVerdict* verdict) {
    std::string prefetch;
    if (ColdStartPrefetch* const current = currentPrefetch())
        prefetch = current->beforeOpen(path);
    std::string reason;
    bool opened;
    ThreadState& thread = threadState();
    if (thread.observer) {
        const double started = monotonicSeconds();
        {
            OpeningFile opening(thread, path);
            opened = System::openLibrary(path, reason);
        }
        const double ended = monotonicSeconds();
        if (thread.recorder) {
            RecorderDoor::opened(*thread.recorder, path, started, ended, opened, reason, prefetch,
                                 verdict ? "proven" : "", verdict && verdict->fromCache);
            if (!opened)
                throw cannotOpenLibrary(path, reason);
            return;
        }
        const double seconds = ended - started;
        notify(thread, [&](LoadObserver& observer) {
            // Only this open fills the kept decision: every field it ever sets is set here, and
            // the others keep their defaults.
            KeptRecord<FileDecision> kept;
            FileDecision& decision = kept.get();
            decision.path = path;
            decision.seconds = seconds;
            decision.outcome =
                opened ? FileDecision::Outcome::Opened : FileDecision::Outcome::Failed;
            decision.reason = opened ? std::string() : reason;
            decision.prefetch = prefetch;
            decision.guard = verdict ? "proven" : "";
            decision.guardFromCache = verdict && verdict->fromCache;
            observer.fileDecided(decision);
        });
    } else {
        // Only an observer asks which file a registration came from.
        opened = System::openLibrary(path, reason);
    }
    if (!opened)
        throw cannotOpenLibrary(path, reason);
}

// Admits every file, then opens the admitted ones in order, each once the guard vouches for it;
// a blamed file fails as a library that does not open.
void loadGuarded(const std::string& dir, const std::string& pluginFiles) {
    const bool listMode = !Orto::Tokenizer(pluginFiles, " \t").empty();
    // Finished when this returns, the host's opens done, whichever way it returns. Each file
    // is opened as soon as it is proven, while the scan goes on with the next ones. With no
    // verdict cached, the scan process starts while the directory is read.
    GuardSession guard;
    guard.prepare();
    AdmittingVisitor admitting(listMode);
    scanFiles(dir, pluginFiles, admitting);

    std::vector<std::string> admitted;
    for (const AdmittingVisitor::Step& step : admitting.steps())
        if (step.kind == AdmittingVisitor::Step::Kind::Admitted)
            admitted.push_back(step.text);
    guard.begin(admitted);

    std::size_t next = 0;
    for (const AdmittingVisitor::Step& step : admitting.steps()) {
        try {
            switch (step.kind) {
            case AdmittingVisitor::Step::Kind::ReadFailed:
                Vorn::log(loadFailedEvent(), step.name, " readdir_r failed ");
                break;
            case AdmittingVisitor::Step::Kind::Failed:
                throw Exception(step.text);
            case AdmittingVisitor::Step::Kind::Admitted: {
                const GuardVerdict verdict = guard.verdict(next++);
                if (!verdict.blamed) {
                    openObserved(step.text, &verdict);
                    break;
                }
                const std::string reason = step.text + ": " + verdict.reason;
                notify([&](LoadObserver& observer) {
                    FileDecision decision;
                    decision.path = step.text;
                    decision.outcome = FileDecision::Outcome::Failed;
                    decision.reason = reason;
                    decision.guard = "blamed";
                    decision.guardFromCache = verdict.fromCache;
                    observer.fileDecided(decision);
                });
                throw cannotOpenLibrary(step.text, reason);
            }
            }
        } catch (const Exception& e) {
            if (listMode)
                throw;
            Vorn::log(loadFailedEvent(), step.name, e.what());
        }
    }
}

} // namespace

void SorterLoader::createGraphNodesForDirectory(const std::string& dir,
                                                const std::string& pluginFiles) {
    if (guardEnabled()) {
        loadGuarded(dir, pluginFiles);
        return;
    }
    // Off unless asked for: a host under a system-call filter may not allow the extra calls.
    std::unique_ptr<ColdStartPrefetch> prefetch;
    if (prefetchEnabled())
        prefetch.reset(new ColdStartPrefetch(dir, pluginFiles));
    const PrefetchScope prefetchScope(prefetch.get());
    LoadingVisitor visitor(*this);
    scanFiles(dir, pluginFiles, visitor);
}

void SorterLoader::createGraphNodeForLibrary(const std::string& dir, const std::string& name) {
    createGraphNodeForFile(dir, name, System::FileType::Unknown);
}

void SorterLoader::createGraphNodeForFile(const std::string& dir, const std::string& name,
                                          System::FileType type) {
    std::string path;
    if (admitReported(dir, name, type, path, nullptr))
        openLibrary(path);
}

void SorterLoader::openLibrary(const std::string& path) {
    openObserved(path, nullptr);
}

} // namespace Impl
} // namespace Plugin
