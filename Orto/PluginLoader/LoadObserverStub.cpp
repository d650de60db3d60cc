// Temporary: the observer's defaults and its per-thread slot until the loader provides them.
#include <Orto/PluginLoader/LoadObserver.h>

namespace Plugin {

// Gives each observer callback a body that does nothing, so a subclass may leave out the events it
// has no use for, and keeps the installed observer in one slot per thread that the setter and the
// getter share.
LoadObserver::~LoadObserver() = default;
void LoadObserver::loadStarted(const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&) {}
void LoadObserver::directoryTried(const std::string&, bool) {}
void LoadObserver::directoryChosen(const std::string&) {}
void LoadObserver::listNotRead(const std::string&, const std::string&) {}
void LoadObserver::fileDecided(const FileDecision&) {}
void LoadObserver::pluginRegistered(const RegistrationRecord&) {}
void LoadObserver::sortFinished(const PluginGraph&, const std::string&) {}
void LoadObserver::initSkipped(const std::string&, const std::string&) {}
void LoadObserver::initStarted(const std::string&) {}
void LoadObserver::initFinished(const std::string&, double) {}
void LoadObserver::initThrew(const std::string&, const std::string&, double) {}
void LoadObserver::loadFinished(const std::string&) {}

namespace {
// Null on a thread that has installed nothing. An observer set on one thread is not seen by loads
// on another.
thread_local LoadObserver* installed = nullptr;
}

// Returning the old pointer lets a caller put it back later, so installations can nest.
LoadObserver* setLoadObserver(LoadObserver* observer) {
    LoadObserver* previous = installed;
    installed = observer;
    return previous;
}
LoadObserver* loadObserver() { return installed; }

} // namespace Plugin
