// plugin-inspect's prediction of every open against a real load by plugin-host over generated
// plugin directories, in the host's order: the search (run paths with $ORIGIN, $LIB and
// $PLATFORM, DT_RPATH inherited and DT_RUNPATH not, LD_LIBRARY_PATH, candidates of the other
// word size, unreadable, dangling, directories, executables), symbol versions, symbols that
// earlier plugins define, static TLS sizes and alignments, and kinds of file. Every file is a
// copy of a template compiled once (tests/plugins/OpenScenarios.cmake, predict/gen/), its
// plugin name and run path overwritten in place. For each file the verdict, the category, the
// linker's exact text and the order must be the real load's.
//
// PREDICT_GENERATOR_SEED chooses the cases (default below), PREDICT_GENERATOR_CASES their
// number per shard; PREDICT_GENERATOR_CASE runs that one case alone, as the replay command
// printed for a disagreement does, and PREDICT_GENERATOR_KEEP=DIR keeps the directory of a
// disagreement, or of the case replayed, there.
#include "elf/OpenFailure.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::JsonValue;

constexpr std::uint64_t DefaultSeed = 20270105;
constexpr unsigned Shards = 8;
constexpr unsigned DefaultCases = 150;

std::uint64_t numberFromEnvironment(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::string predictFile(const std::string& relative) {
    return TestSupport::fixturePlugin("predict/" + relative);
}

const std::string NamePlaceholder = "pgen_00000000";

std::string runpathPlaceholder() {
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "/genrunpath";
    return text;
}

/// Overwrites every occurrence of `from` in `bytes` with `to`, NUL-padded to its length.
void overwrite(std::string& bytes, const std::string& from, std::string to) {
    ASSERT_LE(to.size(), from.size()) << to;
    to.resize(from.size(), '\0');
    std::size_t at = 0, count = 0;
    while ((at = bytes.find(from, at)) != std::string::npos) {
        bytes.replace(at, from.size(), to);
        at += from.size();
        ++count;
    }
    ASSERT_GT(count, 0u) << "no placeholder " << from.substr(0, 20);
}

// The templates: the plugin shapes, and whether each carries a run path placeholder.
struct Shape {
    const char* file;
    bool runpath;
};
const Shape Shapes[] = {
    {"libGenPlain.so", false},       {"libGenDep.so", false},
    {"libGenDepRunpath.so", true},   {"libGenDepRpath.so", true},
    {"libGenMidRunpath.so", true},   {"libGenMidRpath.so", true},
    {"libGenUndefined.so", false},   {"libGenDefines.so", false},
    {"libGenUses.so", false},        {"libGenWeak.so", false},
    {"libGenVersion.so", true},      {"libGenNoOpen.so", true},
    {"libGenTls400.so", false},      {"libGenTls700Align64.so", false},
    {"libGenTlsAlign128.so", false}, {"libGenTlsLarge.so", false},
};

// What may stand at a path a file or a library is looked for at.
enum class Kind {
    Real,
    OtherClass,
    WrongMachine,
    Unreadable,
    Dangling,
    Directory,
    Empty,
    NotElf,
    Pie,
    Executable,
    Truncated,
    Symlink
};
const char* const KindNames[] = {"real",       "other class",   "wrong machine",
                                 "unreadable", "dangling link", "directory",
                                 "empty",      "not ELF",       "position-independent executable",
                                 "executable", "truncated",     "symbolic link to a copy"};

// The libraries the templates need, each from where the build put it.
struct Library {
    const char* name;
    const char* built;
};
const Library Libraries[] = {
    {"libPredictDep.so", "deps/libPredictDep.so"},
    {"libPredictMid.so", "mid/libPredictMid.so"},
    {"libPredictGone.so", "gone/libPredictGone.so"},
    {"libPredictVersioned.so", "new/libPredictVersioned.so"},
    {"libPredictVersioned.so", "old/libPredictVersioned.so"},
    {"libPredictNoOpen.so", "noopen/libPredictNoOpen.so"},
};

// The directories a library may be put in, below the root.
const char* const Dirs[] = {
    "p/d1",   "p/d2", "lp1", "lp2", "lib/x86_64-linux-gnu", "lib/i386-linux-gnu",
    "x86_64", "i686", "rp"};
// The elements a run path is made of; ROOT stands for the root.
const char* const RunpathElements[] = {"$ORIGIN/d1",     "$ORIGIN/d2",      "${ORIGIN}/d2",
                                       "$ORIGIN/../lp1", "$ORIGIN/../$LIB", "$ORIGIN/../$PLATFORM",
                                       "ROOT/rp",        "$ORIGIN/missing", "ROOT/lp2"};

struct Placed {
    std::string path; ///< below the root
    Kind kind;
    std::size_t source; ///< the shape (a plugin) or the library
    std::string runpath;
};

struct Case {
    std::vector<Placed> plugins; ///< in p/
    std::vector<Placed> libraries;
    std::string libraryPath; ///< with ROOT; empty when unset
    bool drop = false;       ///< run as nobody
    std::string files;       ///< --files: the plugins in an order of the case's; empty for all
};

template <typename T, std::size_t N> std::size_t pick(std::mt19937_64& random, const T (&)[N]) {
    return std::uniform_int_distribution<std::size_t>(0, N - 1)(random);
}

bool chance(std::mt19937_64& random, unsigned percent) {
    return std::uniform_int_distribution<unsigned>(0, 99)(random) < percent;
}

Kind decoy(std::mt19937_64& random) {
    return static_cast<Kind>(std::uniform_int_distribution<int>(1, 11)(random));
}

Case generate(std::uint64_t seed, std::uint64_t number, bool canDrop) {
    std::mt19937_64 random(seed * 1000003 + number);
    Case c;
    const std::size_t plugins = std::uniform_int_distribution<std::size_t>(1, 5)(random);
    for (std::size_t i = 0; i < plugins; ++i) {
        Placed plugin;
        plugin.source = pick(random, Shapes);
        plugin.kind = chance(random, 80) ? Kind::Real : decoy(random);
        std::string name = "lib";
        name += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 7)(random));
        name += std::to_string(i) + ".so";
        plugin.path = "p/" + name;
        if (Shapes[plugin.source].runpath) {
            const std::size_t elements = std::uniform_int_distribution<std::size_t>(1, 3)(random);
            for (std::size_t e = 0; e < elements; ++e)
                plugin.runpath +=
                    (e ? ":" : "") + std::string(RunpathElements[pick(random, RunpathElements)]);
        }
        c.plugins.push_back(plugin);
    }
    for (std::size_t l = 0; l < sizeof Libraries / sizeof Libraries[0]; ++l) {
        const std::size_t copies = std::uniform_int_distribution<std::size_t>(0, 2)(random);
        for (std::size_t k = 0; k < copies; ++k) {
            Placed library;
            library.source = l;
            library.kind = chance(random, 70) ? Kind::Real : decoy(random);
            library.path = std::string(Dirs[pick(random, Dirs)]) + "/" + Libraries[l].name;
            c.libraries.push_back(library);
        }
    }
    if (chance(random, 50)) {
        const std::size_t elements = std::uniform_int_distribution<std::size_t>(1, 3)(random);
        for (std::size_t e = 0; e < elements; ++e)
            c.libraryPath += (e ? ":" : "") + std::string("ROOT/") + Dirs[pick(random, Dirs)];
    }
    if (chance(random, 40)) {
        std::vector<std::string> names;
        for (const Placed& plugin : c.plugins)
            names.push_back(plugin.path.substr(2));
        std::shuffle(names.begin(), names.end(), random);
        for (const std::string& name : names)
            c.files += (c.files.empty() ? "" : " ") + name;
    }
    c.drop = canDrop && chance(random, 50);
    for (const auto* list : {&c.plugins, &c.libraries})
        for (const Placed& placed : *list)
            c.drop = c.drop || (canDrop && placed.kind == Kind::Unreadable);
    return c;
}

