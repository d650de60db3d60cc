// A model of the dynamic linker's dlopen(RTLD_NOW | RTLD_GLOBAL): whether a library would open
// in a given host, and why not, found by reading files only. No code of any file runs.
#pragma once

#include "elf/OpenFailure.h"
#include <Orto/PluginLoader/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// Predicts a sequence of opens in one process as glibc's dynamic linker performs them: the
/// search for each needed library (loaded objects by name and SONAME, DT_RPATH of the object
/// and its loaders when it has no DT_RUNPATH, LD_LIBRARY_PATH, DT_RUNPATH, /etc/ld.so.cache,
/// the default directories, each with its glibc-hwcaps and legacy subdirectories, with $ORIGIN,
/// $LIB and $PLATFORM substituted), the version needs, the binding of every symbol a
/// relocation uses, and static TLS. A successful open joins the global scope, as RTLD_GLOBAL
/// makes it; a failed one leaves the model as it was. Each file is read once per model, and
/// each directory of a search path asked about once, as glibc keeps a status per element.
/// Not safe for concurrent use; std::bad_alloc may pass, bad input never throws. After a
/// std::bad_alloc the model is fit only to be destroyed, which releases all it read.
class PLUGINLOADER_EXPORT LinkerModel {
public:
    struct Options {
        /// The program whose startup scope hosts the opens (it and the libraries it needs,
        /// found as at its start); empty for none.
        std::string host;
        /// Instead of `host`: the objects of a running process, the program first.
        std::vector<std::string> loaded;
        /// The search path of LD_LIBRARY_PATH, when it is set.
        bool haveLibraryPath = false;
        std::string libraryPath;
        /// Secure execution: $ORIGIN and LD_LIBRARY_PATH are ignored.
        bool secure = false;
        /// The linker's tunables that size its static TLS reserve for libraries opened later
        /// (glibc.rtld.optional_static_tls and glibc.rtld.nns of GLIBC_TUNABLES).
        std::size_t optionalStaticTls = 512;
        std::size_t namespaces = 4;
    };

    /// The model's work, counted as it is done: what the cost of the opens is made of.
    struct Work {
        std::uint64_t candidates = 0;      ///< files opened, or refused as the kernel refuses them
        std::uint64_t directoryChecks = 0; ///< directories asked of the system whether they exist
        std::uint64_t chainSteps = 0;      ///< symbols visited along hash chains
        std::uint64_t bytesExpanded = 0;   ///< bytes of search paths built by their tokens
    };

    explicit LinkerModel(const Options& options);
    ~LinkerModel();
    LinkerModel(const LinkerModel&) = delete;
    LinkerModel& operator=(const LinkerModel&) = delete;

    /// The options for the host program `host` in this process's environment.
    static Options forHost(const std::string& host);
    /// The options for the objects this process has loaded, in its environment.
    static Options forThisProcess();

    /// Predicts dlopen(path, RTLD_NOW | RTLD_GLOBAL) after the opens predicted so far.
    OpenFailure open(const std::string& path);

    /// The bytes of the loaded object that `path` names, as read for the prediction (valid
    /// until the next open); false when no loaded object has that name.
    bool bytesOf(const std::string& path, const unsigned char*& data, std::size_t& size) const;

    /// The device and inode of the loaded object that `path` names; false when none has that
    /// name.
    bool identityOf(const std::string& path, std::uint64_t& device, std::uint64_t& inode) const;

    /// Why the host's own startup could not be modelled completely, or empty.
    const std::string& hostProblem() const;

    /// After a successful open: the weak references of the file it named that nothing in scope
    /// defines, sorted. Each is looked up in the whole global scope at the open, in vain.
    std::vector<std::string> unresolvedWeak() const;

    /// The work of the start and the opens so far.
    Work work() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Impl
} // namespace Plugin
