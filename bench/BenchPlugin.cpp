// A tiny plugin for the load benchmark. Copied under many names, it registers under the name
// of its own file, so every copy is a distinct plugin. Built with BENCH_HIDE_RUNTIME_HOOKS, it
// resolves the C runtime's weak references within itself, as PLUGINLOADER_PLUGIN does. Built
// with BENCH_TREE, the copy libbench<k>.so provides f<k> and requires f<k/2> (none for k = 0),
// so that the copies form a tree of dependencies.
#include <Orto/PluginLoader/PluginLoader.h>
#if defined(BENCH_HIDE_RUNTIME_HOOKS)
#include <Orto/PluginLoader/PluginRegistration.h>

PLUGINLOADER_HIDE_RUNTIME_HOOKS();
#endif

#include <cstdlib>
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
#if defined(BENCH_TREE)
        const long k = std::strtol(name.c_str() + name.find_first_of("0123456789"), nullptr, 10);
        const std::string provides = "f" + std::to_string(k);
        const std::string requires_ = k > 0 ? "f" + std::to_string(k / 2) : std::string();
        Plugin::Impl::LoaderImpl::registerPlugin("bench", name, "", provides, requires_, &init);
#else
        Plugin::Impl::LoaderImpl::registerPlugin("bench", name, "", name, "", &init);
#endif
    }
} registrar;

} // namespace
