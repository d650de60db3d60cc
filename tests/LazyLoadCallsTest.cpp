// What a load asks of the system with lazy loading off and on: off, it reads no file's notes
// and looks at no file beyond what it always did.
#include "support/LoaderFixture.h"
#include "support/SystemFaults.h"

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

/// Records the paths of the seam's calls that look at files or open them.
class LazyLoadCalls : public LoaderFixture {
protected:
    // Each hook notes the file's base name and then forwards to the real call, so a load behaves
    // as it would without them. The lambdas capture this and append to the fixture's vectors, so
    // none may be called once the fixture is gone.
    LazyLoadCalls() {
        namespace S = Plugin::Impl::System;
        S::Faults& faults = S::faults();
        // This hook and the next share looked_, so a test sees a look at a file whichever of the
        // two calls made it.
        faults.statFile = [this](const std::string& path, S::FileStatus& status) {
            looked_.push_back(baseName(path));
            return S::realStatFile(path, status);
        };
        faults.typeOfFile = [this](const std::string& path, S::FileType& type) {
            looked_.push_back(baseName(path));
            return S::realTypeOfFile(path, type);
        };
        faults.openFile = [this](const std::string& path) {
            read_.push_back(baseName(path));
            return S::realOpenFile(path);
        };
        faults.openLibrary = [this](const std::string& path, std::string& error) {
            opened_.push_back(baseName(path));
            return S::realOpenLibrary(path, error);
        };
    }

    static std::string baseName(const std::string& path) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
        return path.substr(path.rfind('/') + 1);
    }

    SystemFaults faults_;
    TestSupport::EnvGuard noCache_{"PLUGIN_LOADER_METADATA_CACHE", ""};
    std::vector<std::string> looked_, read_, opened_;
};

} // namespace

TEST_F(LazyLoadCalls, OffALoadOfAGroupReadsNoNotesAndLooksAtNoFile) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"});
    load("p", "", "extra");
    // The one look is at the directory itself; a look at a plugin file, or a second one at the
    // directory, would fail the match.
    EXPECT_THAT(looked_, ElementsAre("p"));
    EXPECT_THAT(read_, IsEmpty());
    EXPECT_THAT(opened_,
                UnorderedElementsAre("libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"));
}

TEST_F(LazyLoadCalls, OnALoadOfAGroupReadsEveryFilesNotesAndOpensWhatItNeeds) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"});
    Plugin::setLazyLoading("test", true);
    load("p", "", "extra");
    Plugin::setLazyLoading("test", false);
    EXPECT_THAT(looked_, ElementsAre("p"));
    // libLone.so is read here but missing from the opened files below: its notes alone are enough
    // to leave it out.
    EXPECT_THAT(read_,
                UnorderedElementsAre("libAlpha.so", "libBeta.so", "libGamma.so", "libLone.so"));
    EXPECT_THAT(opened_, UnorderedElementsAre("libAlpha.so", "libBeta.so", "libGamma.so"));
}