std::string substituteRoot(std::string text, const std::string& root) {
    for (std::size_t at = 0; (at = text.find("ROOT", at)) != std::string::npos; at += root.size())
        text.replace(at, 4, root);
    return text;
}

std::string describe(const Case& c) {
    std::ostringstream out;
    for (const Placed& plugin : c.plugins)
        out << "  " << plugin.path << ": " << KindNames[static_cast<int>(plugin.kind)] << " of "
            << Shapes[plugin.source].file
            << (plugin.runpath.empty() ? "" : ", run path " + plugin.runpath) << "\n";
    for (const Placed& library : c.libraries)
        out << "  " << library.path << ": " << KindNames[static_cast<int>(library.kind)] << " of "
            << Libraries[library.source].built << "\n";
    if (!c.libraryPath.empty())
        out << "  LD_LIBRARY_PATH=" << c.libraryPath << "\n";
    out << (c.files.empty() ? "" : "  --files " + c.files + "\n");
    out << (c.drop ? "  run as nobody\n" : "");
    return out.str();
}

void makeParents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

void writeBytes(const std::string& path, const std::string& bytes) {
    makeParents(path);
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Puts the file `kind` names at `path`, `bytes` being what a real one holds.
void place(const std::string& root, const std::string& path, Kind kind, const std::string& bytes) {
    makeParents(path);
    switch (kind) {
    case Kind::Real:
    case Kind::Unreadable:
        writeBytes(path, bytes);
        if (kind == Kind::Unreadable)
            ::chmod(path.c_str(), 0);
        return;
    case Kind::OtherClass:
        TestSupport::copyFile(predictFile("libOpenOtherClass.so"), path);
        return;
    case Kind::WrongMachine: {
        std::string other = bytes;
        other[18] = static_cast<char>(183); // EM_AARCH64
        other[19] = 0;
        writeBytes(path, other);
        return;
    }
    case Kind::Dangling:
        ASSERT_EQ(::symlink((root + "/nowhere.so").c_str(), path.c_str()), 0);
        return;
    case Kind::Directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        return;
    case Kind::Empty:
        writeBytes(path, "");
        return;
    case Kind::NotElf:
        writeBytes(path, "INPUT(-lc)\n");
        return;
    case Kind::Pie:
        TestSupport::copyFile(predictFile("exec/PredictPie"), path);
        return;
    case Kind::Executable:
        TestSupport::copyFile(predictFile("exec/PredictExec"), path);
        return;
    case Kind::Symlink: {
        // $ORIGIN is the link's directory: the linker does not resolve the path it opened.
        std::string stored = path.substr(root.size() + 1);
        std::replace(stored.begin(), stored.end(), '/', '_');
        const std::string target = root + "/store/" + stored;
        writeBytes(target, bytes);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        return;
    }
    case Kind::Truncated:
        // Within the headers: a file cut short in its segments ends the process at the open.
        writeBytes(path, bytes.substr(0, path.size() % 2 ? 40 : 100));
        return;
    }
}

/// Builds the case's directory below `root`.
void build(const Case& c, const std::string& root) {
    for (std::size_t i = 0; i < c.plugins.size(); ++i) {
        const Placed& plugin = c.plugins[i];
        std::string bytes =
            TestSupport::readFile(predictFile(std::string("gen/") + Shapes[plugin.source].file));
        char name[32];
        std::snprintf(name, sizeof name, "pgen_%08zu", i);
        overwrite(bytes, NamePlaceholder, name);
        if (!plugin.runpath.empty())
            overwrite(bytes, runpathPlaceholder(), substituteRoot(plugin.runpath, root));
        place(root, root + "/" + plugin.path, plugin.kind, bytes);
    }
    for (const Placed& library : c.libraries) {
        const std::string path = root + "/" + library.path;
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0)
            continue; // the first placement there stands
        place(root, path, library.kind,
              TestSupport::readFile(predictFile(Libraries[library.source].built)));
    }
    ::mkdir((root + "/p").c_str(), 0755);
}

