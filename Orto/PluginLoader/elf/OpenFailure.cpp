// The names and words of the open-failure categories, and the reading of the dynamic linker's
// messages into them.
#include "elf/OpenFailure.h"

#include "system/LinkerView.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace Plugin {
namespace Impl {

namespace {

// Turns a dynamic linker's message into an OpenFailure and supplies the fixed words used to report
// one. classifyLinkerText does the main work: it tests the message for known phrases in turn, cuts
// names and versions out around them, and looks at the file itself only where the wording leaves
// several causes open. One constant table serves both the lookup of a name by kind and of a kind
// by name, so the two directions agree.
struct Named {
    OpenFailureKind kind;
    const char* name;
};

// A new kind needs a row here, or openFailureName reports it as "other" and openFailureFromName
// refuses its name. Both take the first row that matches, so kinds and names must stay unique.
const Named Names[] = {
    {OpenFailureKind::None, "ok"},
    {OpenFailureKind::MissingLibrary, "missing-library"},
    {OpenFailureKind::UndefinedSymbol, "undefined-symbol"},
    {OpenFailureKind::MissingVersion, "missing-version"},
    {OpenFailureKind::StaticTls, "static-tls"},
    {OpenFailureKind::WrongClass, "wrong-class"},
    {OpenFailureKind::WrongMachine, "wrong-machine"},
    {OpenFailureKind::NoPermission, "no-permission"},
    {OpenFailureKind::DanglingLink, "dangling-link"},
    {OpenFailureKind::NotRegularFile, "not-regular-file"},
    {OpenFailureKind::NotElf, "not-elf"},
    {OpenFailureKind::Truncated, "truncated"},
    {OpenFailureKind::Other, "other"},
};

// The length test must come first: for a text shorter than the tail the subtraction would wrap
// around and compare would throw.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

} // namespace

const char* openFailureName(OpenFailureKind kind) {
    for (const Named& named : Names)
        if (named.kind == kind)
            return named.name;
    return "other";
}

// `kind` keeps the caller's value when no row matches.
bool openFailureFromName(const std::string& name, OpenFailureKind& kind) {
    for (const Named& named : Names)
        if (name == named.name) {
            kind = named.kind;
            return true;
        }
    return false;
}

std::string notReadableText(unsigned long uid) {
    return "not readable (permission denied for uid " + std::to_string(uid) + ")";
}

std::string danglingLinkText(const std::string& target) {
    return "dangling symbolic link to " + target;
}

std::string notRegularFileText(const std::string& what) {
    return what.empty() ? std::string("not a regular file") : "not a regular file (a " + what + ")";
}

std::string notRegularFileText(System::FileType type) {
    using T = System::FileType;
    // A type without a word of its own passes the empty string, which makes the other overload
    // leave out the parentheses.
    return notRegularFileText(type == T::Directory     ? "directory"
                              : type == T::Fifo        ? "named pipe"
                              : type == T::Socket      ? "socket"
                              : type == T::CharDevice  ? "character device"
                              : type == T::BlockDevice ? "block device"
                                                       : "");
}

std::string demangledName(const std::string& symbol) {
    // __cxa_demangle also accepts bare type encodings, so without this test a C function named "i"
    // would come back as "int".
    if (symbol.compare(0, 2, "_Z") != 0)
        return std::string();
    int status = 0;
    char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (!text)
        return std::string();
    std::string out = status == 0 ? text : "";
    // The demangler allocates its result with malloc, so the text is copied first and then
    // released with free.
    std::free(text);
    return out;
}

OpenFailure classifyLinkerText(const std::string& path, const std::string& text) {
    OpenFailure failure;
    failure.linkerText = text;
    // This is the default; branches whose message names another file replace it with `subject`.
    failure.library = path;
    const std::string prefix = path + ": ";
    // True when the message is about the opened file itself rather than a library it needs. The
    // "cannot open" branch below depends on the difference.
    const bool aboutFile = text.compare(0, prefix.size(), prefix) == 0;
    const std::string::size_type colon = text.find(": ");
    const std::string subject = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (contains(text, ": undefined symbol: ")) {
        failure.kind = OpenFailureKind::UndefinedSymbol;
        // The 20 is the length of the marker. "/p/a.so: undefined symbol: _Z3foov, version V1"
        // gives the symbol "_Z3foov", the version "V1", the demangled name "foo()" and "/p/a.so"
        // as the object in need.
        const std::string::size_type at = text.find(": undefined symbol: ") + 20;
        std::string symbol = text.substr(at);
        const std::string::size_type comma = symbol.find(", version ");
        if (comma != std::string::npos) {
            failure.version = symbol.substr(comma + 10);
            symbol.resize(comma);
        }
        failure.symbol = symbol;
        failure.demangled = demangledName(symbol);
        failure.neededBy = subject;
    } else if (contains(text, ": version `") && contains(text, "' not found (required by ")) {
        failure.kind = OpenFailureKind::MissingVersion;
        failure.library = subject;
        // The 11 and the 25 below are the lengths of the two markers. "/l/b.so: version `B_2' not
        // found (required by /p/a.so)" gives the library "/l/b.so", the version "B_2" and, once
        // the closing parenthesis is dropped, "/p/a.so" as the object in need.
        const std::string::size_type open = text.find(": version `") + 11;
        const std::string::size_type close = text.find("' not found (required by ", open);
        failure.version = text.substr(open, close - open);
        failure.neededBy = text.substr(close + 25);
        if (endsWith(failure.neededBy, ")"))
            failure.neededBy.pop_back();
    } else if (endsWith(text, "cannot allocate memory in static TLS block")) {
        failure.kind = OpenFailureKind::StaticTls;
        failure.library = subject;
    } else if (contains(text, "wrong ELF class: ")) {
        failure.kind = OpenFailureKind::WrongClass;
        failure.library = subject;
    } else if (contains(text, "cannot open shared object file: ")) {
        failure.library = subject;
        System::FileStatus status;
        // The same wording covers several causes. A message about another name means a missing
        // dependency; one about `path` itself is settled by the errno text and then by the file's
        // state at this moment, which may have changed since the open.
        if (!aboutFile) {
            failure.kind = OpenFailureKind::MissingLibrary;
        } else if (endsWith(text, std::strerror(EACCES))) {
            failure.kind = OpenFailureKind::NoPermission;
        } else if (System::linkStatus(path, status) && status.type == System::FileType::Link &&
                   !System::targetStatus(path, status)) {
            // The link itself exists but its target has no status. This is tested before the
            // target's type, which a dangling link does not have.
            failure.kind = OpenFailureKind::DanglingLink;
        } else if (System::targetStatus(path, status) && status.type == System::FileType::Regular) {
            // The linker skips a file of another processor as if it did not exist.
            failure.kind = OpenFailureKind::WrongMachine;
        } else if (System::targetStatus(path, status)) {
            failure.kind = OpenFailureKind::NotRegularFile;
        } else {
            failure.kind = OpenFailureKind::MissingLibrary;
        }
    } else if (endsWith(text, "cannot read file data: Is a directory")) {
        failure.kind = OpenFailureKind::NotRegularFile;
    } else if (endsWith(text, ": cannot read file data")) {
        // A short read of the headers, without an errno: the file ends inside them.
        failure.kind = OpenFailureKind::Truncated;
        failure.library = subject;
    } else if (endsWith(text, ": file too short")) {
        // The message alone does not tell a cut ELF file from a short file of another kind, so the
        // first four bytes are compared with the ELF magic. When the file cannot be mapped or has
        // fewer than four bytes, `elf` stays false and only the type decides.
        System::MappedFile file;
        bool elf = false;
        if (System::mapFile(subject, file) && file.data && file.size >= 4)
            elf = std::memcmp(file.data, "\177ELF", 4) == 0;
        const bool regular = file.type == System::FileType::Regular;
        System::unmapFile(file);
        failure.kind = !regular ? OpenFailureKind::NotRegularFile
                       : elf    ? OpenFailureKind::Truncated
                                : OpenFailureKind::NotElf;
    } else if (endsWith(text, ": invalid ELF header")) {
        failure.kind = OpenFailureKind::NotElf;
    } else {
        failure.kind = OpenFailureKind::Other;
    }
    return failure;
}

} // namespace Impl
} // namespace Plugin
