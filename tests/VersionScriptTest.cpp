// The loader's version script, applied to a library of functions of every shape it tells apart:
// each name gets the version node its namespace and class say, whatever its letters.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

namespace {

TEST(VersionScript, EachNameGetsTheNodeOfItsNamespaceAndClass) {
    void* library = ::dlopen(VERSION_NODES_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const struct {
        const char* symbol;
        const char* node; ///< null: not exported
    } cases[] = {
        {"_ZN6Plugin4Info1fEv", "PLUGINLOADER_0"},
        {"_ZN6Plugin4Node1fEv", "PLUGINLOADER_0"},
        {"_ZN6Plugin4Impl10Lazyloader1fEv", "PLUGINLOADER_PRIVATE"},
        {"_ZN6Plugin4Impl12Sorter1234561fEv", "PLUGINLOADER_PRIVATE"},
        {"_ZN6Plugin4Impl5Other1fEv", "PLUGINLOADER_PRIVATE"},
        {"_ZN6Plugin4Impl12SorterLoaderC1Ev", "PLUGINLOADER_0"},
        {"_ZN6Plugin4Impl12SorterLoaderC2Ev", "PLUGINLOADER_0"},
        // A member of a public class is private until the script names it.
        {"_ZN6Plugin4Impl12SorterLoader5addedEv", "PLUGINLOADER_PRIVATE"},
        {"_ZN9Elsewhere1fEv", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        if (!c.node) {
            EXPECT_EQ(::dlsym(library, c.symbol), nullptr);
            continue;
        }
        for (const char* node : {"PLUGINLOADER_0", "PLUGINLOADER_PRIVATE"}) {
            SCOPED_TRACE(node);
            EXPECT_EQ(::dlvsym(library, c.symbol, node) != nullptr, std::string(node) == c.node);
        }
    }
    ::dlclose(library);
}

} // namespace
