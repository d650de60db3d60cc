// One fixture plugin, shaped by compile definitions: its key, name, group, features and
// what its registration and initialisation do.
#include "Recorder.h"

#include <Orto/PluginLoader/PluginLoader.h>
#include <Orto/PluginLoader/PluginRegistration.h>

#include <stdexcept>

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
#ifndef FIXTURE_MODE
#define FIXTURE_MODE FIXTURE_NORMAL
#endif

namespace {

#if FIXTURE_MODE == FIXTURE_REGISTERS_FROM_INIT
void initLate() { FixtureRecorder::record("init:" FIXTURE_NAME "-late"); }
Plugin::PluginRegistration<void (*)()>* late = nullptr;
#endif

#if FIXTURE_MODE == FIXTURE_UNDEFINED_SYMBOL
extern "C" void fixtureSymbolThatNobodyDefines();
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
#endif
}

#if FIXTURE_MODE == FIXTURE_NO_INIT_CALLER
[[maybe_unused]] void (*const unusedInit)() = init;
struct RegisterWithoutCaller {
    RegisterWithoutCaller() {
        Plugin::Impl::LoaderImpl::registerPlugin(FIXTURE_KEY, FIXTURE_NAME, FIXTURE_GROUP,
                                                 FIXTURE_PROVIDES, FIXTURE_REQUIRES, nullptr);
    }
} registerWithoutCaller;
#else
PLUGINLOADER_PLUGIN(FIXTURE_KEY, FIXTURE_NAME, FIXTURE_GROUP, FIXTURE_PROVIDES, FIXTURE_REQUIRES,
                    init);
#if FIXTURE_MODE == FIXTURE_REGISTERS_TWICE
PLUGINLOADER_PLUGIN(FIXTURE_KEY, FIXTURE_NAME, "second", "other", "", init);
#endif
#endif

} // namespace
