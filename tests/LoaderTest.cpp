// The front door, the per-key registry, registration and the load driver, through real
// plugin libraries.
#include "support/LoaderFixture.h"

#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Joins the names in the order the graph stores its nodes, with a space after each one, so
// expected strings end in a space, as in "alpha spawner spawner-late ".
std::string names(PluginGraph& graph) {
    std::string out;
    for (const PluginGraphNode& node : graph.nodes_)
        out += node.name_ + " ";
    return out;
}

// Stands in for a plugin where a test registers directly instead of opening a library. Tests
// compare the stored pointer with the object's address to tell which registration was kept.
class Counter : public Plugin::LoaderInitCaller {
public:
    void callInit() override { ++calls; }
    int calls = 0;
};

} // namespace

using LoaderRegistry = LoaderFixture;

TEST_F(LoaderRegistry, OneLoaderPerKeyTheEmptyKeyIncluded) {
    auto* a = Plugin::Impl::SorterLoader::instance("a");
    EXPECT_EQ(a, Plugin::Impl::SorterLoader::instance("a"));
    EXPECT_NE(a, Plugin::Impl::SorterLoader::instance("b"));
    // An empty key is a key like the others: it gets one loader of its own and the same one on the
    // next call.
    auto* empty = Plugin::Impl::SorterLoader::instance("");
    EXPECT_EQ(empty, Plugin::Impl::SorterLoader::instance(""));
    EXPECT_NE(empty, a);
}

TEST_F(LoaderRegistry, SameNameUnderTwoKeysRegistersTwice) {
    Counter one, two;
    // The arguments after the key are plugin name, group, provided features, required features and
    // the init caller.
    Plugin::Impl::LoaderImpl::registerPlugin("k1", "p", "g", "x", "", &one);
    Plugin::Impl::LoaderImpl::registerPlugin("k2", "p", "g", "x", "", &two);
    // Duplicates are looked for within one key's loader, so "p" under k2 does not clash with "p"
    // under k1 and no event is raised.
    EXPECT_THAT(recorder_.events, IsEmpty());
    EXPECT_EQ(Plugin::Impl::SorterLoader::instance("k1")->pluginInfos_.at("p").initCaller, &one);
    EXPECT_EQ(Plugin::Impl::SorterLoader::instance("k2")->pluginInfos_.at("p").initCaller, &two);
}

TEST_F(LoaderRegistry, AListThatDoesNotParseIsTracedAndRetriedForTheNextNewKey) {
    // The environment has to be in place before the first instance call, because creating the
    // loader for a new key is what reads the list.
    TestSupport::EnvGuard package("V9_CURRENT_PACKAGE", "pkg");
    TestSupport::EnvGuard list("TEST_PLUGIN_JSON_FPATH", root_ / "missing.json");
    TestSupport::EnvGuard mock("V9_MOCK", "1");
    Plugin::Impl::SorterLoader::instance("first");
    EXPECT_THAT(recorder_.messages(1, "SorterLoader"),
                ElementsAre("Failed to parse CppPlugin json file. Return code:  -1"));

    // The file now appears at the path that failed before. The parser is shared by all keys and
    // the failure left it unparsed, so the next new key tries again.
    root_.write("missing.json", R"({"Foo": ["libA.so"]})");
    Plugin::Impl::SorterLoader::instance("second");
    EXPECT_TRUE(Plugin::Impl::SorterLoader::jsonPluginFileParser_.parsed_);
    // The count is still one because the retry added no second failure trace.
    EXPECT_EQ(recorder_.messages(1, "SorterLoader").size(), 1u);

    // Drops the traces of the successful parse, so that a parse trace found below could only come
    // from the third key.
    recorder_.clear();
    Plugin::Impl::SorterLoader::instance("third");
    EXPECT_THAT(recorder_.messages(5, "parse"), IsEmpty()) << "a parsed list is not read again";
}

using PluginRegistration = LoaderFixture;

TEST_F(PluginRegistration, ASecondRegistrationOfANameIsAnEventAndTheFirstStands) {
    Counter first, second;
    Plugin::Impl::LoaderImpl::registerPlugin("test", "A", "g1", "x", "", &first);
    // Group, features and caller all differ from the first call, so an overwrite or a merge would
    // show in the checks below.
    Plugin::Impl::LoaderImpl::registerPlugin("test", "A", "g2", "y", "z", &second);
    EXPECT_THAT(recorder_.eventArgs(), ElementsAre("A|Plugin A is already being registered."));
    ASSERT_EQ(loader().pluginInfos_.size(), 1u);
    const auto& info = loader().pluginInfos_.at("A");
    EXPECT_EQ(info.pluginGroup, "g1");
    EXPECT_EQ(info.initCaller, &first);
    ASSERT_EQ(loader().pluginGraph_.nodes_.size(), 1u);
    // The second call added neither a node nor its feature "y" to the existing node.
    EXPECT_EQ(loader().pluginGraph_.nodes_.front().provides_.string(), "x ");
}

