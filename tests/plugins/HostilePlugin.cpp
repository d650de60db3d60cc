// Fixture plugins built to break the output around them: names, groups and features that
// would forge lines, and inits that throw exceptions whose what() is null.
#include <Orto/PluginLoader/PluginLoader.h>
#include <Orto/PluginLoader/PluginRegistration.h>

#include <exception>

#define HOSTILE_FORGED_NAMES 1
#define HOSTILE_NULL_WHAT 2
#define HOSTILE_NULL_WHAT_PLUGIN_EXCEPTION 3

namespace {

void init() {
#if HOSTILE_MODE == HOSTILE_NULL_WHAT
    struct NullWhat : std::exception {
        const char* what() const noexcept override { return nullptr; }
    };
    throw NullWhat();
#elif HOSTILE_MODE == HOSTILE_NULL_WHAT_PLUGIN_EXCEPTION
    struct NullWhat : Plugin::Exception {
        NullWhat() : Plugin::Exception("not shown") {}
        const char* what() const noexcept override { return nullptr; }
    };
    throw NullWhat();
#endif
}

#if HOSTILE_MODE == HOSTILE_FORGED_NAMES
// Registered in this order; the second requires what the first provides.
PLUGINLOADER_PLUGIN("hostile", "sep\xe2\x80\xa8line", "g\rX", "f\x1b[0m", "", init);
PLUGINLOADER_PLUGIN("hostile", "evil (g)\nforged", "g", "", "f\x1b[0m", init);
#else
PLUGINLOADER_PLUGIN("hostile", "thrower", "", "", "", init);
#endif

} // namespace
