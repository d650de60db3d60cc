// A plugin whose open succeeds or fails at the dynamic linker as its compile definitions shape
// it: a needed library, an undefined or weak symbol, a symbol of an earlier plugin, a symbol
// version, static TLS, TLS aligned past the static block's alignment.
#include <Orto/PluginLoader/PluginRegistration.h>

#ifdef SCENARIO_USES_DEP
int predictDepValue();
#endif
#ifdef SCENARIO_USES_UNDEFINED
void neverDefined();
#endif
#ifdef SCENARIO_USES_EARLIER
int providedByEarlierPlugin();
#endif
#ifdef SCENARIO_USES_WEAK
__attribute__((weak)) int weakNeverDefined();
#endif
#ifdef SCENARIO_USES_VERSIONED
extern "C" int predict_versioned();
#endif

#ifdef SCENARIO_STATIC_TLS
// Initial-exec TLS: opened later, the library needs room in the static TLS block.
__thread char staticTlsBlock[65536] __attribute__((tls_model("initial-exec")));
#endif

#ifdef SCENARIO_TLS_ALIGN
#ifndef SCENARIO_TLS_BYTES
#define SCENARIO_TLS_BYTES 16
#endif
__thread char alignedTls[SCENARIO_TLS_BYTES]
    __attribute__((aligned(SCENARIO_TLS_ALIGN), tls_model("initial-exec")));
#endif

#ifdef SCENARIO_DEFINES_EARLIER
__attribute__((visibility("default"))) int providedByEarlierPlugin() {
    return 7;
}
#endif

namespace {

// Referenced from the registration, so that every use needs its relocation.
int uses() {
    int sum = 0;
#ifdef SCENARIO_USES_DEP
    sum += predictDepValue();
#endif
#ifdef SCENARIO_USES_UNDEFINED
    neverDefined();
#endif
#ifdef SCENARIO_USES_EARLIER
    sum += providedByEarlierPlugin();
#endif
#ifdef SCENARIO_USES_WEAK
    if (weakNeverDefined)
        sum += weakNeverDefined();
#endif
#ifdef SCENARIO_USES_VERSIONED
    sum += predict_versioned();
#endif
#ifdef SCENARIO_STATIC_TLS
    // The block's address escapes, so that an optimised build keeps the access, and with it
    // the initial-exec relocation that asks for static TLS, although the init ignores the sum.
    char* block = staticTlsBlock;
    asm volatile("" : : "r"(block) : "memory");
    sum += block[sum & 65535];
#endif
#ifdef SCENARIO_TLS_ALIGN
    char* aligned = alignedTls;
    asm volatile("" : : "r"(aligned) : "memory");
    sum += aligned[sum % SCENARIO_TLS_BYTES];
#endif
    return sum;
}

} // namespace

PLUGINLOADER_PLUGIN("test", SCENARIO_NAME, "", "", "", [] { (void)uses(); });
