// One fixture plugin, shaped by compile definitions: its key, name, group, features and
// what its registration and initialisation do.
#include "Recorder.h"

#include <Orto/PluginLoader/PluginLoader.h>
#include <Orto/PluginLoader/PluginRegistration.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef FIXTURE_KEY
#define FIXTURE_KEY "test"
#endif
#ifndef FIXTURE_GROUP
#define FIXTURE_GROUP ""
#endif
#ifndef FIXTURE_PROVIDES
#define FIXTURE_PROVIDES ""
#endif
#ifndef FIXTURE_REQUIRES
#define FIXTURE_REQUIRES ""
#endif

#define FIXTURE_NORMAL 0
#define FIXTURE_THROWS_PLUGIN_EXCEPTION 1
#define FIXTURE_THROWS_STD_EXCEPTION 2
#define FIXTURE_REGISTERS_FROM_INIT 3
#define FIXTURE_REGISTERS_TWICE 4
#define FIXTURE_NO_INIT_CALLER 5
#define FIXTURE_UNDEFINED_SYMBOL 6
#define FIXTURE_RELOADS_ITS_KEY 7
#define FIXTURE_REGISTERS_FROM_A_THREAD 8
#define FIXTURE_REGISTERS_MANY_FROM_INIT 9
#define FIXTURE_REGISTERS_UNANNOUNCED 10
#define FIXTURE_REGISTERS_A_COMPUTED_NAME 11
#define FIXTURE_LONG_TEXTS 12
#define FIXTURE_REGISTERS_WITHOUT_A_NOTE 13
#ifndef FIXTURE_MODE
#define FIXTURE_MODE FIXTURE_NORMAL
#endif

namespace {

#if FIXTURE_MODE == FIXTURE_REGISTERS_FROM_INIT
void initLate() {
    FixtureRecorder::record("init:" FIXTURE_NAME "-late");
}
// Set once and never deleted, so a second run of init registers nothing new and no destructor ends
// the registration.
Plugin::PluginRegistration<void (*)()>* late = nullptr;
#endif

#if FIXTURE_MODE == FIXTURE_UNDEFINED_SYMBOL
// The declaration alone leaves no trace in the library; the call in init is what makes it refer to
// the symbol.
extern "C" void fixtureSymbolThatNobodyDefines();
#endif

#if FIXTURE_MODE == FIXTURE_REGISTERS_FROM_A_THREAD ||                                             \
    FIXTURE_MODE == FIXTURE_REGISTERS_MANY_FROM_INIT
void initMany() {}
#if FIXTURE_MODE == FIXTURE_REGISTERS_FROM_A_THREAD
std::atomic<bool> threadFinished{false};
#endif
// Registers `count` plugins NAME-<tag><i> under the fixture's key; their objects live for good.

void registerMany(const char* tag, int count, std::atomic<int>* done) {
    // A deque keeps its elements in place as it grows, so registered objects never move. It is
    // never freed, so exit can't destroy it under a detached thread still adding to it. It has no
    // lock: calls must not overlap.
    static std::deque<Plugin::PluginRegistration<void (*)()>>* registrations =
        new std::deque<Plugin::PluginRegistration<void (*)()>>;
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(FIXTURE_NAME "-") + tag + std::to_string(i);
        registrations->emplace_back(FIXTURE_KEY, name.c_str(), FIXTURE_GROUP, "", "", initMany);
        // Stored after the registration, so a nonzero count means that at least one plugin is
        // registered. Callers that don't wait pass null.
        if (done)
            done->store(i + 1);
    }
}
#endif

void init() {
    FixtureRecorder::record("init:" FIXTURE_NAME);
#if FIXTURE_MODE == FIXTURE_THROWS_PLUGIN_EXCEPTION
    throw Plugin::Exception("init of " FIXTURE_NAME " failed");
#elif FIXTURE_MODE == FIXTURE_THROWS_STD_EXCEPTION
    throw std::runtime_error("init of " FIXTURE_NAME " failed");
#elif FIXTURE_MODE == FIXTURE_REGISTERS_FROM_INIT
    if (!late)
        late = new Plugin::PluginRegistration<void (*)()>(FIXTURE_KEY, FIXTURE_NAME "-late",
                                                          FIXTURE_GROUP, "", "", initLate);
#elif FIXTURE_MODE == FIXTURE_UNDEFINED_SYMBOL
    fixtureSymbolThatNobodyDefines();
#elif FIXTURE_MODE == FIXTURE_RELOADS_ITS_KEY
    // Loads its own directory again from its init, as a careless plugin might.
    const char* dir = std::getenv("FIXTURE_RELOAD_DIR");
    const char* searchPath = std::getenv("FIXTURE_RELOAD_SEARCH_PATH");
    Plugin::Impl::LoaderImpl::loadPlugins(FIXTURE_KEY, dir ? dir : "", "",
                                          searchPath ? searchPath : "", "");
#elif FIXTURE_MODE == FIXTURE_REGISTERS_FROM_A_THREAD
    // Returns once the thread has registered its first plugin, so that the rest arrive while
    // the load still walks the graph.
    static std::atomic<int> registered{0};
    std::thread([] {
        registerMany("t", 2000, &registered);
        threadFinished.store(true);
    }).detach();
    while (registered.load() == 0)
        std::this_thread::yield();
#elif FIXTURE_MODE == FIXTURE_REGISTERS_MANY_FROM_INIT
    registerMany("i", 20000, nullptr);
#endif
}

