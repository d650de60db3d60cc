// Fixture plugins whose init ends the process: exit, quick_exit, or a fault.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <cstdint>
#include <cstdlib>

#define ENDING_EXIT 1
#define ENDING_QUICK_EXIT 2
#define ENDING_FAULT 3

namespace {

void init() {
#if ENDING_MODE == ENDING_EXIT
    std::exit(0);
#elif ENDING_MODE == ENDING_QUICK_EXIT
    std::quick_exit(3);
#elif ENDING_MODE == ENDING_FAULT
    // A write to an address no process maps, which no sanitizer takes for a null pointer.
    // The address is read at run time, so the compiler sees no constant out of bounds.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
#endif
}

PLUGINLOADER_PLUGIN("test", ENDING_NAME, "core", "", "x", init);

} // namespace
