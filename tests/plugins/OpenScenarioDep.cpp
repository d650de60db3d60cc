// The libraries the open scenarios need: a plain one, one needing another, and one with symbol
// versions.
#ifdef DEP_NEEDS_GONE
int goneValue();
#endif

__attribute__((visibility("default"))) int predictDepValue() {
#ifdef DEP_NEEDS_GONE
    return goneValue();
#else
    return 1;
#endif
}

#ifdef DEP_DEFINES_GONE
__attribute__((visibility("default"))) int goneValue() {
    return 2;
}
#endif

#ifdef DEP_VERSIONED
extern "C" __attribute__((visibility("default"))) int predict_versioned() {
    return 3;
}
#endif
