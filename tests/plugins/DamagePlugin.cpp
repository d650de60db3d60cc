// A plain plugin whose bytes are the same wherever the tree is built, so that the damaged copies
// the guard's tests derive from it are too: it needs no library of the tests, and its target
// keeps paths, run paths, debug information and sanitizer checks out of the file.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

int initialised = 0;

void init() {
    ++initialised;
}

PLUGINLOADER_PLUGIN("test", "damagebase", "", "", "", init);

} // namespace
