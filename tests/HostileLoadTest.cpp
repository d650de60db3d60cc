// Loads that plugins turn against themselves: a load re-entered from an init, registrations
// from a plugin's own thread, and loads of two keys on two threads at once.
#include "support/LoaderFixture.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

using ::testing::Contains;

using HostileLoad = LoaderFixture;

TEST_F(HostileLoad, AnInitThatLoadsItsOwnKeyAgainIsNotEnteredTwice) {
    makePluginDir("p", {"libReloader.so", "libAlpha.so"});
    // Both variables are set before load(), because the nested load runs inside it, from the
    // plugin's init.
    TestSupport::EnvGuard dir("FIXTURE_RELOAD_DIR", "p");
    TestSupport::EnvGuard searchPath("FIXTURE_RELOAD_SEARCH_PATH", root_.path());
    load("p", "libAlpha.so libReloader.so");
    // The nested load initialises alpha again, as any second load does, and skips reloader.
    EXPECT_EQ(std::count(inits().begin(), inits().end(), "init:reloader"), 1);
    EXPECT_EQ(std::count(inits().begin(), inits().end(), "init:alpha"), 2);
    EXPECT_THAT(recorder_.messages(0, "loadPlugins"),
                Contains("plugin reloader is still being initialised; the nested load skips it"));

    // A later load on its own initialises it again.
    load("p", "libAlpha.so libReloader.so");
    // Counts run on over both loads: one from the first load and one from this, so the skip lasted
    // no longer than the init it applied to.
    EXPECT_EQ(std::count(inits().begin(), inits().end(), "init:reloader"), 2);
}

TEST_F(HostileLoad, RegistrationsFromAPluginsThreadWaitForTheLoadAndNoneIsLost) {
    const std::string dir = makePluginDir("p", {"libThreadRegistrar.so", "libManyFromInit.so"});
    load("p", "libThreadRegistrar.so libManyFromInit.so");

    // RTLD_NOLOAD brings in nothing new: it gives a handle only if the library is already in the
    // process, so the function found below belongs to the copy the loader opened.
    void* library = ::dlopen((dir + "/libThreadRegistrar.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto finished = reinterpret_cast<bool (*)()>(::dlsym(library, "fixtureThreadFinished"));
    ASSERT_NE(finished, nullptr);
    // The loop ends on either condition, so the assertion after it tells a finished thread from a
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(finished());

    // 22,002 in all. Map and graph are counted separately, so a registration that reached only one
    // of them shows.
    const std::size_t expected = 2 + 2000 + 20000;
    EXPECT_EQ(loader().pluginInfos_.size(), expected);
    std::size_t nodes = 0;
    for (auto it = loader().pluginGraph_.nodes_.begin(); it != loader().pluginGraph_.nodes_.end();
         ++it)
        ++nodes;
    EXPECT_EQ(nodes, expected);
    // Shows that a registration really arrived while the load was running; the counts above could
    // be right without any deferral.
    EXPECT_THAT(recorder_.messages(1, "registerPlugin"),
                Contains("Deferring registration of plugin threaded-t0 from another thread "
                         "until the running load of its key ends"));
    EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(HostileLoad, TwoKeysLoadOnTwoThreadsAtOnceUnderAListThatNeedsTheEngine) {
    // With the file names, these give the sub-paths a/libKeyedA.so and b/libKeyedB.so under
    // testPlugins, each matched by one of the list's two patterns.
    const std::string dirA = makePluginDir("testPlugins/a", {"libKeyedA.so"});
    const std::string dirB = makePluginDir("testPlugins/b", {"libKeyedB.so"});
    // "[AB]" is no wildcard shape, so the pattern goes to the regular-expression engine.
    const std::string list = root_.write(
        "list.json", "{\"testPlugins\": [\"a/libKeyed[AB].so\", \"b/libKeyed[AB].so\"]}");
    TestSupport::EnvGuard package("V9_CURRENT_PACKAGE", "pkg");
    TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH", list);
    std::atomic<int> failures{0};
    auto loadKey = [&](const char* key, const char* dir) {
        // An exception that leaves a thread's function ends the whole process, so it is caught and
        // counted. The counter is atomic because both threads may add to it.
        try {
            Plugin::Impl::LoaderImpl::loadPlugins(key, dir, "", root_.path(), "");
        } catch (...) {
            ++failures;
        }
    };
    std::thread a(loadKey, "keyA", "testPlugins/a");
    std::thread b(loadKey, "keyB", "testPlugins/b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Plugin::Impl::SorterLoader::instance("keyA")->pluginInfos_.count("keyeda"), 1u);
    EXPECT_EQ(Plugin::Impl::SorterLoader::instance("keyB")->pluginInfos_.count("keyedb"), 1u);
    // Unordered, as either thread may get to its init first.
    EXPECT_THAT(inits(), ::testing::UnorderedElementsAre("init:keyeda", "init:keyedb"));
}