/// The entry of `path` among a report's files.
const JsonValue* fileEntry(const JsonValue& report, const std::string& path) {
    for (const JsonValue& file : report["files"].items)
        if (file["path"].string == path)
            return &file;
    return nullptr;
}

/// The text `key` of `entry`, empty when it has none.
std::string field(const JsonValue& entry, const char* key) {
    return entry.has(key) ? entry[key].string : std::string();
}

/// The category of the real load's outcome for a file it opened or failed to open, as the
/// linker's text tells it; empty for a file it did not try.
std::string realCategory(const JsonValue& real) {
    const std::string outcome = field(real, "outcome");
    if (outcome == "opened")
        return "ok";
    if (outcome != "failed")
        return "";
    using namespace Plugin::Impl;
    return openFailureName(classifyLinkerText(field(real, "path"), field(real, "reason")).kind);
}

/// The real outcomes met, by category, for the figures a shard prints.
std::map<std::string, unsigned> categoriesMet;

/// The differences between the real load's report and the prediction's, empty when none.
std::string compare(const JsonValue reports[2], const TestSupport::ToolRun runs[2]) {
    std::ostringstream out;
    if (field(reports[1], "result") != field(reports[0], "result") ||
        field(reports[1], "error") != field(reports[0], "error"))
        out << "  result: " << field(reports[0], "result") << " " << field(reports[0], "error")
            << "; predicted " << field(reports[1], "result") << " " << field(reports[1], "error")
            << "\n";
    if (runs[1].out != runs[0].out)
        out << "  order: " << runs[0].out << "; predicted " << runs[1].out << "\n";
    for (const JsonValue& real : reports[0]["files"].items) {
        const std::string path = field(real, "path");
        const JsonValue* predicted = fileEntry(reports[1], path);
        if (!predicted) {
            out << "  " << path << ": not predicted\n";
            continue;
        }
        const bool failed = field(real, "outcome") == "failed";
        const std::string category = realCategory(real);
        ++categoriesMet[category.empty() ? field(real, "outcome") : category];
        if (field(*predicted, "outcome") != field(real, "outcome") ||
            (failed && field(*predicted, "reason") != field(real, "reason")) ||
            (!category.empty() && field(*predicted, "open") != category))
            out << "  " << path << ": " << field(real, "outcome") << " " << category << " "
                << field(real, "reason") << "\n    predicted " << field(*predicted, "outcome")
                << " " << field(*predicted, "open") << " " << field(*predicted, "reason")
                << "\n    " << field(*predicted, "openDetail") << "\n";
    }
    return out.str();
}

