// Memory exhaustion in the front door: registration never throws into the dynamic linker and
// leaves no half-registered plugin; a load reports it and passes it on; a report whose
// explanation of a failed open runs out of memory says so and stands.
#include "support/LoaderFixture.h"

#include <Orto/PluginLoader/LoadReport.h>

#include <cstdlib>
#include <new>

namespace {

// Counts down allocations while armed; the one that reaches zero fails, once.
int allocationsUntilFailure = -1;
// Counts allocations while counting.
bool countingAllocations = false;
long allocationsCounted = 0;

} // namespace

// Exported, so that the libraries' allocations come here too. None of the three is inlined, so
// that the compiler sees new paired with delete and not malloc paired with delete or new with
// free.
__attribute__((visibility("default"), noinline)) void* operator new(std::size_t size) {
    allocationsCounted += countingAllocations;
    if (allocationsUntilFailure >= 0 && allocationsUntilFailure-- == 0)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

__attribute__((visibility("default"), noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((visibility("default"), noinline)) void operator delete(void* memory,
                                                                      std::size_t) noexcept {
    std::free(memory);
}

namespace {

class NoOp : public Plugin::LoaderInitCaller {
public:
    void callInit() override {}
};

} // namespace

using AllocationFailure = LoaderFixture;

TEST_F(AllocationFailure, RegistrationIsAllOrNothingAndNeverThrows) {
    // Traces swallow their own allocation failures; keep them out of the count.
    Vorn::setTraceLevel("PluginLoader", -1);
    NoOp caller;
    Plugin::Impl::SorterLoader& key = loader();
    bool registered = false;
    int refused = 0;
    for (int failAt = 0; !registered && failAt < 200; ++failAt) {
        SCOPED_TRACE(failAt);
        const std::string name = "p" + std::to_string(failAt);
        recorder_.clear();
        allocationsUntilFailure = failAt;
        EXPECT_NO_THROW(Plugin::Impl::LoaderImpl::registerPlugin(
            "test", name, "group", "feature-" + name, "other features", &caller));
        const bool failed = allocationsUntilFailure < 0;
        allocationsUntilFailure = -1;

        registered = key.pluginInfos_.count(name) == 1;
        std::size_t nodes = 0;
        for (const PluginGraphNode& node : key.pluginGraph_.nodes_)
            nodes += node.name_ == name;
        EXPECT_EQ(nodes, registered ? 1u : 0u) << "record and node go together";
        if (failed && !registered) {
            ++refused;
            EXPECT_THAT(recorder_.eventArgs(), ::testing::ElementsAre(name + "|std::bad_alloc"));
        }
    }
    EXPECT_TRUE(registered) << "some attempt must get through";
    EXPECT_GT(refused, 1) << "failures both in the record and in the node";
}

TEST_F(AllocationFailure, ALoadReportsItAndPassesItOn) {
    makePluginDir("p", {"libLone.so"});
    // Fail deep inside the load, after the loader and its records exist.
    loader();
    allocationsUntilFailure = 3;
    EXPECT_THROW(load("p"), std::bad_alloc);
    allocationsUntilFailure = -1;
    EXPECT_THAT(recorder_.eventArgs(), ::testing::ElementsAre("from directory p|std::bad_alloc"));
}

TEST_F(AllocationFailure, AnExplanationOfAFailedOpenThatRunsOutOfMemorySaysSoAndTheReportStands) {
    Vorn::setTraceLevel("PluginLoader", -1);
    makePluginDir("p", {"libAlpha.so"});
    root_.write("p/libBroken.so", "not a library");
    const auto brokenFile = [](const Plugin::LoadReport& report) {
        for (const Plugin::LoadReport::File& file : report.files)
            if (file.path.find("libBroken.so") != std::string::npos)
                return file;
        return Plugin::LoadReport::File();
    };
    // The allocations of building the report, the explanation's among them.
    long allocations = 0;
    std::string detail;
    {
        Plugin::LoadRecorder recorder;
        {
            Plugin::LoadRecorder::Installed installed(recorder);
            load("p");
        }
        countingAllocations = true;
        detail = brokenFile(recorder.report()).open.detail;
        countingAllocations = false;
        allocations = allocationsCounted;
    }
    ASSERT_GT(allocations, 0);
    int outOfMemory = 0;
    for (long failAt = 0; failAt < allocations; failAt += std::max(1L, allocations / 200)) {
        SCOPED_TRACE(failAt);
        Plugin::LoadRecorder recorder;
        {
            Plugin::LoadRecorder::Installed installed(recorder);
            load("p");
        }
        allocationsUntilFailure = static_cast<int>(failAt);
        try {
            const Plugin::LoadReport::File file = brokenFile(recorder.report());
            allocationsUntilFailure = -1;
            // Outside the explanation an allocation failure passes on; inside, it is the
            // detail's alone.
            EXPECT_EQ(file.open.category, "not-elf");
            if (file.open.detail != detail) {
                EXPECT_EQ(file.open.detail, "the detail could not be computed: the model of the "
                                            "dynamic linker ran out of memory");
                ++outOfMemory;
            }
        } catch (const std::bad_alloc&) {
            allocationsUntilFailure = -1;
        }
    }
    EXPECT_GT(outOfMemory, 0);
}
