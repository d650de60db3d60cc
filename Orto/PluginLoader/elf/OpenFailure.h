// Why a library does not open: one list of categories, with their names and wording, shared by
// the prediction of an open, the load report and the tools.
#pragma once

#include "system/System.h"

#include <Orto/PluginLoader/Export.h>

#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// The categories of a failed open, as the dynamic linker's message places it.
enum class OpenFailureKind {
    None,            ///< the file opens
    MissingLibrary,  ///< a needed library is not found ("cannot open shared object file")
    UndefinedSymbol, ///< a relocation's symbol is defined nowhere in scope
    MissingVersion,  ///< a needed symbol version is not defined by the library it names
    StaticTls,       ///< "cannot allocate memory in static TLS block"
    WrongClass,      ///< the other word size
    WrongMachine,    ///< another processor
    NoPermission,    ///< the file cannot be read by the user
    DanglingLink,    ///< a symbolic link whose target does not exist
    NotRegularFile,  ///< a directory, named pipe, socket or device
    NotElf,          ///< not an ELF file
    Truncated,       ///< an ELF file cut short
    Other,           ///< any other refusal of the dynamic linker
};

/// The category's name as the reports write it: "ok", "missing-library", "undefined-symbol",
/// "missing-version", "static-tls", "wrong-class", "wrong-machine", "no-permission",
/// "dangling-link", "not-regular-file", "not-elf", "truncated" or "other".
PLUGINLOADER_EXPORT const char* openFailureName(OpenFailureKind kind);

/// The kind a name of openFailureName stands for; false for any other text.
PLUGINLOADER_EXPORT bool openFailureFromName(const std::string& name, OpenFailureKind& kind);

/// "not readable (permission denied for uid N)".
PLUGINLOADER_EXPORT std::string notReadableText(unsigned long uid);
/// "dangling symbolic link to TARGET".
PLUGINLOADER_EXPORT std::string danglingLinkText(const std::string& target);
/// "not a regular file (a directory)", "(a named pipe)", "(a socket)", "(a character device)",
/// "(a block device)", or without parentheses for a type that cannot be told; `what` is one of
/// "directory", "named pipe", "socket", "character device", "block device" or empty.
PLUGINLOADER_EXPORT std::string notRegularFileText(const std::string& what);
/// The same for a file of `type`: "directory", "named pipe", ... as the word.
PLUGINLOADER_EXPORT std::string notRegularFileText(System::FileType type);

/// One failed open, predicted or seen, with what the dynamic linker's message lacks.
struct OpenFailure {
    OpenFailureKind kind = OpenFailureKind::None;
    /// The dynamic linker's text for it: the predicted dlerror() text, or the real one.
    std::string linkerText;
    /// One line for a reader: the cause with the names that explain it.
    std::string detail;
    /// The library that is missing, lacks the version or lacks the symbol's definition.
    std::string library;
    /// The object that needs the library, the version or the symbol.
    std::string neededBy;
    /// For a missing library: the directories searched, in the linker's order, the first 64
    /// of them; a directory too long to open anything below is listed as its first 256 bytes
    /// and its length.
    std::vector<std::string> directoriesTried;
    /// How many directories the search tried, `directoriesTried` and those left out of it.
    std::size_t directoriesTriedCount = 0;
    std::string symbol;    ///< the undefined symbol as the file names it (mangled)
    std::string demangled; ///< the same demangled, or empty when it is not a C++ name
    std::string version;   ///< the symbol's or the library's missing version
    /// False when the linker's answer cannot be known without running it (static TLS space);
    /// `detail` then says why, and `kind` is the failure that may happen.
    bool predictable = true;

    bool failed() const { return kind != OpenFailureKind::None; }
};

/// The category of a dynamic linker's message about opening `path`, read from the text and,
/// where the text alone does not tell (a file too short, a "no such file" about the file
/// itself), from the file; the detail then names the cause.
PLUGINLOADER_EXPORT OpenFailure classifyLinkerText(const std::string& path,
                                                   const std::string& linkerText);

/// The demangled form of a C++ symbol name, or empty.
PLUGINLOADER_EXPORT std::string demangledName(const std::string& symbol);

} // namespace Impl
} // namespace Plugin