/// Runs case `number` of `seed`; false, with the disagreement and its replay told, when the
/// prediction and the real load differ.
bool runCase(std::uint64_t seed, std::uint64_t number) {
    const bool canDrop = ::geteuid() == 0;
    const Case c = generate(seed, number, canDrop);
    TestSupport::TempDir root("predict-gen");
    build(c, root.path());
    if (::testing::Test::HasFatalFailure())
        return false;
    std::vector<std::string> env;
    if (!c.libraryPath.empty())
        env.push_back("LD_LIBRARY_PATH=" + substituteRoot(c.libraryPath, root.path()));
    const std::string out = root / "out/";
    ::mkdir(out.c_str(), 0777);
    ::chmod(out.c_str(), 0777);
    if (c.drop)
        TestSupport::runProgram("chmod", {"-R", "go+rX", root.path()});
    JsonValue reports[2];
    TestSupport::ToolRun runs[2];
    const char* const tools[2] = {PLUGIN_HOST_PATH, PLUGIN_INSPECT_PATH};
    for (int t = 0; t < 2; ++t) {
        const std::string json = out + (t ? "inspect.json" : "host.json");
        std::vector<std::string> args{"--key",  "test", "--search-path", root.path(), "--order",
                                      "--json", json};
        if (!c.files.empty())
            args.insert(args.end(), {"--files", c.files});
        args.push_back("p");
        std::string program = tools[t];
        if (c.drop) {
            args.insert(args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", program});
            program = "setpriv";
        }
        runs[t] = TestSupport::runProgram(program, args, env);
        try {
            reports[t] = TestSupport::parseJson(TestSupport::readFile(json));
        } catch (const std::exception& e) {
            ADD_FAILURE() << tools[t] << " wrote no report: " << e.what() << "\n" << runs[t].err;
            return false;
        }
    }
    const std::string differences = compare(reports, runs);
    const char* keep = std::getenv("PREDICT_GENERATOR_KEEP");
    if (keep && (!differences.empty() || std::getenv("PREDICT_GENERATOR_CASE")))
        TestSupport::runProgram("cp", {"-a", root.path(), keep});
    if (differences.empty())
        return true;
    ADD_FAILURE() << "case " << number << " of seed " << seed << ":\n"
                  << describe(c) << differences << "replay: PREDICT_GENERATOR_SEED=" << seed
                  << " PREDICT_GENERATOR_CASE=" << number << " "
                  << ::testing::internal::GetArgvs()[0]
                  << " --gtest_filter=Generated/PredictAgainstRealOpen.*/0";
    return false;
}

class PredictAgainstRealOpen : public ::testing::TestWithParam<unsigned> {};

TEST_P(PredictAgainstRealOpen, EveryGeneratedDirectoryOpensAsPredicted) {
    const std::uint64_t seed = numberFromEnvironment("PREDICT_GENERATOR_SEED", DefaultSeed);
    if (std::getenv("PREDICT_GENERATOR_CASE")) {
        if (GetParam() == 0)
            runCase(seed, numberFromEnvironment("PREDICT_GENERATOR_CASE", 0));
        return;
    }
    const std::uint64_t cases = numberFromEnvironment("PREDICT_GENERATOR_CASES", DefaultCases);
    categoriesMet.clear();
    for (std::uint64_t i = 0; i < cases; ++i)
        runCase(seed, GetParam() * cases + i);
    std::ostringstream figures;
    for (const auto& met : categoriesMet)
        figures << " " << met.first << " " << met.second;
    std::printf("%llu cases of seed %llu, the files' real outcomes:%s\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(seed),
                figures.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Generated, PredictAgainstRealOpen, ::testing::Range(0u, Shards));

} // namespace
