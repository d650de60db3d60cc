// plugin-sort: checks and orders a plugin set given as a text file, without loading anything.
#include "CompactSort.h"

#include <PluginLoaderVersion.h>
#include <Vorn/ErrorLine.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Goes to standard output ahead of Help for --help, but to standard error when the arguments are
// wrong.
const char* const Usage = "usage: plugin-sort FILE\n";

const char* const Help =
    "\n"
    "Registers the plugins of FILE in file order, sorts them by their features as the loader\n"
    "does and prints the sorted names, one a line.\n"
    "\n"
    "FILE holds one plugin a line: NAME<TAB>PROVIDES<TAB>REQUIRES, where PROVIDES and\n"
    "REQUIRES are feature lists separated by blanks, either of them possibly empty. NAME must\n"
    "not be empty. Lines beginning with '#' are comments; empty lines and lines of blanks and\n"
    "tabs only are ignored. Lines end at a line feed; every other byte is data. FILE \"-\" reads\n"
    "standard input. Names are printed, and names and features in messages, with line feeds,\n"
    "carriage returns and other control characters (tab aside) written as \\n, \\r or \\xHH.\n"
    "\n"
    "Exit status: 0 sorted; 1 the plugins do not sort (the reason follows \"plugin-sort: \" on\n"
    "standard error); 2 usage error, unreadable file, malformed line or failed output.\n"
    "\n"
    "  --help     print this help\n"
    "  --version  print the version of the loader and exit\n";

// Scripts can rely on these values because Help documents them, so the text and the constants must
// change together.
constexpr int ExitSortFailed = 1;
constexpr int ExitBadInput = 2;

