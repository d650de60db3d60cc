// Lazy loads against full loads over generated plugin directories: groups, features, clashes,
// cycles, missing providers, namesakes, files that do not open (an undefined symbol, a needed
// library not found, not an ELF file, cut short), files without notes and files that register
// a computed plugin beside their note. Every file is a copy of one of a few templates compiled
// once (tests/plugins/NotedTemplate.cpp), its texts patched in. For each group, plugin-host's
// lazy load must end as its full load does: the same inits in the same order, or the same
// error and no init.
//
// LAZY_GENERATOR_SEED chooses the cases (default below), LAZY_GENERATOR_CASES their number per
// shard; LAZY_GENERATOR_CASE runs that one case alone, as the replay command printed for a
// disagreement does, and LAZY_GENERATOR_KEEP=DIR keeps a copy of its directory there.
#include "LazyPluginSet.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t DefaultSeed = 20270105;
constexpr unsigned Shards = 8;
constexpr unsigned DefaultCases = 200;

std::uint64_t numberFromEnvironment(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

enum class Kind {
    Noted,
    NoNote,
    Undefined,
    NeedsGone,
    Computed,
    Tls,
    NotElf,
    Truncated,
    DanglingLink,
    Directory
};

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Noted:
        return "noted";
    case Kind::NoNote:
        return "no note";
    case Kind::Undefined:
        return "noted, an undefined symbol";
    case Kind::NeedsGone:
        return "noted, a needed library not found";
    case Kind::Computed:
        return "noted and a computed registration";
    case Kind::Tls:
        return "noted, a static TLS block too large";
    case Kind::NotElf:
        return "not an ELF file";
    case Kind::Truncated:
        return "cut short";
    case Kind::DanglingLink:
        return "a dangling symbolic link";
    case Kind::Directory:
        return "a directory";
    }
    return "";
}

/// One file of a generated directory.
struct File {
    Kind kind = Kind::Noted;
    GroupedPlugin plugin;   ///< what it registers (its note's texts where it has one)
    GroupedPlugin computed; ///< for Kind::Computed: the plugin it registers by name too
};

struct Case {
    std::vector<File> files;
    std::vector<std::string> groups;
    /// The files to load in list mode, blank-separated; empty: the whole directory.
    std::string list;
};

/// The file name of the generated file `i`: lib00.so, lib01.so, ...
std::string fileName(std::size_t i) {
    return std::string("lib") + (i < 10 ? "0" : "") + std::to_string(i) + ".so";
}

/// A directory of 3 to 14 files over 4 groups and a small pool of features, so that clashes,
/// cycles and missing providers are common.
Case generate(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto below = [&random](std::uint64_t n) {
        return static_cast<std::size_t>(random() % n);
    };
    const auto chance = [&random](double p) {
        return std::uniform_real_distribution<double>(0, 1)(random) < p;
    };
    Case generated;
    generated.groups = {"g0", "g1", "g2", "g3"};
    const std::size_t count = 3 + below(12);
    const std::size_t features = 3 + count / 3;
    const auto someFeatures = [&](std::size_t most) {
        std::string list;
        for (std::size_t n = below(most + 1); n > 0; --n)
            list += (list.empty() ? "f" : " f") + std::to_string(below(features));
        return list;
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        File file;
        const std::size_t draw = below(100);
        file.kind = draw < 56   ? Kind::Noted
                    : draw < 63 ? Kind::NoNote
                    : draw < 70 ? Kind::Undefined
                    : draw < 75 ? Kind::NeedsGone
                    : draw < 86 ? Kind::Computed
                    : draw < 90 ? Kind::Tls
                    : draw < 93 ? Kind::NotElf
                    : draw < 96 ? Kind::Truncated
                    : draw < 98 ? Kind::DanglingLink
                                : Kind::Directory;
        GroupedPlugin& plugin = file.plugin;
        // Namesakes among the noted plugins only: which of two namesakes registers first, when
        // one registers at run time, only running the files tells (docs/lazy-loading.md).
        const bool runTime = file.kind == Kind::NoNote;
        plugin.name = !runTime && !names.empty() && chance(0.08) ? names[below(names.size())]
                                                                 : "p" + std::to_string(i);
        if (!runTime)
            names.push_back(plugin.name);
        plugin.group = generated.groups[below(generated.groups.size())];
        plugin.provides = chance(0.7) ? someFeatures(2) : "";
        plugin.requires_ = chance(0.5) ? someFeatures(2) : "";
        if (file.kind == Kind::Computed) {
            file.computed.name = "c" + std::to_string(i);
            file.computed.group = generated.groups[below(generated.groups.size())];
            file.computed.provides = chance(0.5) ? "f" + std::to_string(below(features)) : "";
        }
        generated.files.push_back(file);
    }
    // A list of some of the files, now and then a name that is not there.
    if (chance(0.25)) {
        for (std::size_t i = 0; i < count; ++i)
            if (chance(0.7))
                generated.list += (generated.list.empty() ? "" : " ") + fileName(i);
        if (chance(0.1))
            generated.list += " libmissing.so";
    }
    return generated;
}

