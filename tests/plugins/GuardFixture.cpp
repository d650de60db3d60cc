// Fixture libraries that end or stall the process that opens them, from their static
// initialisation, before anything registers: for the guard's tests.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#define GUARD_FIXTURE_CRASH 1
#define GUARD_FIXTURE_EXIT 2
#define GUARD_FIXTURE_SLEEP 3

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
#endif
    }
} effect;

} // namespace
