// open-compare: for each library file named, the prediction of dlopen(RTLD_NOW | RTLD_GLOBAL)
// in this program set against the real call in a fresh child process; prints each
// disagreement and, apart, the libraries whose own initialisers end the child.
#include "elf/LinkerModel.h"
#include "elf/OpenFailure.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Plugin::Impl::LinkerModel;
using Plugin::Impl::OpenFailure;
using Plugin::Impl::OpenFailureKind;

/// What the real dynamic linker said in a child: ok, its text, or how the child ended.
struct RealOpen {
    bool ended = false; ///< the child ended before it could report (an initialiser)
    std::string how;
    // This and `text` have a meaning only while `ended` is false; a child that ended leaves them
    // at their defaults.
    bool opened = false;
    std::string text;
};

// The library is opened in a forked child, so its initialisers and a crash in them leave this
// process as it was. The child sends one message through a pipe, and the parent reads it to the
// end before it reaps the child.
RealOpen realOpen(const std::string& path) {
    RealOpen result;
    int channel[2];
    if (::pipe(channel) != 0) {
        result.ended = true;
        result.how = "no pipe";
        return result;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The standard streams go to /dev/null, so that what an initialiser prints does not mix
        // with this program's results. The alarm ends a child that hangs: SIGALRM terminates it by
        // default after 20 seconds.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::alarm(20);
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        // The leading sign keeps the message from being empty, so an empty one can only mean that
        // the child did not get this far.
        const std::string report = handle ? std::string("+") : std::string("-") + ::dlerror();
        // The child leaves with _exit, which runs no exit handlers, neither those copied from the
        // parent nor those of the opened library.
        const ssize_t written = ::write(channel[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    // The parent has closed its own write end, without which read would never see the end of the
    // pipe. Reading before waitpid also keeps a child with a long message from blocking on a full
    // pipe.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report.empty()) {
        result.ended = true;
        // A child killed by the alarm gives "signal " with the system's text for SIGALRM; one
        // whose initialiser calls exit(3) gives "exit status 3".
        result.how = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                         : "exit status " + std::to_string(WEXITSTATUS(status));
        return result;
    }
    result.opened = report[0] == '+';
    result.text = report.substr(1);
    return result;
}

int usage() {
    std::cerr << "usage: open-compare [--host PROGRAM] [--list FILE] [--shard K/N] [--at-least N]\n"
                 "                    [FILE...]\n"
                 "Predicts dlopen(RTLD_NOW | RTLD_GLOBAL) of each FILE in PROGRAM (default: this\n"
                 "program) and compares it with the real call in a fresh child of this program.\n"
                 "Exit status 1 when a prediction disagrees or a named file is absent (with\n"
                 "--at-least N: when fewer than N of the named files exist).\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::size_t shard = 0, shards = 1;
    std::size_t atLeast = 0; // with --at-least: absent files are allowed while this many exist
    char self[4096];
    // readlink writes no terminating null, so the string is built from the returned length; a
    // failed call gives an empty host.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string host(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list" && i + 1 < argc) {
            std::ifstream list(argv[++i]);
            if (!list)
                return usage();
            for (std::string line; std::getline(list, line);)
                if (!line.empty() && line[0] != '#')
                    files.push_back(line);
        } else if (arg == "--shard" && i + 1 < argc) {
            // --shard K/N: the K-th of N interleaved parts of the list, for parallel runs.
            if (std::sscanf(argv[++i], "%zu/%zu", &shard, &shards) != 2 || shard >= shards)
                return usage();
        } else if (arg == "--at-least" && i + 1 < argc) {
            atLeast = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (arg.compare(0, 2, "--") == 0) {
            // A known option that is last and so lacks its value also ends up here, since its own
            // branch asks for a following argument.
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    // K counts from 0: of seven files, shard 0/3 takes those at 0, 3 and 6, and shard 2/3 those at
    // 2 and 5. Every later count, including the one for --at-least, is of this part only.
    if (shards > 1) {
        std::vector<std::string> part;
        for (std::size_t i = shard; i < files.size(); i += shards)
            part.push_back(files[i]);
        files.swap(part);
    }
    std::size_t opened = 0, failed = 0, disagreements = 0, ended = 0, missing = 0;
    std::vector<std::string> endedLines;
    std::map<std::string, std::size_t> categories;
    for (const std::string& path : files) {
        struct stat status;
        // lstat does not follow links, so a dangling link counts as present and its failing open
        // is compared like any other.
        if (::lstat(path.c_str(), &status) != 0) {
            ++missing;
            std::cout << "absent: " << path << "\n";
            continue;
        }
        // Each file gets a new model, as it gets a new child, so no earlier open affects a later
        // result.
        LinkerModel model(LinkerModel::forHost(host));
        const OpenFailure predicted = model.open(path);
        const RealOpen real = realOpen(path);
        // What an initialiser does is not part of the comparison, so such a file counts neither as
        // open or failed nor as a disagreement.
        if (real.ended) {
            ++ended;
            endedLines.push_back(path + ": " + real.how + " (predicted " +
                                 Plugin::Impl::openFailureName(predicted.kind) + ")");
            continue;
        }
        // The linker's text is turned into the same kinds the model uses; a default OpenFailure
        // stands for success.
        const OpenFailure seen =
            real.opened ? OpenFailure() : Plugin::Impl::classifyLinkerText(path, real.text);
        (real.opened ? opened : failed) += 1;
        ++categories[Plugin::Impl::openFailureName(seen.kind)];
        // Only the kinds decide; the two texts may differ and are printed to help the reader.
        if (seen.kind != predicted.kind) {
            ++disagreements;
            std::cout << "disagreement: " << path << ": predicted "
                      << Plugin::Impl::openFailureName(predicted.kind)
                      << (predicted.failed() ? " (" + predicted.linkerText + ")" : "")
                      << ", the dynamic linker: " << Plugin::Impl::openFailureName(seen.kind)
                      << (real.opened ? "" : " (" + real.text + ")") << "\n";
        }
    }
    for (const std::string& line : endedLines)
        std::cout << "ended the child: " << line << "\n";
    std::cout << files.size() << " files: " << opened << " open, " << failed << " fail, " << ended
              << " end the child, " << missing << " absent; " << disagreements
              << " disagreements\n";
    for (const auto& category : categories)
        std::cout << "  " << category.first << ": " << category.second << "\n";
    // With 10 files of which 3 are absent, the default rule fails, --at-least 7 passes and
    // --at-least 8 fails. An `atLeast` of 0 means the default rule.
    const bool tooFew = atLeast ? files.size() - missing < atLeast : missing > 0;
    return disagreements || tooFew ? 1 : 0;
}