std::string describe(const Case& generated) {
    std::ostringstream out;
    for (std::size_t i = 0; i < generated.files.size(); ++i) {
        const File& file = generated.files[i];
        out << "  " << fileName(i) << ": " << kindName(file.kind);
        if (file.kind != Kind::NotElf && file.kind != Kind::DanglingLink &&
            file.kind != Kind::Directory)
            out << ": " << file.plugin.name << " (group \"" << file.plugin.group
                << "\", provides \"" << file.plugin.provides << "\", requires \""
                << file.plugin.requires_ << "\")";
        if (file.kind == Kind::Computed)
            out << "; computed " << file.computed.name << " (group \"" << file.computed.group
                << "\", provides \"" << file.computed.provides << "\")";
        out << "\n";
    }
    if (!generated.list.empty())
        out << "  loaded as the list \"" << generated.list << "\"\n";
    return out.str();
}

/// Replaces the NUL-terminated placeholder that begins with `placeholder` in `image` by `text`,
/// NUL-padded to the placeholder's length.
void patch(std::string& image, const std::string& placeholder, const std::string& text) {
    const auto at = image.find(placeholder);
    ASSERT_NE(at, std::string::npos) << placeholder;
    const std::size_t length = image.find('\0', at) - at;
    ASSERT_LT(text.size(), length) << text;
    image.replace(at, length, text + std::string(length - text.size(), '\0'));
}

void writeCase(const Case& generated, const std::string& dir, const std::string& staging) {
    for (std::size_t i = 0; i < generated.files.size(); ++i) {
        const File& file = generated.files[i];
        const std::string path = dir + "/" + fileName(i);
        if (file.kind == Kind::NotElf) {
            std::ofstream(path) << "not a library\n";
            continue;
        }
        if (file.kind == Kind::DanglingLink) {
            ASSERT_EQ(::symlink((dir + "/gone.so").c_str(), path.c_str()), 0);
            continue;
        }
        if (file.kind == Kind::Directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            continue;
        }
        const char* templates[] = {"libNotedTemplate.so",  "libNotedInRodata.so",
                                   "libNotedUndefined.so", "libNotedNeedsGone.so",
                                   "libNotedComputed.so",  "libNotedTls.so"};
        const std::size_t which =
            file.kind == Kind::Truncated ? 0 : static_cast<std::size_t>(file.kind);
        writeNotedPlugins(TestSupport::fixturePlugin(templates[which]), staging, {file.plugin});
        const std::string written = staging + "/lib" + file.plugin.name + ".so";
        std::string image = TestSupport::readFile(written);
        std::remove(written.c_str());
        // Past the notes, into the code's segment, whatever the build's debug sections.
        if (file.kind == Kind::Truncated)
            image.resize(4200);
        if (file.kind == Kind::Computed) {
            patch(image, "@COMPUTED-NAME@", file.computed.name);
            patch(image, "@COMPUTED-GROUP@", file.computed.group);
            patch(image, "@COMPUTED-PROVIDES@", file.computed.provides);
        }
        std::ofstream(path, std::ios::binary) << image;
    }
}

