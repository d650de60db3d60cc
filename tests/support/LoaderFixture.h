// A gtest fixture for loads through the real dynamic linker: a temporary plugin root, the
// recorder of traces and events, and the fixture plugins' own record.
#pragma once

#include "plugins/Recorder.h"
#include "support/TestSupport.h"

#include <Orto/PluginLoader/PluginLoader.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

class LoaderFixture : public ::testing::Test {
protected:
    LoaderFixture()
        : noRateLimit_("VORN_LOG_RATE_LIMIT_SECONDS", "0"), noCtime_("FWK_PLUGIN_CTIME_LIMIT"),
          noPackage_("V9_CURRENT_PACKAGE") {}

    /// Copies fixture libraries (file names such as "libAlpha.so") into `root/relativeDir`;
    /// returns the directory.
    std::string makePluginDir(const std::string& relativeDir,
                              std::initializer_list<const char*> fixtures) {
        const std::string dir = root_.mkdir(relativeDir);
        for (const char* fixture : fixtures)
            TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir + "/" + fixture);
        return dir;
    }

    /// Loads `pluginDir` below the temporary root under the key "test".
    void load(const std::string& pluginDir, const std::string& files = "",
              const std::string& group = "") {
        Plugin::Impl::LoaderImpl::loadPlugins("test", pluginDir, files, root_.path(), group);
    }

    static Plugin::Impl::SorterLoader& loader() {
        return *Plugin::Impl::SorterLoader::instance("test");
    }

    static std::vector<std::string>& inits() { return FixtureRecorder::records(); }

    TestSupport::TempDir root_;
    TestSupport::EnvGuard noRateLimit_;
    TestSupport::EnvGuard noCtime_;
    TestSupport::EnvGuard noPackage_;
    TestSupport::Recorder recorder_;
};
