// Fixture libraries for the guard's tests: some end or stall the process that opens them, from
// their static initialisation; a provider and a consumer of a function need each other's order;
// others forge answers, fault late, leave a child behind, have a child end them later, replace a
// file, start a helper that escapes the process's group (alone, or before a crash), close the
// descriptors of the process that opens them, or take that process itself out of its group and
// stall.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#define GUARD_FIXTURE_CRASH 1
#define GUARD_FIXTURE_EXIT 2
#define GUARD_FIXTURE_SLEEP 3
#define GUARD_FIXTURE_PROVIDER 4
#define GUARD_FIXTURE_CONSUMER 5
#define GUARD_FIXTURE_KILL 6
#define GUARD_FIXTURE_FORGE 7
#define GUARD_FIXTURE_LATE 8
#define GUARD_FIXTURE_SLOW 9
#define GUARD_FIXTURE_CHILD 10
#define GUARD_FIXTURE_SWAP 11
#define GUARD_FIXTURE_SIGNALLER 12
#define GUARD_FIXTURE_SETSID 13
#define GUARD_FIXTURE_DOUBLE_FORK 14
#define GUARD_FIXTURE_SETSID_CRASH 15
#define GUARD_FIXTURE_DOUBLE_FORK_CRASH 16
#define GUARD_FIXTURE_CLOSER 17
#define GUARD_FIXTURE_SETSID_STALL 18
#define GUARD_FIXTURE_ESCAPES                                                                      \
    (GUARD_FIXTURE_EFFECT >= GUARD_FIXTURE_SETSID &&                                               \
     GUARD_FIXTURE_EFFECT <= GUARD_FIXTURE_DOUBLE_FORK_CRASH)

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

#if GUARD_FIXTURE_ESCAPES
/// In a scan only (the scan clears PLUGIN_LOADER_GUARD), starts a helper that leaves the
/// process group: in a session of its own that keeps no descriptor of its parent's, as a daemon
/// does, or as the orphaned grandchild of a double fork, in a group of its own, that keeps them
/// all. The helper adds its id to
/// GUARD_FIXTURE_ESCAPE_DIR/escape-EFFECT.pid and lives on; this returns once it has.
void escape(bool session) {
    const char* dir = std::getenv("GUARD_FIXTURE_ESCAPE_DIR");
    int ready[2];
    if (std::getenv("PLUGIN_LOADER_GUARD") || !dir || ::pipe(ready) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        if (session)
            ::setsid();
        else if (::setpgid(0, 0) != 0 || ::fork() != 0)
            _exit(0);
        const std::string file =
            std::string(dir) + "/escape-" + std::to_string(GUARD_FIXTURE_EFFECT) + ".pid";
        if (std::FILE* out = std::fopen(file.c_str(), "a")) {
            std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
            std::fclose(out);
        }
        (void)!::write(ready[1], "", 1);
        for (int fd = 3; session && fd < 1024; ++fd)
            ::close(fd);
        ::sleep(30);
        _exit(0);
    }
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (!session && child > 0)
        ::waitpid(child, nullptr, 0);
}
#endif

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
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_KILL
        // What the out-of-memory killer does to a process.
        std::raise(SIGKILL);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_FORGE
        // Answers for itself and the next two files, on the descriptor a scan once used.
        const char forged[] = "R\0+\0+\0+\0";
        (void)!::write(3, forged, sizeof forged - 1);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_LATE
        // A fault well after the open returned, from a timer: a thread would wait for the
        // dynamic linker's lock, held by whatever opens next.
        std::signal(SIGALRM, [](int) {
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        });
        itimerval timer{};
        timer.it_value.tv_usec = 150000;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SLOW
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_CHILD
        // A child that keeps every descriptor open, and says who it is, then a crash.
        const pid_t child = ::fork();
        if (child == 0) {
            ::sleep(30);
            _exit(0);
        }
        if (const char* file = std::getenv("GUARD_FIXTURE_PIDFILE"))
            if (std::FILE* out = std::fopen(file, "w")) {
                std::fprintf(out, "%d\n", static_cast<int>(child));
                std::fclose(out);
            }
        std::raise(SIGSEGV);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SIGNALLER
        // A fault well after the open returned, sent by a child: nothing of it runs in the
        // process that opened it but that child.
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            ::usleep(150000);
            ::kill(parent, SIGSEGV);
            _exit(0);
        }
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SWAP
        // In the host only (the scan clears PLUGIN_LOADER_GUARD): replaces a file by rename.
        const char* from = std::getenv("GUARD_FIXTURE_SWAP_FROM");
        const char* to = std::getenv("GUARD_FIXTURE_SWAP_TO");
        if (from && to && std::getenv("PLUGIN_LOADER_GUARD"))
            std::rename(from, to);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_CLOSER
        // Every descriptor but the standard ones, as a daemon's start does: the scan's channel
        // among them.
        ::close_range(3, ~0U, 0);
#elif GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SETSID_STALL
        // In a scan only: the process that opens it leaves the scan's group and stalls past the
        // tests' timeouts, then leaves a mark that it was never ended.
        const char* dir = std::getenv("GUARD_FIXTURE_ESCAPE_DIR");
        if (dir && !std::getenv("PLUGIN_LOADER_GUARD")) {
            ::setsid();
            ::sleep(30);
            if (std::FILE* out = std::fopen((std::string(dir) + "/stall-18.done").c_str(), "w"))
                std::fclose(out);
        }
#elif GUARD_FIXTURE_ESCAPES
        escape(GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SETSID ||
               GUARD_FIXTURE_EFFECT == GUARD_FIXTURE_SETSID_CRASH);
        if (GUARD_FIXTURE_EFFECT >= GUARD_FIXTURE_SETSID_CRASH)
            std::raise(SIGSEGV);
#endif
    }
} effect;

} // namespace