TEST_F(PluginRegistration, FeatureTextsAreTracedAndStoredVerbatimButSplitInTheGraph) {
    Counter caller;
    Plugin::Impl::LoaderImpl::registerPlugin("test", "net", "", "  tcp ip\tip ", " log", &caller);
    EXPECT_THAT(recorder_.messages(3, "registerPlugin"),
                ElementsAre("Registering plugin: net provide:   tcp ip\tip  requires:  log "
                            "pluginGroup: "));
    EXPECT_EQ(loader().pluginInfos_.at("net").provides, "  tcp ip\tip ");
    EXPECT_EQ(loader().pluginInfos_.at("net").requires_, " log");
    // The text splits at spaces and at the tab into tcp, ip and ip. The repeat collapses and the
    // rest come out in ascending order, which gives "ip tcp ".
    EXPECT_EQ(loader().pluginGraph_.nodes_.front().provides_.string(), "ip tcp ");
}

TEST_F(PluginRegistration, TheLibraryRegistersWhileItOpens) {
    const std::string dir = makePluginDir("p", {"libTwice.so"});
    load("p");
    // The library registers "twice" twice: the second is refused and the library opens.
    EXPECT_THAT(recorder_.eventArgs(),
                ElementsAre("twice|Plugin twice is already being registered."));
    EXPECT_EQ(loader().pluginInfos_.at("twice").pluginGroup, "core");
    // Two registrations still give one init, since the refused one left nothing to walk.
    EXPECT_THAT(inits(), ElementsAre("init:twice"));
}

using LoadDriver = LoaderFixture;

TEST_F(LoadDriver, InitialisesInDependencyOrderWithProgressTraces) {
    makePluginDir("p", {"libGamma.so", "libBeta.so", "libAlpha.so"});
    // List mode opens in ascending name order: Alpha, Beta, Gamma register in that order.
    load("p", "libGamma.so libBeta.so libAlpha.so");
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:beta", "init:gamma"));
    // The pairs do not interleave: a plugin's loaded trace comes before the next plugin's loading
    // trace.
    EXPECT_THAT(recorder_.messages(1, "loadPlugins"),
                ElementsAre("loading plugin: alpha pluginGroup: core", "loaded plugin: alpha",
                            "loading plugin: beta pluginGroup: core", "loaded plugin: beta",
                            "loading plugin: gamma pluginGroup: extra", "loaded plugin: gamma"));
    EXPECT_THAT(recorder_.messages(3, "loadPlugins"), ElementsAre("Sorting the plugins"));
}

TEST_F(LoadDriver, SearchPathPrefixesAreTriedInAscendingOrder) {
    makePluginDir("b/p", {"libAlpha.so"});
    // Each directory holds a different library, so the init shows which one was opened. A single
    // init also shows that the search stops at the first prefix that has the directory.
    makePluginDir("a/p", {"libLone.so"});
    // Written b first; the a prefix sorts first and wins.
    Plugin::Impl::LoaderImpl::loadPlugins("test", "p", "", root_ / "b" + ":" + root_ / "a", "");
    EXPECT_THAT(inits(), ElementsAre("init:lone"));
}

TEST_F(LoadDriver, ADirectoryFoundNowhereOnTheSearchPathIsAnError) {
    // The cases are empty prefixes only, one missing prefix and two missing prefixes. A path of
    // nothing but colons is still a search path, so it fails instead of falling back to the
    // default directory.
    struct Case {
        std::string searchPath;
    } cases[] = {{":::"}, {root_ / "nowhere"}, {root_ / "x:" + root_ / "y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.searchPath);
        recorder_.clear();
        try {
            Plugin::Impl::LoaderImpl::loadPlugins("test", "p", "", c.searchPath, "");
            ADD_FAILURE() << "no exception";
        } catch (const Plugin::Exception& e) {
            // The message quotes the search path as the caller wrote it, not split or sorted.
            const std::string expected =
                "Cannot find plugin directory p anywhere in " + c.searchPath;
            EXPECT_EQ(e.what(), expected);
            EXPECT_THAT(recorder_.eventArgs(), ElementsAre("from directory p|" + expected));
        }
    }
}

TEST_F(LoadDriver, AMissingDefaultDirectoryIsTracedAndNotAnError) {
    const std::string name = "no-such-plugin-dir-for-tests";
    // An empty search path selects the default location under /usr/lib, so this name must not
    // exist there on the machine that runs the test.
    Plugin::Impl::LoaderImpl::loadPlugins("test", name, "", "", "");
    EXPECT_THAT(recorder_.messages(0, "loadPlugins"),
                ElementsAre("SorterLoader::loadPlugins dir /usr/lib/" + name + " does not exist"));
    EXPECT_THAT(recorder_.events, IsEmpty());
}

TEST_F(LoadDriver, AGroupSelectsExactlyItsPluginsAndRepeatedLoadsInitialiseAgain) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"});
    load("p", "", "core");
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:beta"));
    // Inits accumulate across loads, so each expectation repeats the earlier ones. Here only gamma
    // is new, although alpha and beta are still registered.
    load("p", "", "extra");
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:beta", "init:gamma"));
    load("p", "", "core");
    EXPECT_THAT(inits(),
                ElementsAre("init:alpha", "init:beta", "init:gamma", "init:alpha", "init:beta"));
    inits().clear();
    load("p");
    EXPECT_EQ(inits().size(), 4u) << "an empty group initialises every plugin, lone included";
}

