// A library, not a plugin, that defines the weak symbol a plugin needing it refers to.
extern "C" __attribute__((visibility("default"))) int pluginLoaderWeakTarget() {
    return 2;
}