/// The plugins a load initialised, from its level-1 traces.
std::vector<std::string> initialised(const std::string& err) {
    static const std::regex trace(
        R"(PluginLoader/1 \S+ loadPlugins: loading plugin: (.*) pluginGroup: .*)");
    std::vector<std::string> names;
    std::smatch match;
    for (const std::string& line : TestSupport::lines(err))
        if (std::regex_match(line, match, trace))
            names.push_back(match[1]);
    return names;
}

std::string errorLine(const std::string& err) {
    for (const std::string& line : TestSupport::lines(err))
        if (line.rfind("plugin-host: ", 0) == 0)
            return line;
    return std::string();
}

/// What a load ended with, as one text to compare.
std::string outcome(const TestSupport::ToolRun& run) {
    std::string text =
        "status " + std::to_string(run.status) + "; " + errorLine(run.err) + "; inits:";
    for (const std::string& name : initialised(run.err))
        text += " " + name;
    return text;
}

/// Runs case `number` of `seed`; false, with the disagreement and its replay told, when a lazy
/// load does not end as the full load.
bool runCase(std::uint64_t seed, std::uint64_t number) {
    const Case generated = generate(seed * 1000003u + number);
    TestSupport::TempDir root("lazy-generated");
    const std::string dir = root.mkdir("p");
    const std::string staging = root.mkdir("staging");
    writeCase(generated, dir, staging);
    std::vector<std::string> common{"--key", "lazy", "--search-path", root.path(), "--trace", "1"};
    if (!generated.list.empty())
        common.insert(common.end(), {"--files", generated.list});
    std::vector<std::string> groups = generated.groups;
    groups.push_back("nosuchgroup");
    bool agreed = true;
    std::ostringstream told;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--group", groups[g], "p"});
        const std::string full = outcome(TestSupport::runProgram(PLUGIN_HOST_PATH, args));
        args.insert(args.end() - 1, "--lazy");
        // The first group's loads fill the metadata cache, the later ones read it; the first
        // group is also loaded without it.
        std::vector<std::vector<std::string>> environments{
            {"PLUGIN_LOADER_METADATA_CACHE=" + root / "cache"}};
        if (g == 0)
            environments.push_back({"PLUGIN_LOADER_METADATA_CACHE="});
        for (const std::vector<std::string>& environment : environments) {
            const std::string lazy =
                outcome(TestSupport::runProgram(PLUGIN_HOST_PATH, args, environment));
            if (lazy != full) {
                agreed = false;
                told << "group " << groups[g] << " (" << environment[0] << "):\n  full: " << full
                     << "\n  lazy: " << lazy << "\n";
            }
        }
    }
    // For a replay: keeps a copy of the case's directory.
    if (const char* keep = std::getenv("LAZY_GENERATOR_KEEP")) {
        EXPECT_EQ(std::system(("cp -r '" + root.path() + "' '" + keep + "'").c_str()), 0);
    }
    if (!agreed)
        ADD_FAILURE() << "case " << number << " of seed " << seed << ": the lazy load differs\n"
                      << told.str() << "files:\n"
                      << describe(generated) << "replay: LAZY_GENERATOR_SEED=" << seed
                      << " LAZY_GENERATOR_CASE=" << number << " "
                      << ::testing::internal::GetArgvs()[0]
                      << " --gtest_filter='Generated/LazyAgainstFullLoad.*/0'";
    return agreed;
}

} // namespace

class LazyAgainstFullLoad : public ::testing::TestWithParam<unsigned> {};

TEST_P(LazyAgainstFullLoad, EveryGeneratedDirectoryLoadsAlike) {
    const unsigned shard = GetParam();
    const std::uint64_t seed = numberFromEnvironment("LAZY_GENERATOR_SEED", DefaultSeed);
    if (std::getenv("LAZY_GENERATOR_CASE")) {
        if (shard == 0)
            runCase(seed, numberFromEnvironment("LAZY_GENERATOR_CASE", 0));
        return;
    }
    const std::uint64_t cases = numberFromEnvironment("LAZY_GENERATOR_CASES", DefaultCases);
    for (std::uint64_t k = 0; k < cases; ++k)
        runCase(seed, shard * cases + k);
}

INSTANTIATE_TEST_SUITE_P(Generated, LazyAgainstFullLoad, ::testing::Range(0u, Shards));
