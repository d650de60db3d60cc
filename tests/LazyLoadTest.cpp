// Lazy loading: a load of one group opens only the files its plugins need, initialises what a
// full load initialises in the same order, and fails as a full load fails.
#include "LazyPluginSet.h"
#include "loader/LazyVerdict.h"
#include "loader/MetadataCache.h"
#include "support/LoaderFixture.h"
#include "support/Regex.h"
#include "support/ToolRun.h"
#include "system/LinkerView.h"

#include <Orto/PluginLoader/LoadReport.h>

#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

/// Turns lazy loading on for the key "test" while alive.
struct LazyKey {
    // The switch is kept per key outside this object, and the destructor sets it to false instead
    // of restoring an earlier value. Of two overlapping instances, the first to end turns lazy
    // loading off for both. Declare it before the load it is meant for.
    LazyKey() { Plugin::setLazyLoading("test", true); }
    ~LazyKey() { Plugin::setLazyLoading("test", false); }
};

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined for another reason.
bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

using TestSupport::lines;

} // namespace

/// Loads in process with the metadata cache in the temporary root.
class LazyLoad : public LoaderFixture {
protected:
    // Initialised from the base class's root_, which is constructed before this member and
    // destroyed after it. With the variable pointing into the test's own directory, one test's
    // cache is not read by another.
    TestSupport::EnvGuard cache_{"PLUGIN_LOADER_METADATA_CACHE", root_ / "cache/metadata"};
};

// Gamma is the one plugin initialised, while alpha and beta must still be registered because
// gamma's requirements lead to them. Registered and initialised are therefore checked separately.
TEST_F(LazyLoad, ALoadOfOneGroupNeverOpensAFileItDoesNotNeed) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so", "libWitness.so"});
    // The variable must be set before the load. The file it names is the evidence that
    // libWitness.so was opened, and the test expects it to be missing afterwards.
    TestSupport::EnvGuard witness("PLUGIN_WITNESS_FILE", root_ / "witness");
    LazyKey lazy;
    Plugin::LoadRecorder report;
    {
        // The inner scope ends the installation before the report is read, so the report covers
        // this one load.
        Plugin::LoadRecorder::Installed installed(report);
        load("p", "", "extra");
    }
    EXPECT_THAT(inits(), ElementsAre("init:gamma"));
    EXPECT_FALSE(exists(root_ / "witness"));
    // pluginInfos_ also holds plugins that were registered as providers and not initialised, which
    // is why it has three names where inits() has one.
    std::set<std::string> registered;
    for (const auto& info : loader().pluginInfos_)
        registered.insert(info.first);
    EXPECT_EQ(registered, (std::set<std::string>{"alpha", "beta", "gamma"}));

    std::map<std::string, std::string> deferred;
    // Keeps the base name: "/tmp/p/libLone.so" is cut after its last slash to "libLone.so". A path
    // without a slash stays whole, since npos + 1 wraps to 0.
    for (const Plugin::LoadReport::File& file : report.report().files)
        if (file.outcome == Plugin::FileDecision::Outcome::Deferred)
            deferred[file.path.substr(file.path.rfind('/') + 1)] = file.reason;
    const std::string reason = "no plugin of group extra or provider of what it needs";
    EXPECT_EQ(deferred, (std::map<std::string, std::string>{{"libLone.so", reason},
                                                            {"libWitness.so", reason}}));
    // Both writers get the same report, so the reason found in the File entries must reach the
    // JSON and the text form unchanged.
    std::ostringstream json, text;
    Plugin::writeReportJson(json, report.report());
    Plugin::writeReportText(text, report.report());
    EXPECT_THAT(json.str(), HasSubstr("\"outcome\": \"deferred\", \"reason\": \"" + reason + "\""));
    EXPECT_THAT(text.str(), HasSubstr("deferred libWitness.so: " + reason));
}

