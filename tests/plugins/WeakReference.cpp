// A plugin that refers to a weak symbol, or one that defines it for the plugins opened after it
// (WEAK_DEFINES), registering as WEAK_NAME.
#include <Orto/PluginLoader/PluginRegistration.h>

#if defined(WEAK_DEFINES)
extern "C" __attribute__((visibility("default"))) int pluginLoaderWeakTarget() {
    return 1;
}
#else
extern "C" __attribute__((weak)) int pluginLoaderWeakTarget();
#endif

namespace {

void init() {
#if !defined(WEAK_DEFINES)
    if (!pluginLoaderWeakTarget)
        return;
#endif
    pluginLoaderWeakTarget();
}

PLUGINLOADER_PLUGIN("test", WEAK_NAME, "", "", "", init);

} // namespace
