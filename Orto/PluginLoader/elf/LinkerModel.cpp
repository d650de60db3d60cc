// The model of the dynamic linker's open behind its public face: the options a host's
// environment gives, and a failed open explained for a reader.
#include "elf/LinkerModel.h"
#include "elf/DynamicLinker.h"
#include "support/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace Plugin {
namespace Impl {

// Wraps the DynamicLinker for callers: it gathers the options from the environment, runs an open,
// and turns a failure into something a reader can use. open lets the linker fail first, then
// explainFile looks at the file itself, and detailOf words whatever is left. The remaining methods
// report from the one State that a model keeps across its opens, so what they return depends on
// the opens made before.
struct LinkerModel::State : Rtld::DynamicLinker {
    using DynamicLinker::DynamicLinker;
};

namespace {

using Rtld::errnoText;

// An empty word stands for the types that need no explaining, such as a regular file, and for an
// unknown one.
const char* fileTypeWord(System::FileType type) {
    return type == System::FileType::Directory     ? "directory"
           : type == System::FileType::Fifo        ? "named pipe"
           : type == System::FileType::Socket      ? "socket"
           : type == System::FileType::CharDevice  ? "character device"
           : type == System::FileType::BlockDevice ? "block device"
                                                   : "";
}

/// What the file the open named itself is, asked only when it did not open (system calls are
/// dear): true with `failure` replaced when it is a dangling link or no regular file.
bool explainFile(const std::string& path, OpenFailure& failure) {
    System::FileStatus status;
    // Asked without following a link, since a dangling link can only be told from a missing file
    // this way.
    bool known = System::linkStatus(path, status);
    if (known && status.type == System::FileType::Link) {
        // On success status now describes the target, so a link to a named pipe is reported as a
        // named pipe below.
        if (!System::targetStatus(path, status)) {
            known = false;
            // errno is still that of the call just above, so nothing may come between them. Only a
            // missing target makes the link dangling; with another error the linker's own failure
            // stands.
            if (errno == ENOENT) {
                std::string to;
                System::readLink(path, to);
                failure = OpenFailure();
                failure.kind = OpenFailureKind::DanglingLink;
                failure.library = path;
                failure.linkerText =
                    path + ": cannot open shared object file: " + errnoText(ENOENT);
                failure.detail = danglingLinkText(to);
                return true;
            }
        }
    } else if (known && status.type == System::FileType::Unknown) {
        known = System::targetStatus(path, status);
    }
    // Regular files and directories keep the failure that the linker found, which says more about
    // them.
    if (!known || status.type == System::FileType::Regular ||
        status.type == System::FileType::Directory)
        return false;
    // A named pipe, socket or device is no library.
    const std::string text = failure.linkerText;
    failure = OpenFailure();
    failure.kind = OpenFailureKind::NotRegularFile;
    failure.library = path;
    failure.linkerText = text;
    failure.detail = notRegularFileText(fileTypeWord(status.type));
    return true;
}

/// The line for a reader about a failure the model found.
std::string detailOf(const std::string& path, const OpenFailure& failure) {
    switch (failure.kind) {
    case OpenFailureKind::MissingLibrary: {
        // Without an object that needs it, the missing file is the one the caller asked to open.
        if (failure.neededBy.empty())
            return "the file " + path + " does not exist";
        std::string dirs;
        for (const std::string& dir : failure.directoriesTried)
            dirs += (dirs.empty() ? "" : ", ") + dir;
        // Of 70 directories tried 64 are listed, and the text ends with "and 6 more".
        if (failure.directoriesTriedCount > failure.directoriesTried.size())
            dirs +=
                " and " +
                std::to_string(failure.directoriesTriedCount - failure.directoriesTried.size()) +
                " more";
        return failure.library + ", needed by " + failure.neededBy +
               ", is not found; searched: " + (dirs.empty() ? std::string("nothing") : dirs);
    }
    case OpenFailureKind::UndefinedSymbol:
        return "the symbol " + failure.symbol +
               (failure.demangled.empty() ? "" : " (" + failure.demangled + ")") +
               (failure.version.empty() ? "" : ", version " + failure.version) + ", used by " +
               failure.neededBy + ", is defined nowhere in scope";
    case OpenFailureKind::MissingVersion:
        return failure.neededBy + " needs version " + failure.version + " of " + failure.library +
               ", which does not define it";
    case OpenFailureKind::NoPermission:
        return notReadableText(System::currentUid());
    case OpenFailureKind::WrongClass:
        // The file opened is called "the file", and a library it needs goes by its name. The word
        // size given is the one the file has, so a 64-bit process says 32.
        return (failure.library == path ? "the file" : failure.library) +
               std::string(" is built for the other word size (") +
               (Rtld::NativeClass == ELFCLASS64 ? "32" : "64") + "-bit)";
    case OpenFailureKind::WrongMachine:
        return "the file is built for another processor";
    case OpenFailureKind::NotRegularFile: {
        // The failure does not carry the type, so the file is asked again. If it is gone by now
        // the word stays empty.
        System::FileStatus status;
        std::string what;
        if (System::targetStatus(failure.library, status))
            what = fileTypeWord(status.type);
        return notRegularFileText(what);
    }
    default: {
        // Keeps only the reason, the part after the last ": ". "a.so: invalid ELF header" becomes
        // "invalid ELF header", and a text without a colon is used whole.
        const std::string::size_type colon = failure.linkerText.rfind(": ");
        return colon == std::string::npos ? failure.linkerText
                                          : failure.linkerText.substr(colon + 2);
    }
    }
}

/// Reads the linker's tunables that size its static TLS reserve, as the host would read them:
/// name=value items separated by ':'.
void readTunables(const std::string& text, LinkerModel::Options& options) {
    // The bound is inclusive, which is harmless for an empty last item: compare accepts a start at
    // the very end and matches nothing.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(':', at);
        if (end == std::string::npos)
            end = text.size();
        for (const auto& tunable :
             {std::make_pair("glibc.rtld.optional_static_tls=", &options.optionalStaticTls),
              std::make_pair("glibc.rtld.nns=", &options.namespaces)}) {
            const std::string key = tunable.first;
            // The name must stand at the start of an item. It holds no ":", so a match ends before
            // the separator and the length of the value below cannot become negative.
            if (text.compare(at, key.size(), key) != 0)
                continue;
            const std::string value = text.substr(at + key.size(), end - at - key.size());
            char* rest = nullptr;
            // Base 0 accepts hexadecimal and octal, so 0x200 gives 512 and 010 gives 8.
            const unsigned long long number = std::strtoull(value.c_str(), &rest, 0);
            // The value must be a number to its end: "512k" leaves the option as it was. An empty
            // one needs its own test, as strtoull would stop at the NUL there too. Of repeated
            // items the last valid one wins.
            if (!value.empty() && rest && *rest == 0)
                *tunable.second = static_cast<std::size_t>(number);
        }
        at = end + 1;
    }
}

} // namespace

