// Fixture plugins that end the process: in their init or, with ENDING_AT_OPEN, in a static
// constructor while their library is being opened (after registering, with ENDING_NAME): exit,
// quick_exit, abort, or a fault.
#include <Orto/PluginLoader/PluginRegistration.h>

#include <cstdint>
#include <cstdlib>

#if !defined(ENDING_NAME) && !defined(ENDING_AT_OPEN)
// A line feed, a C1 control, U+2028 and DEL, which the ending's line shows escaped.
#define ENDING_NAME                                                                                \
    "crasher\n\xc2\x85\xe2\x80\xa8\x7f"                                                            \
    "x"
#endif

#define ENDING_EXIT 1
#define ENDING_QUICK_EXIT 2
#define ENDING_FAULT 3
#define ENDING_ABORT 4

namespace {

void end() {
#if ENDING_MODE == ENDING_EXIT
    std::exit(ENDING_STATUS);
#elif ENDING_MODE == ENDING_QUICK_EXIT
    std::quick_exit(ENDING_STATUS);
#elif ENDING_MODE == ENDING_FAULT
    // A write to an address no process maps, which no sanitizer takes for a null pointer.
    // The address is read at run time, so the compiler sees no constant out of bounds.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
#elif ENDING_MODE == ENDING_ABORT
    std::abort();
#endif
}

#ifdef ENDING_AT_OPEN
#ifdef ENDING_NAME
void init() {}

PLUGINLOADER_PLUGIN("test", ENDING_NAME, "core", "", "", init);
#else
PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#endif

// After the registration above: one unit's static objects are built in order.
struct EndsAtOpen {
    EndsAtOpen() { end(); }
} endsAtOpen;
#else
PLUGINLOADER_PLUGIN("test", ENDING_NAME, "core", "", "x", end);
#endif

} // namespace
