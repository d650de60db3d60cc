// A tiny plugin for the load benchmark. Copied under many names, it registers under the name
// of its own file, so every copy is a distinct plugin.
#include <Orto/PluginLoader/PluginLoader.h>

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
