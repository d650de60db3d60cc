// The cold-start prefetch: probed once through the system seam, advice for the load's
// candidate files in scan order only when the probe would block, and nothing else changed.
#include "support/LoaderFixture.h"
#include "support/SystemFaults.h"

#include <Orto/PluginLoader/LoadReport.h>

#include <dirent.h>
#include <sstream>

using Plugin::Impl::System::CacheProbe;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

namespace {

// The directory's entries in the order readdir yields them, without dot names and
// directories: the files a cold directory-mode load advises.
std::vector<std::string> advisableEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* stream = opendir(dir.c_str());
    while (const dirent* entry = stream ? readdir(stream) : nullptr)
        if (entry->d_name[0] != '.' && entry->d_type != DT_DIR)
            names.push_back(dir + "/" + entry->d_name);
    if (stream)
        closedir(stream);
    return names;
}

} // namespace

class ColdStartPrefetch : public LoaderFixture {
protected:
    ColdStartPrefetch() : prefetch_("PLUGIN_LOADER_PREFETCH", "1") {}

    // Loads `dir` (below the root) recorded, with every probe answering `probe` for a file
    // that reads.
    void loadRecorded(const std::string& dir, const std::string& files, CacheProbe probe) {
        faults_->probePageCache = [probe](const std::string& path) {
            const CacheProbe real = Plugin::Impl::System::realProbePageCache(path);
            return real == CacheProbe::Failed ? real : probe;
        };
        Plugin::LoadRecorder::Installed installed(recorded_);
        load(dir, files);
    }

    std::string json() const {
        std::ostringstream out;
        Plugin::writeReportJson(out, recorded_.report());
        return out.str();
    }

    TestSupport::EnvGuard prefetch_;
    SystemFaults faults_;
    Plugin::LoadRecorder recorded_;
};

TEST_F(ColdStartPrefetch, AColdDirectoryIsAdvisedInScanOrderFromTheFirstFileThatReads) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libBeta.so", "libLone.so"});
    root_.mkdir("p/sub");
    TestSupport::copyFile(TestSupport::fixturePlugin("libGamma.so"), dir + "/.hidden.so");
    loadRecorded("p", "", CacheProbe::WouldBlock);

    EXPECT_THAT(faults_->advised, ElementsAreArray(advisableEntries(dir)));
    EXPECT_EQ(recorded_.report().prefetch, "advised");
    EXPECT_THAT(json(), HasSubstr("\"prefetch\": \"advised\""));
    // The load itself is the plain one: each admitted file opened once, "sub" its one event.
    EXPECT_EQ(faults_->openCalls, 4);
    EXPECT_THAT(inits(), UnorderedElementsAreArray({"init:alpha", "init:beta", "init:lone"}));
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_THAT(recorder_.eventArgs()[0], HasSubstr("sub| Cannot open library: "));
}

TEST_F(ColdStartPrefetch, AColdFileListIsAdvisedInItsOrder) {
    const std::string dir = makePluginDir("p", {"libAlpha.so", "libLone.so", "libBeta.so"});
    loadRecorded("p", "libLone.so .hidden.so libAlpha.so", CacheProbe::WouldBlock);
    EXPECT_THAT(faults_->advised, ElementsAreArray({dir + "/libAlpha.so", dir + "/libLone.so"}));
    EXPECT_THAT(inits(), UnorderedElementsAreArray({"init:alpha", "init:lone"}));
}

TEST_F(ColdStartPrefetch, AWarmFirstFileIsProbedOnceAndNothingIsAdvised) {
    makePluginDir("p", {"libAlpha.so", "libLone.so"});
    loadRecorded("p", "", CacheProbe::Cached);
    EXPECT_EQ(faults_->probeCalls, 1);
    EXPECT_THAT(faults_->advised, IsEmpty());
    EXPECT_EQ(recorded_.report().prefetch, "cached");
}

TEST_F(ColdStartPrefetch, OffByDefaultItMakesNoCallAndTheReportIsUnchanged) {
    const TestSupport::EnvGuard unset("PLUGIN_LOADER_PREFETCH");
    makePluginDir("p", {"libAlpha.so", "libLone.so"});
    loadRecorded("p", "", CacheProbe::WouldBlock);
    EXPECT_EQ(faults_->probeCalls, 0);
    EXPECT_THAT(faults_->advised, IsEmpty());
    EXPECT_EQ(recorded_.report().prefetch, "");
    EXPECT_THAT(json(), Not(HasSubstr("prefetch")));
}