TEST_F(LazyLoad, ASecondLoadOfAnotherGroupInitialisesItInTheFullLoadsOrder) {
    // In list order a full load registers alpha, coreuser, earlyextra, zeta and sorts them
    // alpha, earlyextra, zeta, coreuser. The first load opens zeta only as coreuser's provider.
    makePluginDir("p", {"libAlpha.so", "libCoreUser.so", "libEarlyExtra.so", "libZetaProvider.so"});
    const std::string files = "libAlpha.so libCoreUser.so libEarlyExtra.so libZetaProvider.so";
    LazyKey lazy;
    // The list fixes the scan order. In directory mode the order would not be stated by the test,
    // and the expected sequences below depend on it.
    load("p", files, "core");
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:coreuser"));
    // Earlyextra must still be unregistered here. Otherwise the second load would not show that a
    // file opened late takes its place ahead of zeta, which the first load already registered.
    EXPECT_EQ(loader().pluginInfos_.count("earlyextra"), 0u);
    // Without this the inits of the first load would still stand in front of those expected from
    // the second.
    inits().clear();
    load("p", files, "extra");
    // Registration order over the two loads is zeta, then earlyextra. The expected order is the
    // reverse, so sorting has to go by a file's place in the scan and not by when it was opened.
    EXPECT_THAT(inits(), ElementsAre("init:earlyextra", "init:zeta"));
}

// The notes of libLiar.so name one plugin, but opening it registers two. Once a note has proved
// incomplete, the loader cannot rely on the notes of the files it left out, so it opens them all.
TEST_F(LazyLoad, ARegistrationItsNoteDoesNotAnnounceOpensEveryRemainingFile) {
    const std::string dir =
        makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLiar.so"});
    LazyKey lazy;
    load("p", "libAlpha.so libBeta.so libGamma.so libLiar.so", "core");
    // Gamma is not needed for group "core", so its registration shows that the remaining files
    // were opened. It is absent from the inits below because opening a file does not widen the
    // group being initialised.
    EXPECT_EQ(loader().pluginInfos_.count("gamma"), 1u);
    EXPECT_THAT(inits(),
                ElementsAre("init:alpha", "init:beta", "init:liar-unannounced", "init:liar"));
    // Contains leaves room for the other level-1 traces of loadPlugins. The message has to quote
    // both the registration and the declaration, so that a reader can tell which file is at odds
    // with its note.
    EXPECT_THAT(recorder_.messages(1, "loadPlugins"),
                testing::Contains("Lazy load: " + dir +
                                  "/libLiar.so registered plugin liar-unannounced (group \"core\", "
                                  "provides \"\", requires \"\") where its notes declare liar "
                                  "(group \"core\", provides \"lf\", requires \"\"); opening "
                                  "every remaining file in scan order"));
}

TEST_F(LazyLoad, ADeferredProviderThatWouldNotOpenFailsWithTheFullLoadsEventAndEntry) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libZProv.so", "libZNeeds.so"});
    LazyKey lazy;
    Plugin::LoadRecorder report;
    {
        Plugin::LoadRecorder::Installed installed(report);
        try {
            load("p", "", "core");
            // ADD_FAILURE records a failure when load returns normally; without it a load that
            // wrongly succeeds would slip past the catch block unnoticed.
            ADD_FAILURE() << "the load did not fail";
        } catch (const Plugin::Exception& e) {
            EXPECT_STREQ(e.what(), "zneeds requires \"z \" - not provided by any known plugin");
        }
    }
    EXPECT_THAT(inits(), IsEmpty());
    std::map<std::string, Plugin::FileDecision::Outcome> outcomes;
    using Outcome = Plugin::FileDecision::Outcome;
    // Skipped files are left out so that the map compares just the three libraries. An enumerator
    // per file tells a failed open apart from one that was never tried.
    for (const Plugin::LoadReport::File& file : report.report().files)
        if (file.outcome != Outcome::Skipped)
            outcomes[file.path.substr(file.path.rfind('/') + 1)] = file.outcome;
    EXPECT_EQ(outcomes, (std::map<std::string, Outcome>{{"libAlpha.so", Outcome::Opened},
                                                        {"libZProv.so", Outcome::Failed},
                                                        {"libZNeeds.so", Outcome::Deferred}}));
    // The arguments of an event are joined with "|". The match stops after the path, because the
    // rest of the text comes from the dynamic linker and may differ between systems.
    EXPECT_THAT(
        recorder_.eventArgs(),
        testing::Contains(HasSubstr("libZProv.so| Cannot open library: " + dir + "/libZProv.so")));
}