TEST_F(LoadDriver, ASortFailureIsAnEventAndReachesTheHost) {
    makePluginDir("p", {"libCycleP.so", "libCycleQ.so"});
    try {
        load("p");
        ADD_FAILURE() << "no exception";
    } catch (const Plugin::Exception& e) {
        EXPECT_STREQ(e.what(), "Plugins have cyclic requirements");
    }
    // The sort runs before the first callInit, so a cycle leaves every plugin uninitialised. The
    // event carries the same text as the exception.
    EXPECT_THAT(recorder_.eventArgs(),
                ElementsAre("from directory p|Plugins have cyclic requirements"));
    EXPECT_THAT(inits(), IsEmpty());
}

TEST_F(LoadDriver, APluginExceptionFromCallInitStopsTheWalkAfterTheEvent) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libThrowsPluginException.so"});
    // Libraries open in ascending name order. As libLone.so it would come before the throwing
    // library; as libZLone.so it comes after, so its missing init proves that the walk stopped.
    TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), dir + "/libZLone.so");
    EXPECT_THROW(load("p", "libAlpha.so libThrowsPluginException.so libZLone.so"),
                 Plugin::Exception);
    // The thrower records its init before it throws, so it is listed even though it failed.
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:thrower"));
    EXPECT_THAT(recorder_.eventArgs(), ElementsAre("from directory p|init of thrower failed"));
}

TEST_F(LoadDriver, OtherExceptionsFromCallInitReachTheHostWithoutAnEvent) {
    makePluginDir("p", {"libThrowsStdException.so"});
    // The exception keeps its own type on the way to the host; only a Plugin::Exception is turned
    // into an event.
    EXPECT_THROW(load("p"), std::runtime_error);
    EXPECT_THAT(recorder_.events, IsEmpty());
}

TEST_F(LoadDriver, APluginRegisteredFromCallInitIsWalkedLast) {
    makePluginDir("p", {"libSpawner.so", "libAlpha.so"});
    load("p", "libSpawner.so libAlpha.so");
    // The spawner registers spawner-late during its own callInit, so the graph grows while it is
    // being walked. The same walk must still reach the new node.
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:spawner", "init:spawner-late"));
    EXPECT_EQ(names(loader().pluginGraph_), "alpha spawner spawner-late ");
}

TEST_F(LoadDriver, APluginWithoutInitCallerIsSkippedWithATrace) {
    makePluginDir("p", {"libNoInitCaller.so", "libLone.so"});
    load("p", "libNoInitCaller.so libLone.so");
    EXPECT_THAT(inits(), ElementsAre("init:lone"));
    // This must be an ASSERT, since the next line indexes the first message and would read past
    // the end of an empty list.
    ASSERT_EQ(recorder_.messages(0, "loadPlugins").size(), 1u);
    EXPECT_NE(recorder_.messages(0, "loadPlugins")[0].find("noinit"), std::string::npos);
}

TEST_F(LoadDriver, AnEmptyGraphLoadsNothing) {
    root_.mkdir("empty");
    // A directory that exists but holds no libraries is not an error, unlike one that is missing
    // from the search path.
    load("empty");
    EXPECT_THAT(inits(), IsEmpty());
    // The graph counts as sorted even with no nodes in it.
    EXPECT_TRUE(loader().pluginGraph_.sorted_);
}

TEST_F(LoadDriver, TraceRecordsNameTheFileAndFunction) {
    makePluginDir("p", {"libLone.so"});
    load("p");
    // Without this flag the test would pass if the trace never appeared, because the checks in the
    // loop would not run.
    bool found = false;
    for (const Vorn::TraceRecord& record : recorder_.traces)
        if (record.message == "loaded plugin: lone") {
            found = true;
            EXPECT_EQ(record.facility, "PluginLoader");
            // The record holds the bare file name, without a directory.
            EXPECT_EQ(record.file, "PluginLoader.cpp");
            EXPECT_EQ(record.function, "loadPlugins");
            EXPECT_EQ(record.level, 1);
        }
    EXPECT_TRUE(found);
}
