// Memory exhaustion in the front door: registration never throws into the dynamic linker and
// leaves no half-registered plugin; a load reports it and passes it on.
#include "support/LoaderFixture.h"

#include <cstdlib>
#include <new>

namespace {

// Counts down allocations while armed; the one that reaches zero fails, once.
int allocationsUntilFailure = -1;

} // namespace

// Exported, so that the libraries' allocations come here too. None of the three is inlined, so
// that the compiler sees new paired with delete and not malloc paired with delete or new with
// free.
__attribute__((visibility("default"), noinline)) void* operator new(std::size_t size) {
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