// Four registrations with a single init show that the group restricts what is initialised, while
// without lazy loading for this key every file is still opened.
TEST_F(LazyLoad, OffByDefaultAndForTheKeysNotTurnedOn) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"});
    Plugin::setLazyLoading("another", true);
    load("p", "", "extra");
    Plugin::setLazyLoading("another", false);
    EXPECT_EQ(loader().pluginInfos_.size(), 4u);
    EXPECT_THAT(inits(), ElementsAre("init:gamma"));
}

namespace {

// Builds the key under which the cache files an entry, from the file's present status. Call it
// after the last write to the file: a copy made later changes the times, and possibly the size, so
// the old key no longer matches. The check is an EXPECT because a fatal ASSERT cannot be used in a
// function that returns a value.
Plugin::Impl::GuardKey keyOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    Plugin::Impl::GuardKey key;
    key.device = status.st_dev;
    key.inode = status.st_ino;
    key.size = status.st_size;
    key.mtimeSeconds = status.st_mtim.tv_sec;
    key.mtimeNanoseconds = status.st_mtim.tv_nsec;
    key.ctimeSeconds = status.st_ctim.tv_sec;
    key.ctimeNanoseconds = status.st_ctim.tv_nsec;
    return key;
}

} // namespace

/// Each file of `dir` whose notes `cache` (a metadata cache file) holds.
std::set<std::string> cached(const std::string& cache, const std::string& dir,
                             std::initializer_list<const char*> files) {
    // Reads the saved file with a new object, so the result shows what reached the disk and not
    // what a load held in memory.
    Plugin::Impl::MetadataCache read;
    std::string refused;
    EXPECT_TRUE(read.load(cache, refused)) << refused;
    std::set<std::string> held;
    // The key is computed from the file as it is now, so an entry stored for an earlier state of
    // it is not counted as held.
    for (const char* file : files)
        if (read.find(keyOf(dir + "/" + file)))
            held.insert(file);
    return held;
}

