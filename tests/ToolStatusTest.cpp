// The exit statuses of plugin-host and plugin-inspect with the same options, over directories of
// real fixture plugins: sound ones, files that do not open for each reason, sorts that fail,
// loads that warn, with and without --strict, and lazy loads.
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::runProgram;
using TestSupport::ToolRun;

/// One entry of a fixture directory: a fixture library copied under `name`, or `what` made
/// there ("text", "fifo", "dir", "dangling", "cut" of libAlpha.so inside its ELF header).
struct Entry {
    const char* what; ///< a fixture's path below the fixture directory, or a kind above
    // Relative to p, and it may hold a directory, as "deps/libPredictVersioned.so" does.
    const char* name;
};

/// A status not fixed in advance: only the two tools' agreement is checked.
constexpr int Either = -1;

// One row of the fixed table. A single number serves both tools, because the test first requires
// that they agree.
struct StatusCase {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> options;
    int status;       ///< of both tools
    int strictStatus; ///< of both, with --strict
    // Last and with a default, so that a row names it only to load something other than the
    // directory stage() fills.
    const char* dir = "p";
};

// Must stay void, since the ASSERT macros leave the function with a plain return.
void stage(const TestSupport::TempDir& root, const std::vector<Entry>& entries) {
    // Made even when entries is empty, as a generated case may be, so that the tools are given an
    // empty directory and not an absent one.
    root.mkdir("p");
    for (const Entry& entry : entries) {
        const std::string kind = entry.what;
        const std::string path = root / ("p/" + std::string(entry.name));
        if (kind == "text") {
            root.write("p/" + std::string(entry.name), "not a library\n");
        } else if (kind == "fifo") {
            // Opening a pipe for reading blocks until a writer comes, and none does here: a tool
            // that opened it like an ordinary file would hang.
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (kind == "dir") {
            root.mkdir("p/" + std::string(entry.name));
        } else if (kind == "dangling") {
            // The target is never created, so the link is listed in p but cannot be followed.
            ASSERT_EQ(::symlink((root / "gone.so").c_str(), path.c_str()), 0);
        } else if (kind == "cut") {
            // An ELF header takes 52 bytes in a 32-bit file and 64 in a 64-bit one, so 40 bytes
            // keep the magic number and end inside the header either way.
            root.write(
                "p/" + std::string(entry.name),
                TestSupport::readFile(TestSupport::fixturePlugin("libAlpha.so")).substr(0, 40));
        } else {
            const std::string name = entry.name;
            // For "deps/libPredictVersioned.so" this makes p/deps before the copy. Only the target
            // name matters here; a slash in kind belongs to the fixture's source path.
            if (name.find('/') != std::string::npos)
                root.mkdir("p/" + name.substr(0, name.rfind('/')));
            TestSupport::copyFile(TestSupport::fixturePlugin(kind), path);
        }
    }
}

TEST(ToolStatus, PluginInspectExitsAsPluginHostWithTheSameOptions) {
    const Entry alpha{"libAlpha.so", "libAlpha.so"}, beta{"libBeta.so", "libBeta.so"};
    const std::vector<Entry> sound{alpha, beta};
    // A file that does not open for each reason, beside a sound set.
    const std::vector<std::pair<const char*, std::vector<Entry>>> failing = {
        {"missing-library", {{"predict/libOpenMissing.so", "libOpenMissing.so"}}},
        {"undefined-symbol", {{"libUndefined.so", "libUndefined.so"}}},
        {"missing-version",
         {{"predict/libOpenVersion.so", "libOpenVersion.so"},
          {"predict/old/libPredictVersioned.so", "deps/libPredictVersioned.so"}}},
        {"wrong-class", {{"predict/libOpenOtherClass.so", "libOpenOtherClass.so"}}},
        {"dangling-link", {{"dangling", "libGone.so"}}},
        {"not-regular-file (a named pipe)", {{"fifo", "libPipe.so"}}},
        {"not-regular-file (a directory)", {{"dir", "libDir.so"}}},
        {"not-elf", {{"text", "README.txt"}}},
        {"truncated in its ELF header", {{"cut", "libCut.so"}}},
    };
    // After the entries come the options, the status and the status with --strict. A 0 and 1 pair
    // is a load that goes through with a warning, which --strict turns into failure; 1 and 1 fails
    // regardless. Laziness can change the pair: libOpenMissing.so gives 0 and 1 in an ordinary
    // directory load, but 0 and 0 when it is deferred under --lazy --group core.
    std::vector<StatusCase> cases = {
        {"sound", sound, {}, 0, 0},
        {"sound, listed", sound, {"--files", "libAlpha.so libBeta.so"}, 0, 0},
        {"a missing feature", {{"libNeedy.so", "libNeedy.so"}}, {}, 1, 1},
        {"a cycle", {{"libCycleP.so", "libCycleP.so"}, {"libCycleQ.so", "libCycleQ.so"}}, {}, 1, 1},
        {"a clash", {alpha, {"libDupA.so", "libDupA.so"}, {"libDupB.so", "libDupB.so"}}, {}, 1, 1},
        {"no such directory", sound, {}, 1, 1, "absent"},
        {"another key", {alpha, {"libKeyedA.so", "libKeyedA.so"}}, {}, 0, 1},
        {"a shared feature",
         {{"libInspectSharedA.so", "libInspectSharedA.so"},
          {"libInspectSharedB.so", "libInspectSharedB.so"}},
         {},
         0,
         1},
        {"nothing under the key", {{"libKeyedB.so", "libKeyedB.so"}}, {}, 0, 1},
        {"a file without metadata",
         {alpha, {"libNoInitCaller.so", "libNoInitCaller.so"}},
         {},
         0,
         0},
        {"lazy, sound",
         {alpha, beta, {"libGamma.so", "libGamma.so"}},
         {"--lazy", "--group", "core"},
         0,
         0},
        {"lazy, a provider outside the group",
         {alpha, beta, {"libGamma.so", "libGamma.so"}},
         {"--lazy", "--group", "extra"},
         0,
         1},
        {"lazy, a deferred file that does not open",
         {alpha, beta, {"predict/libOpenMissing.so", "libOpenMissing.so"}},
         {"--lazy", "--group", "core"},
         0,
         0},
        {"lazy, the group's provider does not open",
         {alpha, {"libZProv.so", "libZProv.so"}, {"libZNeeds.so", "libZNeeds.so"}},
         {"--lazy", "--group", "services"},
         1,
         1},
        {"lazy, a file that does not open shares a feature with a deferred one",
         {alpha, {"libZProv.so", "libZProv.so"}, {"libZProvAlso.so", "libZProvAlso.so"}},
         {"--lazy", "--group", "core"},
         0,
         1},
        {"static TLS",
         {alpha, {"predict/libOpenStaticTls.so", "libOpenStaticTls.so"}},
         {},
         0,
         Either},
    };
    for (const auto& fail : failing) {
        std::vector<Entry> entries = sound;
        entries.insert(entries.end(), fail.second.begin(), fail.second.end());
        // Over the directory the load goes on past it and warns; a list ends at it.
        cases.push_back({fail.first, entries, {}, 0, 1});
        // The file that fails must come first in its row, because [0] picks it for the list; the
        // missing-version row's second entry is only its dependency. The list is one argument with
        // spaces between names, such as "libAlpha.so libBeta.so libGone.so", so the sound files
        // come before the failing one.
        cases.push_back({fail.first,
                         entries,
                         {"--files", "libAlpha.so libBeta.so " + std::string(fail.second[0].name)},
                         1,
                         1});
    }

    // Numbers the temporary directories, so that the plain and the strict run of a case each get a
    // freshly staged one.
    int round = 0;
    for (const StatusCase& c : cases)
        for (bool strict : {false, true}) {
            // The two cases made from one failing row share their name, and this suffix tells them
            // apart in a failure's trace. The size check keeps options[0] from being read when
            // there are no options.
            const std::string listed =
                c.options.size() > 1 && c.options[0] == "--files" ? ", listed" : "";
            SCOPED_TRACE(std::string(c.what) + listed + (strict ? ", --strict" : ""));
            TestSupport::TempDir root("tool-status" + std::to_string(++round));
            stage(root, c.entries);
            std::vector<std::string> args{"--key", "test", "--search-path", root.path()};
            if (strict)
                args.insert(args.begin(), "--strict");
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(c.dir);
            const ToolRun host = runProgram(PLUGIN_HOST_PATH, args);
            const ToolRun inspected = runProgram(PLUGIN_INSPECT_PATH, args);
            // A host killed by a signal has no exit status worth comparing, so this comes first.
            // Being an ASSERT, it ends the whole test and not just this case.
            ASSERT_EQ(host.signal, 0) << host.err;
            EXPECT_EQ(inspected.status, host.status) << "plugin-host:\n"
                                                     << host.out << host.err << "plugin-inspect:\n"
                                                     << inspected.out << inspected.err;
            const int expected = strict ? c.strictStatus : c.status;
            // Comparing the host alone is enough, as the check above ties plugin-inspect to it.
            // For the static TLS row with --strict the expected value is Either, and agreement is
            // all that is asked.
            if (expected != Either) {
                EXPECT_EQ(host.status, expected) << host.err;
            }
        }
}

/// A variable's number, or `otherwise` when it is unset.
std::uint64_t numberFrom(const char* name, std::uint64_t otherwise) {
    // An empty value counts as unset. Text that does not start with a number gives 0, which for
    // TOOL_STATUS_CASES means that no case is drawn.
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Directories drawn from the fixtures above, with drawn options (--strict, --files, --group,
// --lazy, --order): each case's statuses agree.
// TOOL_STATUS_SEED and TOOL_STATUS_CASES replay or widen the draw.
TEST(ToolStatus, GeneratedDirectoriesGiveBothToolsTheSameStatus) {
    // Each case makes one draw per entry, in this order, so adding, removing or moving an entry
    // changes what a given seed produces. The target names are all different, so any selection can
    // be staged together without one entry landing on another.
    const Entry pool[] = {
        {"libAlpha.so", "libAlpha.so"},
        {"libBeta.so", "libBeta.so"},
        {"libGamma.so", "libGamma.so"},
        {"libLone.so", "libLone.so"},
        {"libKeyedA.so", "libKeyedA.so"},
        {"libMistyped.so", "libMistyped.so"},
        {"libNeedy.so", "libNeedy.so"},
        {"libCycleP.so", "libCycleP.so"},
        {"libCycleQ.so", "libCycleQ.so"},
        {"libDupB.so", "libDupB.so"},
        {"libInspectSharedA.so", "libInspectSharedA.so"},
        {"libInspectSharedB.so", "libInspectSharedB.so"},
        {"libNoInitCaller.so", "libNoInitCaller.so"},
        {"libZProv.so", "libZProv.so"},
        {"libZProvAlso.so", "libZProvAlso.so"},
        {"libZNeeds.so", "libZNeeds.so"},
        {"libTwinCore.so", "libTwinCore.so"},
        {"libTwinExtra.so", "libTwinExtra.so"},
        {"predict/libOpenMissing.so", "libOpenMissing.so"},
        {"predict/libOpenOtherClass.so", "libOpenOtherClass.so"},
        {"text", "README.txt"},
        {"dangling", "libGone.so"},
        {"dir", "libDir.so"},
    };
    // The draw below indexes this with random() % 4, so the array's length and that divisor have
    // to change together.
    const char* const groups[] = {"core", "extra", "services", "nosuchgroup"};
    const std::uint64_t seed = numberFrom("TOOL_STATUS_SEED", 20270105);
    const std::uint64_t count = numberFrom("TOOL_STATUS_CASES", 40);
    // The standard fixes this engine's output, and plain remainders are used in place of the
    // library's distributions, whose results may differ between implementations. A seed therefore
    // draws the same cases everywhere.
    std::mt19937_64 random(seed);
    // All cases share one random sequence, so a case cannot be drawn without those before it:
    // replaying case 12 takes the same seed and a TOOL_STATUS_CASES of at least 13.
    for (std::uint64_t number = 0; number < count; ++number) {
        std::vector<Entry> entries;
        std::string names;
        for (const Entry& entry : pool)
            if (random() % 4 == 0) {
                entries.push_back(entry);
                names += (names.empty() ? "" : " ") + std::string(entry.name);
            }
        std::vector<std::string> args{"--key", "test"};
        if (random() % 2)
            args.push_back("--strict");
        // The draw stands before the test for names, so it is used up even when no file was
        // picked. Swapping the two would shift every later draw after an empty case.
        if (random() % 4 == 0 && !names.empty())
            args.insert(args.end(), {"--files", names});
        if (random() % 2) {
            args.insert(args.end(), {"--group", groups[random() % 4]});
            // Drawn only once a group has been, so --lazy never appears without --group here.
            if (random() % 2)
                args.push_back("--lazy");
        }
        if (random() % 4 == 0)
            args.push_back("--order");
        std::string shown;
        for (const std::string& arg : args)
            shown += " " + arg;
        // The trace is built before the search path is added, so it shows the drawn options and
        // file names without the temporary directory, and gives the seed to replay them.
        SCOPED_TRACE("case " + std::to_string(number) +
                     " of TOOL_STATUS_SEED=" + std::to_string(seed) + ":" + shown + " over" +
                     (names.empty() ? " nothing" : " " + names));
        TestSupport::TempDir root("tool-status-generated");
        stage(root, entries);
        args.insert(args.end(), {"--search-path", root.path(), "p"});
        const ToolRun host = runProgram(PLUGIN_HOST_PATH, args);
        const ToolRun inspected = runProgram(PLUGIN_INSPECT_PATH, args);
        ASSERT_EQ(host.signal, 0) << host.err;
        // No status is predicted for a drawn directory. plugin-host's own result is the reference,
        // and both outputs are printed when plugin-inspect differs from it.
        EXPECT_EQ(inspected.status, host.status) << "plugin-host:\n"
                                                 << host.out << host.err << "plugin-inspect:\n"
                                                 << inspected.out << inspected.err;
    }
}

} // namespace
