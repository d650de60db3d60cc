// The model of the dynamic linker on files built to make it slow or huge: thousands of needed
// names over thousands of missing run path directories, tokens that expand past PATH_MAX, a
// GNU hash table whose buckets share one chain. Its counted work stays in proportion to the
// file, and its verdict and text are the real dynamic linker's.
#include "support/CraftedLibrary.h"
#include "support/TestSupport.h"

#include "elf/LinkerModel.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <ftw.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Plugin::Impl::LinkerModel;
using Plugin::Impl::OpenFailure;
using Plugin::Impl::OpenFailureKind;

/// What dlopen(path, RTLD_NOW | RTLD_GLOBAL) says in a child of this process: "ok" or its text.
std::string realOpen(const std::string& path) {
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const char* said = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) ? "ok" : ::dlerror();
        const ssize_t ignored = ::write(channel[1], said, std::strlen(said));
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

/// One open in a model of this process, with the work it took.
struct Counted {
    OpenFailure failure;
    LinkerModel::Work work;
};

Counted openCounted(LinkerModel& model, const std::string& path) {
    const LinkerModel::Work before = model.work();
    Counted counted;
    counted.failure = model.open(path);
    const LinkerModel::Work after = model.work();
    counted.work.candidates = after.candidates - before.candidates;
    counted.work.directoryChecks = after.directoryChecks - before.directoryChecks;
    counted.work.chainSteps = after.chainSteps - before.chainSteps;
    counted.work.bytesExpanded = after.bytesExpanded - before.bytesExpanded;
    return counted;
}

/// The model's verdict in the real linker's words.
std::string said(const OpenFailure& failure) {
    return failure.failed() ? failure.linkerText : "ok";
}

/// Where the 2,000 directories of the search are named.
enum class SearchList { Runpath, Rpath, LibraryPath };

/// A library of 2,000 needed names, each a link to one library in the last of 2,000 search
/// directories, the others missing; with `missingLast`, the last name is nowhere.
std::string runPathTimesNeeded(const TestSupport::TempDir& dir, SearchList list, bool missingLast,
                               std::string& searchPath) {
    constexpr std::size_t Names = 2000, Dirs = 2000;
    const std::string libs = dir.mkdir("libs");
    CraftedLibrary().write(libs + "/libleaf.so");
    CraftedLibrary top;
    for (std::size_t i = 0; i < Names; ++i) {
        top.needed.push_back("libn" + std::to_string(i) + ".so");
        if (!missingLast || i + 1 < Names) {
            EXPECT_EQ(::symlink("libleaf.so", (libs + "/" + top.needed.back()).c_str()), 0);
        }
    }
    searchPath = runPathOf(Dirs, dir / "missing/d", libs);
    top.haveRunpath = list == SearchList::Runpath;
    top.haveRpath = list == SearchList::Rpath;
    (top.haveRunpath ? top.runpath : top.rpath) = searchPath;
    const std::string path = dir / "libtop.so";
    top.write(path);
    return path;
}

