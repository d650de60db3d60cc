// A plugin library whose units register several plugins with the macro, with texts that test
// the metadata note: blanks and tabs, UTF-8, empty texts, joined literals, a long text, an
// embedded NUL and another key. MetadataPluginMore.cpp is its second unit.
#include <Orto/PluginLoader/PluginRegistration.h>

namespace {

void init() {}

PLUGINLOADER_PLUGIN("meta", "first", "core", "a b", "", init);
PLUGINLOADER_PLUGIN("meta", "second", "", "", "a", init);
PLUGINLOADER_PLUGIN("meta", "tabs\tand blanks", "grp", "x\ty  z", "a b", init);
PLUGINLOADER_PLUGIN("other", "elsewhere", "g", "", "", init);
PLUGINLOADER_PLUGIN("meta", "utf8-\xc3\xa9t\xc3\xa9", "core", "", "", init);
PLUGINLOADER_PLUGIN("me"
                    "ta",
                    "joined"
                    "-name",
                    "core", "", "", init);
PLUGINLOADER_PLUGIN("meta", "long", "core",
                    "f00 f01 f02 f03 f04 f05 f06 f07 f08 f09 f10 f11 f12 f13 f14 f15 f16 f17 "
                    "f18 f19 f20 f21 f22 f23 f24 f25 f26 f27 f28 f29 f30 f31 f32 f33 f34 f35 "
                    "f36 f37 f38 f39 f40 f41 f42 f43 f44 f45 f46 f47 f48 f49 f50 f51 f52 f53 "
                    "f54 f55 f56 f57 f58 f59 f60 f61 f62 f63 f64 f65 f66 f67 f68 f69 f70 f71",
                    "", init);
// The registration sees the text up to the NUL, and so does the note.
PLUGINLOADER_PLUGIN("meta", "cut\0hidden", "core", "", "", init);

} // namespace