TEST_F(LazyLoad, ASoundMetadataCacheIsReadInsteadOfTheFiles) {
    // A forged entry says that libLone.so declares a plugin of the group: trusted, it has the
    // file opened, and the registration that differs from it opens everything.
    const std::string dir = makePluginDir(
        "p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so", "libWitness.so"});
    Plugin::Impl::LazyFile forged;
    forged.hasMetadata = true;
    forged.plugins.push_back({"test", "lone", "extra", "", ""});
    Plugin::Impl::MetadataCache cache;
    // The entry is stored under the real file's current key, so nothing marks it as stale and the
    // load takes it at its word.
    cache.put(keyOf(dir + "/libLone.so"), forged);
    std::string error;
    ASSERT_TRUE(cache.save(root_ / "cache/metadata", error)) << error;
    LazyKey lazy;
    load("p", "", "extra");
    // The real notes of libLone.so would leave it deferred for this group, so lone being
    // registered proves that the forged entry was used.
    EXPECT_EQ(loader().pluginInfos_.count("lone"), 1u);
    // No entry was forged for libWitness.so. It is opened because lone registers differently from
    // what the forged entry declares, which makes the load open every remaining file.
    EXPECT_EQ(loader().pluginInfos_.count("witness"), 1u);
    // The load must add the four files it had to read itself to the entry it found, giving five.
    EXPECT_THAT(cached(root_ / "cache/metadata", dir,
                       {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so", "libWitness.so"})
                    .size(),
                5u);
}

TEST_F(LazyLoad, PastTheirBoundOnlyTheVerdictsALoadUsedOrLearntAreKept) {
    const std::string file = root_ / "cache/metadata";
    // Ten over the bound, so the second save has something to drop.
    const std::size_t many = Plugin::Impl::MetadataCache::MaxVerdicts + 10;
    std::string error, refused;
    {
        Plugin::Impl::MetadataCache cache;
        // Every verdict is learnt by this object, so the save keeps them even past the bound. Odd
        // keys are stored as failing, which makes key 5 a failing one.
        for (std::uint64_t key = 0; key < many; ++key)
            cache.rememberVerdict(key, key % 2 == 1);
        ASSERT_TRUE(cache.save(file, error)) << error;
    }
    {
        Plugin::Impl::MetadataCache cache;
        ASSERT_TRUE(cache.load(file, refused)) << refused;
        bool fails = false;
        // This lookup is more than a check: it marks key 5 as used, and that is what carries it
        // through the next save.
        EXPECT_TRUE(cache.verdict(5, fails));
        EXPECT_TRUE(fails);
        // The first loop stopped at many - 1, so this key is new and counts as learnt. Its verdict
        // is the opposite of key 5's, so a mix-up of the two would show.
        cache.rememberVerdict(many, false);
        ASSERT_TRUE(cache.save(file, error)) << error;
    }
    Plugin::Impl::MetadataCache cache;
    ASSERT_TRUE(cache.load(file, refused)) << refused;
    // Counts over a third object that is never saved, so these lookups cannot influence what is
    // kept. The loop runs up to and including many to reach the added key; the expected two are
    // key 5 and that one.
    std::size_t kept = 0;
    bool fails = false;
    for (std::uint64_t key = 0; key <= many; ++key)
        kept += cache.verdict(key, fails) ? 1 : 0;
    EXPECT_EQ(kept, 2u);
    // verdict() returns whether the key is known and puts the stored answer in fails, so both have
    // to be tested. The && makes sure fails is read after the call has set it.
    EXPECT_TRUE(cache.verdict(5, fails) && fails);
    EXPECT_TRUE(cache.verdict(many, fails) && !fails);
}

TEST_F(LazyLoad, ADamagedMetadataCacheIsIgnoredAndRebuilt) {
    const std::string dir =
        makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"});
    root_.mkdir("cache");
    // The directory is made first so that the damaged file is in place before the load looks for
    // its cache.
    root_.write("cache/metadata", "pluginloader-metadata-cache 1 damaged\n\x01\x02");
    LazyKey lazy;
    load("p", "", "extra");
    // Lone staying unregistered shows that the load went on lazily from the files' own notes and
    // did not fall back to opening everything.
    EXPECT_EQ(loader().pluginInfos_.count("lone"), 0u);
    EXPECT_THAT(inits(), ElementsAre("init:gamma"));
    EXPECT_EQ(cached(root_ / "cache/metadata", dir,
                     {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"}),
              (std::set<std::string>{"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"}));
}

namespace {

/// Whether each of `paths` would fail to open after those before it, with the metadata cache
/// of the fixture; `modelled` tells how many files the model had to open for it.
std::vector<bool> openVerdicts(const std::vector<std::string>& paths,
                               const std::vector<std::string>& loaded, std::size_t& modelled) {
    // The reader, the files and the check are new on each call, so a verdict can pass from one
    // call to the next only through the cache on disk.
    Plugin::Impl::MetadataReader reader;
    std::vector<Plugin::Impl::LazyFile> files;
    for (const std::string& path : paths)
        files.push_back(reader.read(path));
    Plugin::Impl::DeferredOpenCheck check(files, loaded, reader);
    std::vector<bool> fails;
    // Asks from the last file to the first: three paths give i = 2, 1, 0, and an empty list gives
    // no turn. Inserting at the front puts the answers back in the order of paths. A later file's
    // verdict is thus asked before those of the files ahead of it.
    for (std::size_t i = paths.size(); i-- > 0;)
        fails.insert(fails.begin(), check.wouldFail(i));
    // Taken after the loop, since the count grows as the verdicts are worked out.
    modelled = check.modelled();
    return fails;
}

} // namespace

TEST_F(LazyLoad, AnOpenVerdictIsKeptInTheCacheAndNeverUsedStale) {
    const std::string dir =
        makePluginDir("p", {"libAlpha.so", "libZProv.so", "libZNeeds.so", "libLone.so"});
    const std::vector<std::string> paths{dir + "/libAlpha.so", dir + "/libZProv.so",
                                         dir + "/libZNeeds.so"};
    // Taken once and passed to the calls below, so that a change in the modelled count comes from
    // the input a step alters and not from a library loaded in between.
    const std::vector<std::string> loaded = Plugin::Impl::System::loadedObjects();
    std::size_t modelled = 0;
    EXPECT_EQ(openVerdicts(paths, loaded, modelled), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(modelled, 3u);
    EXPECT_EQ(openVerdicts(paths, loaded, modelled), (std::vector<bool>{false, true, false}));
    // Zero is the real check here: equal verdicts alone would not tell a cached answer from one
    // worked out again.
    EXPECT_EQ(modelled, 0u);

    // Another host's objects, another file before it, the file itself changed: modelled anew.
    std::vector<std::string> more = loaded;
    // The verdicts stay the same with this extra object, yet all three are modelled again, so a
    // cached verdict has to be tied to the full list of loaded objects.
    more.push_back(TestSupport::fixturePlugin("libLone.so"));
    EXPECT_EQ(openVerdicts(paths, more, modelled), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(modelled, 3u);
    EXPECT_EQ(openVerdicts({dir + "/libLone.so", paths[1], paths[2]}, loaded, modelled),
              (std::vector<bool>{false, true, false}));
    EXPECT_EQ(modelled, 3u);
    // Overwrites the provider that could not be opened with one that can. A stale verdict would
    // still say true for paths[1]; the expected false shows that the change was noticed.
    TestSupport::copyFile(TestSupport::fixturePlugin("libZProvAlso.so"), paths[1]);
    EXPECT_EQ(openVerdicts(paths, loaded, modelled), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(modelled, 3u);
    EXPECT_EQ(openVerdicts(paths, loaded, modelled), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(modelled, 0u);
}

namespace {

/// One plugin set: fixture files (copied), the examples, or a generated set, loaded in
/// directory mode.
struct PluginSet {
    // Also becomes the name of the test instance, so it must be unique and made of letters, digits
    // and underscores, as GoogleTest requires.
    const char* name; ///< the case's name
    std::vector<const char*> fixtures;
    // Looked at first: a nonzero value makes the test ignore fixtures. With 0 and no fixtures, the
    // example plugins are copied instead.
    std::uint32_t generated; ///< plugins of a generated set; 0 for fixtures
    const char* list = "";   ///< the files to load in list mode, in order; empty: directory mode
    /// Whether plugin-inspect can tell the deferred files: not when a file without notes
    /// registers what needs others, which only running it tells.
    bool predictable = true;
};

// The order of the fixtures is just the order of copying. A set whose outcome depends on the load
// order gives a list as well, and the last two members keep their defaults where they are left
// out.
const PluginSet pluginSets[] = {
    {"Fixtures",
     {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so", "libWitness.so", "libTwinCore.so",
      "libTwinExtra.so", "libEarlyExtra.so", "libZetaProvider.so", "libCoreUser.so",
      "libSharedA.so", "libSharedB.so", "libSharedUser.so", "libChain0.so", "libChain1.so",
      "libChain2.so", "libSpawner.so", "libTwice.so", "libKeyedA.so"},
     0},
    {"AClashInsideAndOutsideTheGroup", {"libAlpha.so", "libClashIn.so", "libClashOut.so"}, 0},
    {"ARequirementMissingOutsideTheGroup", {"libAlpha.so", "libBeta.so", "libNeedy.so"}, 0},
    {"ACycleOutsideTheGroup", {"libAlpha.so", "libCycleP.so", "libCycleQ.so"}, 0},
    {"FilesWithoutMetadata", {"libAlpha.so", "libGamma.so", "libBeta.so", "libNoInitCaller.so"}, 0},
    {"ANoteAndAComputedRegistrationInOneFile", {"libAlpha.so", "libComputed.so"}, 0},
    {"ADeferredProviderThatCannotBeOpened", {"libAlpha.so", "libZProv.so", "libZNeeds.so"}, 0},
    {"OneOfTwoProvidersCannotBeOpened",
     {"libAlpha.so", "libZProv.so", "libZProvAlso.so", "libZNeeds.so"},
     0},
    {"ANamesakeMetEarlierThanTheNeedForIt",
     {"libAlpha.so", "libLateA.so", "libLateB.so", "libLateC.so"},
     0,
     "libLateA.so libLateB.so libLateC.so libAlpha.so",
     false},
    {"AListEndsAtAFailingFileBeforeOneThatWouldEndTheProcess",
     {"libAlpha.so", "libAUndefined.so", "libGuardCrash.so"},
     0,
     "libAlpha.so libAUndefined.so libGuardCrash.so",
     false},
    {"TheExamples", {}, 0},
    {"AThousandGeneratedPluginsInGroups", {}, 1000},
};

/// The full load's inits for `group`: its sorted order, "NAME (GROUP)" lines, filtered.
std::vector<std::string> initsOf(const std::vector<std::string>& order, const std::string& group) {
    // The first group is greedy, so a name that itself contains " (" is split at the last one: "a
    // (b) (core)" gives the name "a (b)" and the group "core". Lines of another form are passed
    // over, and an empty group takes every name.
    static const std::regex line(R"((.*) \((.*)\))");
    std::vector<std::string> names;
    std::smatch match;
    for (const std::string& entry : order)
        if (std::regex_match(entry, match, line) && (group.empty() || match[2] == group))
            names.push_back(match[1]);
    return names;
}

/// The plugins the load initialised, from its level-1 traces.
std::vector<std::string> initialised(const std::string& err) {
    // regex_match needs the whole line to fit, so other traces are ignored. The names come out in
    // the order of the traces, which is the order of initialisation the test compares.
    static const std::regex trace(
        R"(PluginLoader/1 \S+ loadPlugins: loading plugin: (.*) pluginGroup: .*)");
    std::vector<std::string> names;
    std::smatch match;
    for (const std::string& entry : lines(err))
        if (std::regex_match(entry, match, trace))
            names.push_back(match[1]);
    return names;
}

/// The files a JSON load report lists as deferred.
std::set<std::string> deferredFiles(const std::string& json) {
    // The delimiter "re" is needed because the pattern contains a parenthesis followed by a quote,
    // which would end a plain raw string. The pattern relies on "outcome" following "path"
    // directly, with the report's exact spacing.
    static const std::regex deferred(R"re(\{"path": "([^"]*)", "outcome": "deferred")re");
    std::set<std::string> files;
    for (auto match = std::sregex_iterator(json.begin(), json.end(), deferred);
         match != std::sregex_iterator(); ++match)
        files.insert((*match)[1]);
    return files;
}

/// The lines of --explain.
std::vector<std::string> explanation(const std::string& err) {
    // The lines keep their order, so comparing two results also compares the sequence of the
    // explanation.
    std::vector<std::string> explained;
    for (const std::string& entry : lines(err))
        if (entry.rfind("explain: ", 0) == 0)
            explained.push_back(entry);
    return explained;
}

// Returns the first such line, or an empty string when there is none, so two loads that both
// succeed compare equal.
std::string errorLine(const std::string& err) {
    for (const std::string& entry : lines(err))
        if (entry.rfind("plugin-host: ", 0) == 0)
            return entry;
    return std::string();
}

} // namespace

class LazyLoadAgainstFullLoad : public ::testing::TestWithParam<PluginSet> {};

// The full load runs once, without a group, and serves as the reference for every group. A lazy
// load must match its status, error and explanation, and its inits must be the full order filtered
// to the group.
TEST_P(LazyLoadAgainstFullLoad, EveryGroupInitialisesOrFailsAsAFullLoad) {
    const PluginSet& set = GetParam();
    TestSupport::TempDir root("lazy-vs-full");
    {
        const std::string searchRoot = root.path();
        const std::string dir = searchRoot + "/p";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        // The empty group stands for a load without a restriction, and "nosuchgroup" for one that
        // matches no plugin. The set also drops the duplicates added below.
        std::set<std::string> groups{"", "nosuchgroup"};
        std::string key = "test";
        if (set.generated) {
            // The key has to be the one the copied plugins register under, so it differs between
            // generated, example and fixture plugins.
            key = "lazy";
            const auto plugins = generateGroupedPlugins(set.generated, 100, 0.9);
            writeNotedPlugins(TestSupport::fixturePlugin("libNotedTemplate.so"), dir, plugins);
            for (const GroupedPlugin& plugin : plugins)
                groups.insert(plugin.group);
        } else if (set.fixtures.empty()) {
            key = "demo";
            for (const char* example : {"Config", "Log", "Net", "Http", "Metrics", "Dashboard"})
                TestSupport::copyFile(std::string(EXAMPLE_PLUGIN_DIR) + "/lib" + example + ".so",
                                      dir + "/lib" + example + ".so");
        } else {
            for (const char* fixture : set.fixtures)
                TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir + "/" + fixture);
        }
        std::vector<std::string> common{"--key", key, "--search-path", searchRoot};
        if (*set.list)
            common.insert(common.end(), {"--files", set.list});
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--order", "--explain", "p"});
        const TestSupport::ToolRun full = TestSupport::runProgram(PLUGIN_HOST_PATH, args);
        // Takes the group from each order line: "gamma (extra)" has 13 characters and its last "
        // (" at 5, so substr(7, 5) yields "extra". The last " (" is used because a name may
        // contain one too.
        for (const std::string& line : lines(full.out))
            if (line.find(" (") != std::string::npos)
                groups.insert(
                    line.substr(line.rfind(" (") + 2, line.size() - line.rfind(" (") - 3));
        for (const std::string& group : groups) {
            SCOPED_TRACE("group \"" + group + "\"");
            // Starts again from common, so that options of the previous group or of the
            // plugin-inspect run do not pile up.
            args = common;
            args.insert(args.end(), {"--lazy", "--explain", "--json", searchRoot + "/lazy.json",
                                     "--trace", "1", "--group", group, "p"});
            // The first lazy load of a set fills the cache, the others read it; the fixtures'
            // groups are also loaded without one.
            std::vector<std::string> caches{searchRoot + "/cache"};
            // An empty value for the variable stands for a load without a cache. It is left out
            // for generated sets and for the empty group, which keeps down the number of runs.
            if (!group.empty() && !set.generated)
                caches.push_back("");
            for (const std::string& cache : caches) {
                SCOPED_TRACE("metadata cache \"" + cache + "\"");
                const TestSupport::ToolRun lazy = TestSupport::runProgram(
                    PLUGIN_HOST_PATH, args, {"PLUGIN_LOADER_METADATA_CACHE=" + cache});
                EXPECT_EQ(lazy.status, full.status);
                EXPECT_EQ(errorLine(lazy.err), errorLine(full.err));
                EXPECT_EQ(explanation(lazy.err), explanation(full.err));
                // A failed load must not have initialised anything, so the lazy load may not start
                // on its group before it knows that the whole load would succeed.
                if (full.status == 0)
                    EXPECT_EQ(initialised(lazy.err), initsOf(lines(full.out), group));
                else
                    EXPECT_THAT(initialised(lazy.err), IsEmpty());
            }

            // plugin-inspect predicts which files the lazy load defers.
            args = common;
            args.insert(args.end(), {"--lazy", "--json", "-", "--group", group, "p"});
            const TestSupport::ToolRun predicted =
                TestSupport::runProgram(PLUGIN_INSPECT_PATH, args);
            // Each plugin-host run writes to the same path, so this is the report of the last run
            // for the group: the one without a cache where there was one.
            const std::set<std::string> deferred =
                deferredFiles(TestSupport::readFile(searchRoot + "/lazy.json"));
            // For the other sets plugin-inspect still runs, but its answer is not compared.
            if (set.predictable) {
                EXPECT_EQ(deferredFiles(predicted.out), deferred);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, LazyLoadAgainstFullLoad, ::testing::ValuesIn(pluginSets),
                         [](const ::testing::TestParamInfo<PluginSet>& info) {
                             // Without this function the instances would be numbered, and a
                             // failure would not say which set it belongs to.
                             return std::string(info.param.name);
                         });

// A feature named twice in one plugin's list is provided once, as the sort reads it: a deferred
// file whose plugin so names the only provider of a feature nobody requires is no clash, and
// stays deferred though it would not open, as plugin-inspect predicts.
TEST(LazyLoadDeferral, AFeatureNamedTwiceInOnePluginIsNoClash) {
    TestSupport::TempDir root("lazy-twice");
    const std::string dir = root.mkdir("p");
    writeNotedPlugins(TestSupport::fixturePlugin("libNotedTemplate.so"), dir,
                      {{"a", "core", "x", ""}});
    // Made from the template with the undefined symbol, so opening this file fails. If "z z" were
    // taken for two providers of z, the file would be opened to settle the clash and the deferral
    // expected below would be lost.
    writeNotedPlugins(TestSupport::fixturePlugin("libNotedUndefined.so"), dir,
                      {{"twice", "services", "z z", ""}});
    const std::vector<std::string> common{"--key",  "lazy",    "--search-path", root.path(),
                                          "--lazy", "--group", "core"};
    std::vector<std::string> host = common;
    host.insert(host.end(), {"--json", root / "lazy.json", "p"});
    const TestSupport::ToolRun lazy = TestSupport::runProgram(
        PLUGIN_HOST_PATH, host, {"PLUGIN_LOADER_METADATA_CACHE=" + (root / "cache")});
    EXPECT_EQ(lazy.status, 0) << lazy.err;
    std::vector<std::string> inspect = common;
    inspect.insert(inspect.end(), {"--json", "-", "p"});
    const TestSupport::ToolRun predicted = TestSupport::runProgram(PLUGIN_INSPECT_PATH, inspect);
    // The file is named after its plugin: writeNotedPlugins puts "twice" into libtwice.so.
    const std::set<std::string> expected{dir + "/libtwice.so"};
    // The host's report and the prediction are each compared with the expected set, so the two
    // tools cannot agree on a wrong answer.
    EXPECT_EQ(deferredFiles(TestSupport::readFile(root / "lazy.json")), expected);
    EXPECT_EQ(deferredFiles(predicted.out), expected);
}

// Uses the group for which libLone.so is deferred in an unguarded lazy load, so the effect of
// --guard shows in that file's outcome.
TEST(LazyLoadGuarded, UnderGuardedLoadingEveryFileIsScreenedAndOpened) {
    TestSupport::TempDir root("lazy-guarded");
    const std::string dir = root.mkdir("p");
    for (const char* fixture : {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"})
        TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir + "/" + fixture);
    // Both caches lie in the temporary directory, so the run starts without earlier verdicts or
    // notes and leaves none behind.
    const TestSupport::ToolRun run =
        TestSupport::runProgram(PLUGIN_HOST_PATH,
                                {"--key", "test", "--search-path", root.path(), "--group", "extra",
                                 "--lazy", "--guard", "--json", root / "report.json", "p"},
                                {"PLUGIN_LOADER_GUARD_CACHE=" + root / "guard.cache",
                                 "PLUGIN_LOADER_METADATA_CACHE=" + root / "metadata.cache"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string json = TestSupport::readFile(root / "report.json");
    EXPECT_THAT(deferredFiles(json), IsEmpty());
    // An empty set of deferred files would also result from a report that lists nothing, so this
    // checks that the file the group does not need was really opened.
    EXPECT_THAT(json, HasSubstr("libLone.so\", \"outcome\": \"opened\""));
}