TEST(LinkerModelWork, EachMissingSearchDirectoryIsTriedOnceForAllTheNeededNames) {
    const struct Case {
        const char* what;
        SearchList list;
        bool missingLast;
    } cases[] = {
        {"DT_RUNPATH, every name found", SearchList::Runpath, false},
        {"DT_RUNPATH, the last name missing", SearchList::Runpath, true},
        {"DT_RPATH, every name found", SearchList::Rpath, false},
        {"DT_RPATH, the last name missing", SearchList::Rpath, true},
        // The real linker read its LD_LIBRARY_PATH at this process's start: counts only.
        {"LD_LIBRARY_PATH, every name found", SearchList::LibraryPath, false},
        {"LD_LIBRARY_PATH, the last name missing", SearchList::LibraryPath, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        std::string searchPath;
        const std::string path = runPathTimesNeeded(dir, c.list, c.missingLast, searchPath);
        LinkerModel::Options options = LinkerModel::forThisProcess();
        if (c.list == SearchList::LibraryPath) {
            options.haveLibraryPath = true;
            options.libraryPath = searchPath;
        }
        LinkerModel model(options);
        const Counted open = openCounted(model, path);
        if (c.list != SearchList::LibraryPath) {
            EXPECT_EQ(said(open.failure), realOpen(path));
        }
        EXPECT_EQ(open.failure.failed(), c.missingLast);
        // One candidate per directory and per name, and each directory looked at once below
        // each of its subdirectories for the processor, not 2,000 x 2,000 opens.
        EXPECT_LE(open.work.candidates, 2000u + 2000u + 16u);
        EXPECT_LE(open.work.directoryChecks, 2000u * 16u);
        if (c.missingLast) {
            EXPECT_EQ(open.failure.kind, OpenFailureKind::MissingLibrary);
            EXPECT_EQ(open.failure.directoriesTried.size(), 64u);
            EXPECT_GE(open.failure.directoriesTriedCount, 2000u);
            EXPECT_NE(
                open.failure.detail.find(
                    " and " + std::to_string(open.failure.directoriesTriedCount - 64) + " more"),
                std::string::npos)
                << open.failure.detail;
        }
    }
}

/// A directory whose path is about `length` bytes, made of long components.
std::string deepDirectory(const TestSupport::TempDir& dir, std::size_t length) {
    std::string relative;
    while (dir.path().size() + relative.size() < length)
        relative += (relative.empty() ? "" : "/") + std::string(200, 'd');
    return dir.mkdir(relative);
}

/// A directory whose path is exactly `length` bytes, made of components no longer than 200.
std::string directoryOfLength(const TestSupport::TempDir& dir, std::size_t length) {
    std::string relative;
    while (dir.path().size() + 1 + relative.size() + 201 < length)
        relative += (relative.empty() ? "" : "/") + std::string(200, 'd');
    const std::size_t last = length - dir.path().size() - 1 - relative.size() - 1;
    const std::string made = dir.mkdir(relative + "/" + std::string(last, 'e'));
    struct stat status;
    EXPECT_EQ(::stat(made.c_str(), &status), 0) << made.size();
    EXPECT_EQ(made.size(), length);
    return made;
}

TEST(LinkerModelWork, ATokenExpandedPastPathMaxFailsAsTheKernelFailsItWithoutBeingBuilt) {
    TestSupport::TempDir dir;
    const std::string deep = deepDirectory(dir, 2026);
    std::string origins;
    for (int i = 0; i < 1000; ++i)
        origins += "$ORIGIN";
    struct Case {
        const char* what;
        std::size_t entries;
        bool nodeflib;
    } cases[] = {
        // The default directories come last: the missing name is not found there.
        {"70 entries, the default directories after them", 70, false},
        // Only the run path: the last candidate is the one too long.
        {"one entry, no default directories", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedLibrary plugin;
        plugin.needed = {"libmissing-model-work.so"};
        plugin.haveRunpath = true;
        plugin.nodeflib = c.nodeflib;
        for (std::size_t i = 0; i < c.entries; ++i)
            plugin.runpath += (i ? ":" : "") + origins + "/d" + std::to_string(i);
        const std::string path = deep + "/libplugin.so";
        plugin.write(path);
        LinkerModel model(LinkerModel::forThisProcess());
        const Counted open = openCounted(model, path);
        EXPECT_EQ(said(open.failure), realOpen(path));
        EXPECT_EQ(open.failure.kind, OpenFailureKind::MissingLibrary);
        // Each entry is built as far as PATH_MAX, not to its 2 MB.
        EXPECT_LE(open.work.bytesExpanded, c.entries * (PATH_MAX + 8));
        EXPECT_LE(open.work.candidates, c.entries + 16);
        std::string first;
        for (int i = 0; i < 1000; ++i)
            first += deep;
        first += "/d0/";
        ASSERT_FALSE(open.failure.directoriesTried.empty());
        EXPECT_EQ(open.failure.directoriesTried.front(),
                  first.substr(0, 256) + "... (" + std::to_string(first.size()) + " bytes)");
        EXPECT_EQ(open.failure.directoriesTried.size(),
                  std::min<std::size_t>(open.failure.directoriesTriedCount, 64));
    }
}

TEST(LinkerModelWork, BucketsSharingOneChainAreIndexedOnceAndAFailedOpenTakesOutOnlyItsOwn) {
    constexpr std::size_t Symbols = 50000;
    constexpr std::uint32_t Buckets = 16381;
    TestSupport::TempDir dir;
    CraftedLibrary chain;
    chain.symbols = Symbols;
    chain.buckets = Buckets;
    chain.sharedChain = true;
    chain.write(dir / "libchain.so");
    chain.write(dir / "libchain2.so");
    CraftedLibrary failing;
    failing.needed = {"libchain2.so", "libmissing-model-work.so"};
    failing.haveRunpath = true;
    failing.runpath = "$ORIGIN";
    failing.write(dir / "libfailing.so");

    LinkerModel model(LinkerModel::forThisProcess());
    const Counted loaded = openCounted(model, dir / "libchain.so");
    EXPECT_EQ(said(loaded.failure), realOpen(dir / "libchain.so"));
    EXPECT_LE(loaded.work.chainSteps, Symbols);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Counted failed = openCounted(model, dir / "libfailing.so");
        EXPECT_EQ(said(failed.failure), realOpen(dir / "libfailing.so"));
        // The failed open indexes its own chain and takes it out again; libchain.so, which
        // stays, is not indexed again.
        EXPECT_LE(failed.work.chainSteps, 2 * Symbols);
    }
}

/// What `run` returns in a child of this process working in `dir`, as nobody when this
/// process is root.
std::string inChild(const std::string& dir, const std::function<std::string()>& run) {
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::chdir(dir.c_str()) != 0 ||
            (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)))
            ::_exit(3);
        const std::string said = run();
        const ssize_t ignored = ::write(channel[1], said.data(), said.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST(LinkerModelWork, ASearchPathEndsAndKeepsErrnoWhereTheLinkerSearchDoes) {
    const struct Case {
        const char* what;
        /// Writes the plugins under the directory and gives them in the order they open.
        std::function<std::vector<std::string>(const TestSupport::TempDir&)> make;
    } cases[] = {
        // A link loop where the name is looked for gives up on the rest of the run path.
        {"a link loop before the library",
         [](const TestSupport::TempDir& dir) {
             CraftedLibrary().write(dir.mkdir("libs") + "/libA.so");
             EXPECT_EQ(::symlink("libA.so", (dir.mkdir("loop") + "/libA.so").c_str()), 0);
             CraftedLibrary plugin;
             plugin.needed = {"libA.so"};
             plugin.haveRunpath = true;
             plugin.runpath = dir / "loop:" + dir / "libs";
             plugin.write(dir / "libP.so");
             return std::vector<std::string>{dir / "libP.so"};
         }},
        // So does a directory there whose candidate is longer than PATH_MAX.
        {"a name too long below a directory that is there",
         [](const TestSupport::TempDir& dir) {
             const std::string name = std::string(120, 'a') + ".so";
             CraftedLibrary().write(dir.mkdir("libs") + "/" + name);
             const std::string deep = directoryOfLength(dir, 4000);
             CraftedLibrary plugin;
             plugin.needed = {name};
             plugin.haveRunpath = true;
             plugin.runpath = deep + ":" + dir / "libs";
             plugin.write(dir / "libP.so");
             return std::vector<std::string>{dir / "libP.so"};
         }},
        // A directory of 4,095 bytes is there, though with its "/" it is as long as PATH_MAX.
        {"a directory as long as PATH_MAX with its slash",
         [](const TestSupport::TempDir& dir) {
             CraftedLibrary().write(dir.mkdir("libs") + "/libA.so");
             const std::string deep = directoryOfLength(dir, PATH_MAX - 1);
             CraftedLibrary plugin;
             plugin.needed = {"libA.so"};
             plugin.haveRunpath = true;
             plugin.runpath = deep + ":" + dir / "libs";
             plugin.write(dir / "libP.so");
             return std::vector<std::string>{dir / "libP.so"};
         }},
        // A relative directory is always opened below: one that is a file ends the run path.
        {"a relative run path entry that is a file",
         [](const TestSupport::TempDir& dir) {
             CraftedLibrary().write(dir.mkdir("libs") + "/libA.so");
             EXPECT_TRUE(CraftedLibrary().write(dir / "afile"));
             CraftedLibrary plugin;
             plugin.needed = {"libA.so"};
             plugin.haveRunpath = true;
             plugin.runpath = "afile:" + dir / "libs";
             plugin.write(dir / "libP.so");
             return std::vector<std::string>{dir / "libP.so"};
         }},
        // A directory known missing since the first plugin's search is not opened in the
        // second's, whose errno is the existing directory's before it.
        {"an unreadable directory after one that is there, in two plugins",
         [](const TestSupport::TempDir& dir) {
             const std::string libs = dir.mkdir("libs");
             dir.mkdir("closed/sub");
             CraftedLibrary().write(libs + "/libA.so");
             CraftedLibrary first;
             first.needed = {"libA.so", "libB.so"};
             first.haveRunpath = true;
             first.nodeflib = true;
             first.runpath = libs + ":" + dir / "closed/sub";
             first.write(dir / "libP1.so");
             CraftedLibrary second = first;
             second.needed = {"libB.so"};
             second.write(dir / "libP2.so");
             return std::vector<std::string>{dir / "libP1.so", dir / "libP2.so"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        const std::vector<std::string> plugins = c.make(dir);
        // Open to nobody, but for closed/, which no one but root may search.
        ::chmod(dir.path().c_str(), 0755);
        ::nftw(
            dir.path().c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) {
                ::chmod(path, 0755);
                return 0;
            },
            16, FTW_PHYS);
        ::chmod((dir / "closed").c_str(), 0);
        const std::string real = inChild(dir.path(), [&] {
            std::string said;
            for (const std::string& plugin : plugins)
                said += std::string(::dlopen(plugin.c_str(), RTLD_NOW) ? "ok" : ::dlerror()) + "\n";
            return said;
        });
        const std::string predicted = inChild(dir.path(), [&] {
            LinkerModel model(LinkerModel::forThisProcess());
            std::string said;
            for (const std::string& plugin : plugins)
                said += ::said(model.open(plugin)) + "\n";
            return said;
        });
        EXPECT_EQ(predicted, real);
        ::chmod((dir / "closed").c_str(), 0755);
    }
}

} // namespace
