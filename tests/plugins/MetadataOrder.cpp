// A plugin library of two units whose registrations must be read back in the order they run:
// this unit's three, one of them from an included header, then MetadataOrderMore.cpp's.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

PLUGINLOADER_PLUGIN("order", "a1", "core", "", "", init);
#include "MetadataOrderHeader.h"
PLUGINLOADER_PLUGIN("other", "a3", "", "", "", init);
PLUGINLOADER_PLUGIN("order", "a4", "core", "", "", init);

} // namespace