#if FIXTURE_MODE == FIXTURE_REGISTERS_UNANNOUNCED
// A registration beside the macro's that no metadata note announces, made through the loader
// directly, so that no mark tells of it either.
struct Unannounced final : Plugin::LoaderInitCaller {
    Unannounced() {
        Plugin::Impl::LoaderImpl::registerPlugin(FIXTURE_KEY, FIXTURE_NAME "-unannounced",
                                                 FIXTURE_GROUP, "", "", this);
    }
    void callInit() override { FixtureRecorder::record("init:" FIXTURE_NAME "-unannounced"); }
} unannounced;
#endif

#if FIXTURE_MODE == FIXTURE_REGISTERS_A_COMPUTED_NAME
// Beside the macro's noted plugin, one whose name and group are known only at run time: the
// file carries the mark instead of a note. Its group is FIXTURE_COMPUTED_GROUP.
void initComputed() {
    FixtureRecorder::record("init:computed");
}
const std::string computedName = std::string("comp") + "uted";
const std::string computedGroup = std::string(FIXTURE_COMPUTED_GROUP);
Plugin::PluginRegistration<void (*)()> computed(FIXTURE_KEY, computedName.c_str(),
                                                computedGroup.c_str(), "", "", initComputed);
#endif

#if FIXTURE_MODE == FIXTURE_LONG_TEXTS
// Each text of the fixture that is not empty stretched to FIXTURE_LONG_BYTES bytes (from the
// environment, default 100,000): the name and group as one word ("seed-seed-..."), each
// feature as numbered words ("seed-000000 seed-000001 ..."), the same in every fixture.
std::string stretched(const std::string& seed, bool words) {
    const char* bytes = std::getenv("FIXTURE_LONG_BYTES");
    const std::size_t length = bytes ? std::strtoul(bytes, nullptr, 10) : 100000;
    std::string out;
    if (seed.empty())
        return out;
    for (unsigned long n = 0; out.size() < length; ++n) {
        if (!words) {
            out += (n ? "-" : "") + seed;
            continue;
        }
        char number[16];
        std::snprintf(number, sizeof number, "-%06lu", n);
        out += (n ? " " : "") + seed + number;
    }
    return out;
}
struct RegisterLong {
    RegisterLong()
        : registration(FIXTURE_KEY, stretched(FIXTURE_NAME, false).c_str(),
                       stretched(FIXTURE_GROUP, false).c_str(),
                       stretched(FIXTURE_PROVIDES, true).c_str(),
                       stretched(FIXTURE_REQUIRES, true).c_str(), init) {}
    Plugin::PluginRegistration<void (*)()> registration;
} registerLong;
PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#elif FIXTURE_MODE == FIXTURE_REGISTERS_WITHOUT_A_NOTE
// The fixture's plugin, registered through the loader directly: no note, no mark.
struct Direct final : Plugin::LoaderInitCaller {
    Direct() {
        Plugin::Impl::LoaderImpl::registerPlugin(FIXTURE_KEY, FIXTURE_NAME, FIXTURE_GROUP,
                                                 FIXTURE_PROVIDES, FIXTURE_REQUIRES, this);
    }
    void callInit() override { init(); }
} direct;
PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#elif FIXTURE_MODE == FIXTURE_NO_INIT_CALLER
[[maybe_unused]] void (*const unusedInit)() = init;
struct RegisterWithoutCaller {
    RegisterWithoutCaller() {
        Plugin::Impl::LoaderImpl::registerPlugin(FIXTURE_KEY, FIXTURE_NAME, FIXTURE_GROUP,
                                                 FIXTURE_PROVIDES, FIXTURE_REQUIRES, nullptr);
    }
} registerWithoutCaller;
PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#else
PLUGINLOADER_PLUGIN(FIXTURE_KEY, FIXTURE_NAME, FIXTURE_GROUP, FIXTURE_PROVIDES, FIXTURE_REQUIRES,
                    init);
#if FIXTURE_MODE == FIXTURE_REGISTERS_TWICE
PLUGINLOADER_PLUGIN(FIXTURE_KEY, FIXTURE_NAME, "second", "other", "", init);
#endif
#endif

} // namespace

#if FIXTURE_MODE == FIXTURE_REGISTERS_FROM_A_THREAD
/// For the test: true once the thread has made all its registrations.
extern "C" __attribute__((visibility("default"))) bool fixtureThreadFinished() {
    // C linkage and default visibility let a test look the function up by its plain name. Once it
    // returns true, the thread's registrations are visible to the caller as well.
    return threadFinished.load();
}
#endif
