// Admission: whether one file of a plugin directory may be opened, and the walk over the files
// a load considers. The loader, the inspector and the guard's scanner all decide through here.
#pragma once

#include "system/System.h"
#include <Orto/PluginLoader/Exception.h>
#include <Orto/PluginLoader/Export.h>
#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/PluginLoader.h>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

class PatternMatcher;

/// The plugin list's admission check as one walk over files asks it: the answers, traces and
/// errors of canLoad. The entry's matcher is looked up, and its pattern text compared in full
/// with the one the matcher was built from, at the walk's first question; after that only
/// when the map's size, the entry's node, the text's buffer or length, or (for a pattern that
/// uses the regular-expression engine) the global locale have changed. So a text rewritten
/// while the walk runs, in place and to the same length, counts from the next walk on.
class ListCheck {
public:
    ListCheck();
    ~ListCheck();
    ListCheck(const ListCheck&) = delete;
    ListCheck& operator=(const ListCheck&) = delete;

    /// The static parser's canLoad(dir, name); while no list is read, without a call.
    bool canLoad(const std::string& dir, const std::string& name) {
        JsonPluginFileParser& parser = SorterLoader::jsonPluginFileParser_;
        return !__atomic_load_n(&parser.parsed_, __ATOMIC_ACQUIRE) ||
               answer(parser, dir, name, this);
    }

    /// `parser`'s canLoad(dirName, fileSubPath); with `walk` null the text is compared in full.
    static bool answer(JsonPluginFileParser& parser, const std::string& dirName,
                       const std::string& fileSubPath, ListCheck* walk);

private:
    /// Where the plugin part of `dirName` starts (npos: not governed), its name and the slash
    /// after it.
    static std::string::size_type locate(const std::string& dirName, bool testMode,
                                         std::string& pluginDirName, std::string::size_type& slash);
    const PatternMatcher& matcherFor(JsonPluginFileParser& parser, const std::string& name);

    /// The directory last asked about, in the mode asked, and what locate found in it.
    bool located_ = false;
    bool testMode_ = false;
    std::string dir_;
    std::string::size_type start_ = 0;
    std::string::size_type slash_ = 0;
    std::string name_;
    std::shared_ptr<const PatternMatcher> matcher_;
    std::size_t mapSize_ = 0;
    const void* node_ = nullptr;
    const char* text_ = nullptr;
    std::size_t textSize_ = 0;
    std::locale locale_;
};

/// What admission decided about one file, and why.
struct PLUGINLOADER_EXPORT AdmissionDecision {
    /// Why the file is not admitted; None when it is.
    FileDecision::Skip skip = FileDecision::Skip::None;
    /// The directory, "/" and the name, joined as they are.
    std::string path;
    /// Set when FWK_PLUGIN_CTIME_LIMIT was applied to the file.
    bool ctimeChecked = false;
    double fileCtime = 0;
    double ctimeLimit = 0;
    /// The change time as the file system gave it, when checked.
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;
    /// The limit's text is not a number (FileDecision::ctimeLimitNotANumber), and the text.
    bool ctimeLimitNotANumber = false;
    std::string ctimeLimitText;
    /// What the file is, when that made it NotRegularFile.
    System::FileType type = System::FileType::Unknown;

    bool admitted() const { return skip == FileDecision::Skip::None; }
    /// A readable cause when not admitted ("hidden name", "changed after the limit: ...",
    /// "not in the plugin list", "not a regular file"); empty when admitted.
    std::string reason() const;
};

/// Decides about file `name` of directory `dir` as a load does, with the load's traces:
/// the leading dot, the change-time limit, the plugin list's canLoad, and the file type where
/// `type` or the change-time stat tells it. Opens nothing.
/// Throws Plugin::Exception when the change-time limit cannot be converted ("Cannot strtod:
/// ...") or the file's status cannot be read ("Cannot stat: ..."); std::regex_error from an
/// invalid list pattern passes.
PLUGINLOADER_EXPORT AdmissionDecision admitFile(const std::string& dir, const std::string& name,
                                                System::FileType type);

/// What a load tells its observer about a file `admission` decided on: for a skipped file
/// the reason, and the plugin list that refused it; for an admitted one only the path.
PLUGINLOADER_EXPORT FileDecision fileDecision(const AdmissionDecision& admission);

/// The exception a load raises for a library that does not open:
/// " Cannot open library: " + path + " " + reason.
PLUGINLOADER_EXPORT Exception cannotOpenLibrary(const std::string& path, const std::string& reason);

/// What a walk over the files of a load does with each of them.
class PLUGINLOADER_EXPORT ScanVisitor {
public:
    virtual ~ScanVisitor();
    /// One file, in the order the load takes them. A Plugin::Exception from here ends a walk
    /// over a file list; over a whole directory it goes to `failed` and the walk goes on.
    virtual void visit(const std::string& dir, const std::string& name, System::FileType type) = 0;
    /// Whole directory: `visit` threw `error` for the entry `name`.
    virtual void failed(const std::string& name, const Exception& error) = 0;
    /// Whole directory: a read failed; `name` is the last entry read, or the directory's path
    /// before the first one.
    virtual void readFailed(const std::string& name) = 0;
};

/// Walks the files a load of `dir` considers: the names of `pluginFiles` (blank-separated) in
/// ascending byte order, or, when it names none, every entry of the directory in the order the
/// directory yields them. Throws Plugin::Exception "Cannot open directory: ..." when the
/// directory does not open; the directory is closed on every way out.
PLUGINLOADER_EXPORT void scanFiles(const std::string& dir, const std::string& pluginFiles,
                                   ScanVisitor& visitor);

/// Admission as a load takes it, told to the observer: true with `path` set when the file may be
/// opened, false when it is skipped. Throws the load's Plugin::Exception for a file admission
/// fails, and for one that is not a regular file.
/// `path`'s buffer is reused; `list` (null for none) carries the list check of the walk.
bool admitReported(const std::string& dir, const std::string& name, System::FileType type,
                   std::string& path, ListCheck* list);

/// The first pass of a load that opens in a second: admission for every file, with its traces
/// and skips, remembering what the opening pass must open or report, in the scan's order.
class AdmittingVisitor : public ScanVisitor {
public:
    struct Step {
        enum class Kind { Admitted, Failed, ReadFailed };
        Kind kind;
        std::string name;
        std::string text; ///< the path when admitted, the exception's text when failed
    };

    explicit AdmittingVisitor(bool listMode) : listMode_(listMode) {}

    void visit(const std::string& dir, const std::string& name, System::FileType type) override;
    void failed(const std::string& name, const Exception& error) override;
    void readFailed(const std::string& name) override;

    const std::vector<Step>& steps() const { return steps_; }

private:
    bool listMode_;
    bool stopped_ = false;
    std::vector<Step> steps_;
    ListCheck list_;
};

} // namespace Impl
} // namespace Plugin
