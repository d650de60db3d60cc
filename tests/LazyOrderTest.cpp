// Lazy loads against full loads where the outcome depends on the scan's order: the directory is
// read in the order of its names through the fault seam, and each load runs in a child process
// of its own, so that nothing either opens stays loaded for the other.
#include "support/LoaderFixture.h"
#include "support/SystemFaults.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace S = Plugin::Impl::System;

/// Reads every directory in the order of its names.
class SortedDirectories {
public:
    SortedDirectories() {
        S::faults().readDirectory = [this](S::Directory* directory, S::DirectoryEntry& entry,
                                           bool& end) {
            auto found = pending_.find(directory);
            if (found == pending_.end()) {
                std::vector<S::DirectoryEntry> entries;
                for (;;) {
                    S::DirectoryEntry next;
                    bool last = false;
                    if (const int error = S::realReadDirectory(directory, next, last))
                        return error;
                    if (last)
                        break;
                    entries.push_back(next);
                }
                std::sort(entries.begin(), entries.end(),
                          [](const S::DirectoryEntry& a, const S::DirectoryEntry& b) {
                              return std::strcmp(a.name, b.name) > 0;
                          });
                found = pending_.emplace(directory, std::move(entries)).first;
            }
            end = found->second.empty();
            if (!end) {
                entry = found->second.back();
                found->second.pop_back();
            }
            return 0;
        };
    }

private:
    SystemFaults faults_;
    std::map<S::Directory*, std::vector<S::DirectoryEntry>> pending_;
};

/// One set of fixtures loaded for one group.
struct OrderCase {
    const char* name;
    std::vector<const char*> fixtures;
    const char* group;
};

const OrderCase orderCases[] = {
    // The failing "ns" has its earlier namesake opened first, whose requirement the closure had
    // not seen: its provider is opened too.
    {"ANamesakeOpenedBeforeAFailingOne",
     {"libAlpha.so", "libNsA.so", "libNsB.so", "libNsC.so"},
     "core"},
};

} // namespace

class LazyOrder : public LoaderFixture, public ::testing::WithParamInterface<OrderCase> {
protected:
    /// The inits, or the error, of one load of `group` in a child process.
    std::string loadInChild(const std::string& group, bool lazy) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            std::string result;
            Plugin::setLazyLoading("test", lazy);
            try {
                load("p", "", group);
                result = "inits:";
                for (const std::string& init : inits())
                    result += " " + init;
            } catch (const Plugin::Exception& e) {
                result = std::string("error: ") + e.what();
            }
            const ssize_t written = ::write(ends[1], result.data(), result.size());
            ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
        }
        ::close(ends[1]);
        std::string result;
        char buffer[512];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            result.append(buffer, static_cast<std::size_t>(got));
        ::close(ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return result;
    }

    SortedDirectories sorted_;
    TestSupport::EnvGuard cache_{"PLUGIN_LOADER_METADATA_CACHE", ""};
};

TEST_P(LazyOrder, ALazyLoadEndsAsTheFullLoad) {
    const OrderCase& c = GetParam();
    const std::string dir = root_.mkdir("p");
    for (const char* fixture : c.fixtures)
        TestSupport::copyFile(TestSupport::fixturePlugin(fixture), dir + "/" + fixture);
    EXPECT_EQ(loadInChild(c.group, true), loadInChild(c.group, false));
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyOrder, ::testing::ValuesIn(orderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.name);
                         });
