// A plugin that installs its own handler of a fatal signal and its own alternate signal stack,
// as a crash reporter does: once in its library's static initialisation, once in its init.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <csignal>
#include <cstring>

namespace {

alignas(16) char stack[64 * 1024];

extern "C" __attribute__((visibility("default"))) void handlerFixtureAction(int) {}

extern "C" __attribute__((visibility("default"))) void* handlerFixtureStack() {
    return stack;
}

void install(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handlerFixtureAction;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

struct AtOpen {
    AtOpen() {
        install(SIGSYS);
        stack_t ours;
        ours.ss_sp = stack;
        ours.ss_size = sizeof stack;
        ours.ss_flags = 0;
        ::sigaltstack(&ours, nullptr);
    }
} atOpen;

void init() {
    install(SIGTRAP);
}

PLUGINLOADER_PLUGIN("test", "handler", "core", "", "", init);

} // namespace
