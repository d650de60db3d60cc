// A tiny plugin for the load benchmark. Copied under many names, it registers under the name
// of its own file, so every copy is a distinct plugin. Built with BENCH_HIDE_RUNTIME_HOOKS, it
// resolves the C runtime's weak references within itself, as PLUGINLOADER_PLUGIN does.
#include <Orto/PluginLoader/PluginLoader.h>
#if defined(BENCH_HIDE_RUNTIME_HOOKS)
#include <Orto/PluginLoader/PluginRegistration.h>

PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#endif

#include <dlfcn.h>
#include <string>

namespace {

class NoOp : public Plugin::LoaderInitCaller {
public:
    void callInit() override {}
};

NoOp init;

struct Registrar {
    Registrar() {
        Dl_info info;
        if (!::dladdr(&init, &info) || !info.dli_fname)
            return;
        std::string name = info.dli_fname;
        name = name.substr(name.rfind('/') + 1);
        Plugin::Impl::LoaderImpl::registerPlugin("bench", name, "", name, "", &init);
    }
} registrar;

} // namespace