// Closes a descriptor this tool opened.
class InputFile {
public:
    // A path of "-" borrows standard input, so owned_ is false and the destructor leaves that
    // descriptor open. A file really named "-" can be given as "./-". A failed open leaves fd_
    // negative, which the caller has to check.
    explicit InputFile(const std::string& path)
        : fd_(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          owned_(path != "-") {}
    ~InputFile() {
        if (owned_ && fd_ >= 0)
            ::close(fd_);
    }
    // A copy would hold the same descriptor and close it a second time.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// The message carries no line feed of its own: writeErrorLine adds the final one and would escape
// any inside the text.
void printError(const std::string& message) {
    Vorn::writeErrorLine("plugin-sort: " + message);
}

bool isBlankLine(const char* begin, const char* end) {
    for (const char* c = begin; c != end; ++c)
        if (*c != ' ' && *c != '\t')
            return false;
    return true;
}

// Reads the file in blocks and registers one plugin per complete line, so only one block of
// text is held beside the plugin set.
class Reader {
public:
    Reader(const std::string& path, PluginSort::CompactSort& plugins)
        : path_(path), plugins_(plugins) {}

    /// False after printing why the input cannot be used. Each byte is searched for a line
    /// feed once and moved at most once plus the buffer's growth, so a line of any length
    /// costs time in proportion to it.
    bool readAll(int fd) {
        std::string block;
        std::size_t kept = 0; // bytes of an unfinished line at the front of block, searched
        for (;;) {
            // Resizing keeps the first kept bytes and may move the buffer, so the pointers below
            // are taken afresh in each round.
            block.resize(kept + BlockSize);
            const ssize_t got = ::read(fd, &block[kept], BlockSize);
            if (got < 0) {
                // A signal arrived before any data. kept is unchanged, so the retry reads into the
                // same place.
                if (errno == EINTR)
                    continue;
                return fail("cannot read " + path_ + ": " + std::strerror(errno));
            }
            const std::size_t size = kept + static_cast<std::size_t>(got);
            const char* const data = block.data();
            const char* lineStart = data;
            // The kept bytes were already found to hold no line feed, so the search starts at the
            // new ones.
            const char* searchFrom = data + kept;
            const char* const end = data + size;
            for (;;) {
                const char* lineEnd = static_cast<const char*>(
                    std::memchr(searchFrom, '\n', static_cast<std::size_t>(end - searchFrom)));
                if (!lineEnd)
                    break;
                if (!line(lineStart, lineEnd))
                    return false;
                lineStart = searchFrom = lineEnd + 1;
            }
            // What follows the last line feed is an unfinished line. If a block ends in
            // "a<TAB><TAB><LF>b<TAB>", the first line is registered, kept becomes 2 and the next
            // read lands at offset 2, right behind "b<TAB>".
            kept = static_cast<std::size_t>(end - lineStart);
            // At end of input a last line without a line feed still counts. With kept at 0 there
            // is none, and calling line() would only count a line that does not exist.
            if (got == 0)
                return kept == 0 || line(lineStart, end);
            // When no line ended in this block, the text already sits at the front and the buffer
            // simply grows by another block.
            if (lineStart != data)
                std::memmove(&block[0], lineStart, kept);
        }
    }

private:
    static constexpr std::size_t BlockSize = 1 << 16;

    bool line(const char* begin, const char* end) {
        // Comments and blank lines are counted too, so the number in a message matches the line in
        // the file, starting at 1.
        ++lineNumber_;
        if (begin == end || *begin == '#' || isBlankLine(begin, end))
            return true;
        const char* tab1 = static_cast<const char*>(
            std::memchr(begin, '\t', static_cast<std::size_t>(end - begin)));
        const char* tab2 = tab1 ? static_cast<const char*>(std::memchr(
                                      tab1 + 1, '\t', static_cast<std::size_t>(end - tab1 - 1)))
                                : nullptr;
        // Exactly two tabs are required. "a<TAB><TAB>" passes with both feature lists empty, while
        // "a<TAB>b" and a line with a third tab are refused.
        if (!tab2 || std::memchr(tab2 + 1, '\t', static_cast<std::size_t>(end - tab2 - 1)))
            return fail(where() + "expected NAME<TAB>PROVIDES<TAB>REQUIRES");
        if (tab1 == begin)
            return fail(where() + "empty plugin name");
        // The views point into the read block, which later reads overwrite, so they hold good only
        // during this call.
        plugins_.add(std::string_view(begin, static_cast<std::size_t>(tab1 - begin)),
                     std::string_view(tab1 + 1, static_cast<std::size_t>(tab2 - tab1 - 1)),
                     std::string_view(tab2 + 1, static_cast<std::size_t>(end - tab2 - 1)));
        return true;
    }

    std::string where() const { return path_ + ":" + std::to_string(lineNumber_) + ": "; }

    // The result is fixed at false so that callers can report and stop in one return statement.
    static bool fail(const std::string& message) {
        printError(message);
        return false;
    }

    // Held by reference: the path and the plugin set must outlive the reader.
    const std::string& path_;
    PluginSort::CompactSort& plugins_;
    std::uint64_t lineNumber_ = 0;
};

// Writes the sorted names, escaped, through one large buffer.
bool printNames(const PluginSort::CompactSort& plugins) {
    std::string out;
    constexpr std::size_t Flush = 1 << 16;
    // Before a name is appended the buffer holds at most 65535 bytes, so a name of up to 256 bytes
    // and its line feed fit without reallocation.
    out.reserve(Flush + 256);
    auto write = [](std::string_view text) {
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    };
    for (const PluginSort::CompactSort::Position plugin : plugins.order()) {
        const std::string_view name = plugins.name(plugin);
        // A cheap test that may reject too much but misses nothing escapeControl would change:
        // 0xc2 and 0xe2 begin the UTF-8 forms of the C1 controls and of U+2028 and U+2029. A name
        // with a pound sign (0xc2 0xa3) takes the slower path and comes out unchanged.
        const bool plain = std::find_if(name.begin(), name.end(), [](char c) {
                               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
                                      c == '\xc2' || c == '\xe2';
                           }) == name.end();
        // A long plain name goes out as it is kept rather than through another copy.
        if (plain && name.size() >= Flush) {
            // The buffered names must go out first to keep the order. The long name's line feed
            // then starts the emptied buffer.
            if (!write(out) || !write(name))
                return false;
            out.assign(1, '\n');
            continue;
        }
        if (plain)
            out += name;
        else
            out += Vorn::escapeControl(std::string(name));
        out += '\n';
        if (out.size() >= Flush) {
            if (!write(out))
                return false;
            out.clear();
        }
    }
    // fwrite may only have filled the stdio buffer, so the flush is what brings a late error, such
    // as a full disk, to light before success is reported.
    return write(out) && std::fflush(stdout) == 0;
}

} // namespace

// Handles the options first, then runs read, sort and print in turn, each step starting only if
// the one before succeeded. The inner scope closes the input before sorting begins.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(Usage, stdout);
        std::fputs(Help, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("plugin-sort %s\n", PLUGINLOADER_VERSION);
        return 0;
    }
    // A lone "-" passes as standard input; any other argument with a leading dash is taken for an
    // unknown option. A file named "-x" has to be given as "./-x".
    if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
        std::fputs(Usage, stderr);
        return ExitBadInput;
    }
    const std::string path = argv[1];
    try {
        PluginSort::CompactSort plugins;
        {
            InputFile input(path);
            if (input.fd() < 0) {
                printError("cannot open " + path + ": " + std::strerror(errno));
                return ExitBadInput;
            }
            Reader reader(path, plugins);
            if (!reader.readAll(input.fd()))
                return ExitBadInput;
        }
        if (!plugins.sort()) {
            printError(plugins.message());
            return ExitSortFailed;
        }
        if (!printNames(plugins)) {
            printError(std::string("cannot write the sorted names: ") + std::strerror(errno));
            return ExitBadInput;
        }
        std::fflush(stderr);
        // Ends the process without running destructors, so the plugin set is not torn down piece
        // by piece. Nor are exit handlers run, so this relies on printNames having flushed
        // standard output.
        std::_Exit(0);
    } catch (const std::bad_alloc&) {
        // Prints a fixed text directly, since printError builds a string and could run out of
        // memory again.
        std::fputs("plugin-sort: out of memory\n", stderr);
        return ExitSortFailed;
    }
}