LinkerModel::LinkerModel(const Options& options) : state_(new State(options)) {}

LinkerModel::~LinkerModel() = default;

// The host is only named here; the environment and the secure flag are those of the process that
// calls.
LinkerModel::Options LinkerModel::forHost(const std::string& host) {
    Options options;
    options.host = host;
    if (const char* path = environmentValue("LD_LIBRARY_PATH")) {
        // Kept apart from the text, so that a variable that is set but empty differs from one that
        // is not set.
        options.haveLibraryPath = true;
        options.libraryPath = path;
    }
    options.secure = System::secureExecution();
    if (const char* tunables = environmentValue("GLIBC_TUNABLES"))
        readTunables(tunables, options);
    return options;
}

// As forHost with no host name, plus the objects already loaded in this process.
LinkerModel::Options LinkerModel::forThisProcess() {
    Options options = forHost(std::string());
    options.loaded = System::loadedObjects();
    return options;
}

OpenFailure LinkerModel::open(const std::string& path) {
    State& s = *state_;
    // Cleared for each open, so unresolvedWeak() tells of the last one only.
    s.unresolvedWeak.clear();
    OpenFailure failure = s.open(path, false);
    if (!failure.failed())
        return failure;
    // The file is examined only when the failure concerns the path itself. One about a needed
    // library must not be replaced by a finding about the file that needs it.
    if ((failure.library == path || failure.library.empty()) && explainFile(path, failure))
        return failure;
    if (failure.library.empty())
        failure.library = path;
    // A detail that is already set is kept; only an empty one is worded here.
    if (failure.detail.empty())
        failure.detail = detailOf(path, failure);
    return failure;
}

// Hands out a pointer to the object's own bytes, not a copy, so it must not be used after the
// model is gone. An unknown name returns false and leaves data and size untouched.
bool LinkerModel::bytesOf(const std::string& path, const unsigned char*& data,
                          std::size_t& size) const {
    const auto found = state_->nameIndex.find(path);
    if (found == state_->nameIndex.end())
        return false;
    const Rtld::LoadedObject& object = state_->objects[found->second];
    data = object.file.data;
    size = object.file.size;
    return data != nullptr;
}

// Succeeds for every name the model knows, whether or not its bytes are there, which bytesOf
// requires.
bool LinkerModel::identityOf(const std::string& path, std::uint64_t& device,
                             std::uint64_t& inode) const {
    const auto found = state_->nameIndex.find(path);
    if (found == state_->nameIndex.end())
        return false;
    const Rtld::LoadedObject& object = state_->objects[found->second];
    device = object.file.device;
    inode = object.file.inode;
    return true;
}

// A reference into the model's state, valid only as long as the model lives.
const std::string& LinkerModel::hostProblem() const {
    return state_->hostProblem;
}

std::vector<std::string> LinkerModel::unresolvedWeak() const {
    return std::vector<std::string>(state_->unresolvedWeak.begin(), state_->unresolvedWeak.end());
}

LinkerModel::Work LinkerModel::work() const {
    return state_->work;
}

} // namespace Impl
} // namespace Plugin
