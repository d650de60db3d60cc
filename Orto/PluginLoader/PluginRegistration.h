// One-line static registration of a plugin, for plugin authors.
#pragma once

#include <Orto/PluginLoader/PluginLoader.h>

#include <type_traits>
#include <utility>

namespace Plugin {

/// Registers one plugin when the object is constructed, normally as a static object of the
/// plugin library, so that opening the library registers it:
///
///     static void startNet() { /* ... */ }
///     static Plugin::PluginRegistration net("demo", "net", "core", "ip tcp", "", startNet);
///
/// or, with the macro, `PLUGINLOADER_PLUGIN("demo", "net", "core", "ip tcp", "", startNet);`.
///
/// `init` is any callable taking no arguments (a function, a lambda); the loader calls it in
/// dependency order. To call a member, pass an object and a member function pointer.
/// The registration owns its init object, which lives as long as the registration (for a
/// static object, the library's whole life). The constructor never throws: it runs inside
/// dlopen, and a failed registration is already reported by the loader as an event.
template <typename Init> class PluginRegistration {
public:
    PluginRegistration(const char* loaderKey, const char* name, const char* pluginGroup,
                       const char* provides, const char* requires_, Init init) noexcept
        : caller_(std::move(init)) {
        try {
            Impl::LoaderImpl::registerPlugin(loaderKey, name, pluginGroup, provides, requires_,
                                             &caller_);
        } catch (...) {
            // Only building the argument strings can fail here; the plugin stays unregistered
            // and the sort reports whatever depended on it.
        }
    }

    PluginRegistration(const PluginRegistration&) = delete;
    PluginRegistration& operator=(const PluginRegistration&) = delete;

private:
    class Caller final : public LoaderInitCaller {
    public:
        explicit Caller(Init init) : init_(std::move(init)) {}
        void callInit() override { init_(); }

    private:
        Init init_;
    };

    Caller caller_;
};

/// Calls `(object.*member)()`: the init object for a plugin whose initialisation is a member.
template <typename T> class MemberInit {
public:
    MemberInit(T& object, void (T::*member)()) : object_(&object), member_(member) {}
    void operator()() const { (object_->*member_)(); }

private:
    T* object_;
    void (T::*member_)();
};

template <typename T> MemberInit(T&, void (T::*)()) -> MemberInit<T>;

} // namespace Plugin

#define PLUGINLOADER_CONCAT_INNER(a, b) a##b
#define PLUGINLOADER_CONCAT(a, b) PLUGINLOADER_CONCAT_INNER(a, b)

/// Registers a plugin from a static object of the library: key, name, group, provided
/// features, required features (blank-separated texts) and the init callable.
#define PLUGINLOADER_PLUGIN(loaderKey, name, pluginGroup, provides, requires_, init)               \
    static ::Plugin::PluginRegistration PLUGINLOADER_CONCAT(pluginLoaderRegistration_, __LINE__)(  \
        loaderKey, name, pluginGroup, provides, requires_, init)
