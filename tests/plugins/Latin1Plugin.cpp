// A fixture plugin whose names are Latin-1, not UTF-8: a provider and its dependent in one
// group, and a plugin under another key, each with the byte 0xE9 where UTF-8 would have two.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

// "\xe9" "a": a hex escape would run on into the "a".
constexpr char Feature[] = "f\xe9"
                           "a";
constexpr char Features[] = "f\xe9"
                            "a ok";

PLUGINLOADER_PLUGIN("test", "caf\xe9", "gr\xe9", Features, "", init);
PLUGINLOADER_PLUGIN("test", "d\xe9p", "gr\xe9", "", Feature, init);
PLUGINLOADER_PLUGIN("k\xe9", "other", "core", "", "", init);

} // namespace
