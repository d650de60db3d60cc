// Fixture libraries for the guard's tests: some end or stall the process that opens them, from
// their static initialisation; a provider and a consumer of a function need each other's order.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#define GUARD_FIXTURE_CRASH 1
#define GUARD_FIXTURE_EXIT 2
#define GUARD_FIXTURE_SLEEP 3
#define GUARD_FIXTURE_PROVIDER 4
#define GUARD_FIXTURE_CONSUMER 5

// The consumer needs a function of the provider, so it opens only where the provider is open
// with RTLD_GLOBAL before it.
#if GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_PROVIDER
extern "C" __attribute__((visibility("default"))) int guardFixtureProvided() {
    return 42;
}
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_CONSUMER
extern "C" int guardFixtureProvided();
#endif

namespace {

struct Effect {
    Effect() {
#if GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_CRASH
        std::raise(SIGSEGV);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_EXIT
        std::exit(3);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SLEEP
        // Far past the tests' short timeout, yet ending by itself should a scan never kill it.
        ::sleep(30);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_CONSUMER
        if (guardFixtureProvided() != 42)
            std::abort();
#endif
    }
} effect;

} // namespace
