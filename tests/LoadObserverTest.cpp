// The load observer: every decision of a load, in order, through real plugin libraries.
#include "support/LoaderFixture.h"

#include <Orto/PluginLoader/LoadObserver.h>
#include <Orto/PluginLoader/LoadReport.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <stdexcept>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

const char* outcomeText(Plugin::FileDecision::Outcome outcome) {
    switch (outcome) {
    case Plugin::FileDecision::Outcome::Opened:
        return "opened";
    case Plugin::FileDecision::Outcome::Skipped:
        return "skipped";
    case Plugin::FileDecision::Outcome::Failed:
        return "failed";
    case Plugin::FileDecision::Outcome::Deferred:
        return "deferred";
    }
    // Reached only when the value matches none of the four cases, so the function still returns a
    // readable text.
    return "?";
}

// Writes each callback as one line, with paths below the temporary root shortened to "ROOT".
class LineObserver : public Plugin::LoadObserver {
public:
    explicit LineObserver(std::string root) : root_(std::move(root)) {}

    // The unnamed fourth string is left out of the line, so no expectation built on these lines
    // depends on it.
    void loadStarted(const std::string& key, const std::string& dir, const std::string& files,
                     const std::string&, const std::string& group) override {
        add("start " + key + " " + dir + " [" + files + "] " + group);
    }
    void directoryTried(const std::string& candidate, bool exists) override {
        add("tried " + candidate + (exists ? " yes" : " no"));
    }
    void directoryChosen(const std::string& dir) override { add("chosen " + dir); }
    void listNotRead(const std::string& list, const std::string& reason) override {
        add("list-not-read " + list + ": " + reason);
    }
    // The reason and its colon appear only when there is a reason, so an opened file gives "file
    // ROOT/p/libAlpha.so opened" and a hidden one ends in "skipped: hidden name".
    void fileDecided(const Plugin::FileDecision& d) override {
        add("file " + d.path + " " + outcomeText(d.outcome) +
            (d.reason.empty() ? "" : ": " + d.reason));
        // Times vary from run to run, so they are summed here instead of being written into lines
        // that are compared exactly.
        if (d.outcome == Plugin::FileDecision::Outcome::Opened)
            openSeconds += d.seconds;
    }
    // An empty file leaves the line ending in "from " with its blank, which the test of a host
    // registration expects literally. Only a rejection adds the error and the file that registered
    // first.
    void pluginRegistered(const Plugin::RegistrationRecord& r) override {
        add("registered " + r.key + "/" + r.name + " from " + r.file +
            (r.accepted ? "" : " rejected: " + r.error + " first from " + r.firstFile));
    }
    void sortFinished(const PluginGraph&, const std::string& error) override {
        add("sorted" + (error.empty() ? "" : ": " + error));
    }
    void initSkipped(const std::string& name, const std::string& reason) override {
        add("init-skipped " + name + " " + reason);
    }
    void initStarted(const std::string& name) override { add("init " + name); }
    void initFinished(const std::string& name, double) override { add("inited " + name); }
    void initThrew(const std::string& name, const std::string& what, double) override {
        add("init-threw " + name + ": " + what);
    }
    void loadFinished(const std::string& error) override {
        add("finished" + (error.empty() ? "" : ": " + error));
    }

    std::vector<std::string> lines;
    double openSeconds = 0;

private:
    void add(std::string line) {
        // Replaces each occurrence, since a reason may repeat the path and a search path may hold
        // it too. The search restarts at the front each time and ends because "ROOT" brings no new
        // match; an empty root_ would match at 0 for ever.
        for (std::size_t at; (at = line.find(root_)) != std::string::npos;)
            line.replace(at, root_.size(), "ROOT");
        lines.push_back(line);
    }
    std::string root_;
};

// Throws from every callback.
class ThrowingObserver : public Plugin::LoadObserver {
public:
    void loadStarted(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
        throw std::runtime_error("observer");
    }
    // An int does not derive from std::exception, so a handler for that class alone would let this
    // one through into the load.
    void fileDecided(const Plugin::FileDecision&) override { throw 42; }
    void pluginRegistered(const Plugin::RegistrationRecord&) override {
        throw std::runtime_error("observer");
    }
    void initStarted(const std::string&) override { throw std::runtime_error("observer"); }
    void loadFinished(const std::string&) override { throw std::runtime_error("observer"); }
};

// Installs an observer for one test case.
class Installed {
public:
    // Keeps the observer that was set before, so that the destructor puts it back and scopes can
    // nest. The observer is held by pointer and must outlive this object.
    explicit Installed(Plugin::LoadObserver& observer)
        : previous_(Plugin::setLoadObserver(&observer)) {}
    ~Installed() { Plugin::setLoadObserver(previous_); }

private:
    Plugin::LoadObserver* previous_;
};

} // namespace

class LoadObserver : public LoaderFixture {
protected:
    // Members are built in the order they are declared, so observer_ exists before it is installed
    // and is uninstalled before it is destroyed. root_ belongs to the base class and is ready
    // before both.
    LoadObserver() : observer_(root_.path()), installed_(observer_) {}
    LineObserver observer_;
    Installed installed_;
};

TEST_F(LoadObserver, AListedLoadIsReportedDecisionByDecisionInOrder) {
    makePluginDir("p", {"libAlpha.so", "libBeta.so", "libGamma.so"});
    // The list names gamma first and alpha last, yet the decisions are expected in name order,
    // with the hidden name ahead of the libraries. The group "core" takes in alpha and beta, so
    // gamma is sorted but its init is skipped.
    load("p", "libGamma.so .hidden.so libBeta.so libAlpha.so", "core");
    EXPECT_THAT(
        observer_.lines,
        ElementsAre(
            "start test p [libGamma.so .hidden.so libBeta.so libAlpha.so] core", "tried ROOT/p yes",
            "chosen ROOT/p", "file ROOT/p/.hidden.so skipped: hidden name",
            // A plugin registers while its library is being opened.
            "registered test/alpha from ROOT/p/libAlpha.so", "file ROOT/p/libAlpha.so opened",
            "registered test/beta from ROOT/p/libBeta.so", "file ROOT/p/libBeta.so opened",
            "registered test/gamma from ROOT/p/libGamma.so", "file ROOT/p/libGamma.so opened",
            "sorted", "init alpha", "inited alpha", "init beta", "inited beta",
            "init-skipped gamma other-group", "finished"));
    // Only opened files add to the sum, so a positive value shows that the time of an open reaches
    // the observer.
    EXPECT_GT(observer_.openSeconds, 0.0);
}

TEST_F(LoadObserver, FailuresSkipsAndRejectionsNameTheirFiles) {
    const std::string dir = makePluginDir("p", {"libLone.so"});
    // The same library under a second file name registers the same plugin name and key again,
    // which is what produces the rejection below.
    TestSupport::copyFile(TestSupport::fixturePlugin("libLone.so"), dir + "/libLoneCopy.so");
    // 4096 bytes are enough for the dynamic loader to read a whole header, so it complains of the
    // header's content and not of a file that is too short.
    root_.write("p/notes.so", std::string(4096, 'x'));
    // An empty file could not be opened as a library, so a "skipped" line shows that the name
    // alone decided.
    root_.write("p/.hidden.so", "");
    load("p");
    EXPECT_THAT(observer_.lines, Contains("file ROOT/p/.hidden.so skipped: hidden name"));
    EXPECT_THAT(observer_.lines, Contains("file ROOT/p/notes.so failed: ROOT/p/notes.so: "
                                          "invalid ELF header"));
    // Whichever copy the directory yields first registers; the other is the duplicate.
    std::vector<std::string> registrations;
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test.
    for (const std::string& line : observer_.lines)
        if (line.rfind("registered ", 0) == 0)
            registrations.push_back(line);
    // Stops the test here if a line is lacking, because both elements are indexed below.
    ASSERT_EQ(registrations.size(), 2u);
    const bool copyFirst = registrations[0].find("libLoneCopy.so") != std::string::npos;
    const std::string first = copyFirst ? "ROOT/p/libLoneCopy.so" : "ROOT/p/libLone.so";
    const std::string second = copyFirst ? "ROOT/p/libLone.so" : "ROOT/p/libLoneCopy.so";
    // The rejected line must name both files: the one that lost after "from", and the one that
    // holds the name after "first from".
    EXPECT_EQ(registrations[1], "registered test/lone from " + second +
                                    " rejected: Plugin lone is already being registered. "
                                    "first from " +
                                    first);
}

TEST_F(LoadObserver, AThrowingInitIsNamedAndARegistrationFromTheHostHasNoFile) {
    makePluginDir("p", {"libThrowsStdException.so"});
    // Registered directly, with no library being opened, so the record carries no file.
    Plugin::Impl::LoaderImpl::registerPlugin("other", "hosted", "", "", "", nullptr);
    EXPECT_THROW(load("p"), std::runtime_error);
    EXPECT_THAT(observer_.lines, Contains("registered other/hosted from "));
    EXPECT_THAT(observer_.lines, Contains("init-threw stdthrower: init of stdthrower failed"));
    // The exception leaves load(), and the observer still hears the end of the load, with the
    // exception's text, as its last line.
    EXPECT_EQ(observer_.lines.back(), "finished: init of stdthrower failed");
}

TEST_F(LoadObserver, ASortFailureAndAMissingDirectoryAreReported) {
    makePluginDir("p", {"libNeedy.so"});
    EXPECT_THROW(load("p"), Plugin::Exception);
    // The feature name is quoted with its trailing blank, so the message shows why "nothere "
    // matches nothing.
    const std::string error = "needy requires \"nothere \" - not provided by any known plugin";
    EXPECT_THAT(observer_.lines, Contains("sorted: " + error));
    EXPECT_EQ(observer_.lines.back(), "finished: " + error);

    // The same observer hears both loads, so the lines of the first must go before the second is
    // judged.
    observer_.lines.clear();
    // The search path holds two roots separated by a colon. Neither has the directory, so both are
    // tried and reported before the load throws.
    EXPECT_THROW(Plugin::Impl::LoaderImpl::loadPlugins("test", "absent", "",
                                                       root_.path() + ":/nonexistent", ""),
                 Plugin::Exception);
    EXPECT_THAT(observer_.lines, Contains("tried ROOT/absent no"));
    EXPECT_THAT(observer_.lines, Contains("tried /nonexistent/absent no"));
    EXPECT_EQ(observer_.lines.back(),
              "finished: Cannot find plugin directory absent anywhere in ROOT:/nonexistent");
}

TEST_F(LoadObserver, AConfiguredListThatCannotBeReadIsReportedAtEveryLoad) {
    makePluginDir("p", {"libLone.so"});
    // The comma before the bracket is the error. Counting from 0, the brace is at 0, the opening
    // bracket at 6, the comma at 19 and the closing bracket at 20, which is the offset the
    // expected reason gives.
    root_.write("malformed.json", "{\"p\": [\"libLone.so\",]}");
    const struct {
        const char* name;
        std::string list;
        std::string reason;
    } cases[] = {
        {"missing", "ROOT/absent.json", "it does not open: No such file or directory"},
        {"malformed", "ROOT/malformed.json", "Error parsing JSON at offset 20: Invalid value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::EnvGuard package("V9_CURRENT_PACKAGE", "pkg");
        // Drops the four characters of "ROOT" and puts the real root in front, so
        // "ROOT/absent.json" names a file below the temporary root. The observer shortens that
        // path again, and the line matches c.list.
        TestSupport::EnvGuard path("TEST_PLUGIN_JSON_FPATH",
                                   root_.path() + c.list.substr(std::string("ROOT").size()));
        TestSupport::EnvGuard mock("V9_MOCK", "1");
        // Each new key reads the list again; the observer hears of it at the load.
        const std::string key = std::string("list-") + c.name;
        observer_.lines.clear();
        // No throw is expected here: a list that cannot be read is reported, and the load itself
        // must still return normally.
        Plugin::Impl::LoaderImpl::loadPlugins(key, "p", "", root_.path(), "");
        EXPECT_THAT(observer_.lines, Contains("list-not-read " + c.list + ": " + c.reason));
    }
}

using LoadObserverThrowing = LoaderFixture;

TEST_F(LoadObserverThrowing, AnObserverThatThrowsChangesNothing) {
    ThrowingObserver observer;
    Installed installed(observer);
    makePluginDir("p", {"libAlpha.so", "libBeta.so"});
    EXPECT_NO_THROW(load("p", "libAlpha.so libBeta.so"));
    EXPECT_THAT(inits(), ElementsAre("init:alpha", "init:beta"));
    // The exceptions the observer throws must not turn up as loader events either.
    EXPECT_TRUE(recorder_.events.empty());
}

namespace {

// On the first registration it hears of, loads or registers under that registration's key,
// keeping what the call threw.
class ReenteringObserver : public Plugin::LoadObserver {
public:
    ReenteringObserver(bool loads, std::string root) : loads_(loads), root_(std::move(root)) {}
    void pluginRegistered(const Plugin::RegistrationRecord& record) override {
        // The flag is set before the nested call, so a registration heard during that call returns
        // at once instead of entering the loader again and again.
        if (entered_)
            return;
        entered_ = true;
        try {
            if (loads_)
                Plugin::Impl::LoaderImpl::loadPlugins(record.key, "p", "", root_, "");
            else
                Plugin::Impl::LoaderImpl::registerPlugin(record.key, "nested", "", "", "", nullptr);
        } catch (const Plugin::Exception& e) {
            // Catching here keeps the refusal inside the callback, so the outer load goes on and
            // the test can read the text afterwards.
            errors.push_back(e.what());
        }
    }
    std::vector<std::string> errors;

private:
    bool loads_;
    std::string root_;
    bool entered_ = false;
};

} // namespace

TEST_F(LoadObserverThrowing, AnObserverReenteringItsKeyFromARegistrationGetsAClearError) {
    const struct {
        bool loads;
        const char* fixture;
        // A nested load is refused with an exception, while a nested registration throws nothing
        // and leaves only an event. That is why the second case expects an empty list here.
        std::vector<std::string> errors;
        std::vector<std::string> events;
    } cases[] = {
        {true,
         "libAlpha.so",
         {"Cannot load plugins of key test while its plugin alpha is being registered"},
         {"from directory p|Cannot load plugins of key test while its plugin alpha is being "
          "registered"}},
        {false,
         "libBeta.so",
         {},
         {"nested|Cannot register plugin nested under key test while its plugin beta is being "
          "registered"}},
    };
    // Counts the rounds: the loader must hold one plugin after the first and two after the second,
    // so neither refused call may leave an entry behind.
    std::size_t registered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Each round gets its own directory, none of them called "p". The observer asks for "p",
        // and the expected refusal speaks of the registration under way, not of a directory that
        // cannot be found.
        const std::string dir = std::string("dir-") + c.fixture;
        makePluginDir(dir, {c.fixture});
        recorder_.clear();
        ReenteringObserver observer(c.loads, root_.path());
        // A load that waits on itself must end the test, not hang it.
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        // The load runs on a second thread so that this one stays free to notice that it never
        // ends.
        std::thread loading([&] {
            Installed installed(observer);
            load(dir);
            done.set_value();
        });
        if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "a load re-entered from its observer hangs\n");
            // The stuck thread can be neither joined nor destroyed while joinable. _Exit ends the
            // process without running destructors or exit handlers, which might wait for the same
            // load.
            std::_Exit(1);
        }
        // The promise is fulfilled before Installed leaves its scope in the thread. Joining makes
        // sure the observer is uninstalled before it is read here and destroyed at the end of the
        // round.
        loading.join();
        EXPECT_EQ(observer.errors, c.errors);
        EXPECT_EQ(recorder_.eventArgs(), c.events);
        EXPECT_EQ(loader().pluginInfos_.size(), ++registered);
    }
}

TEST_F(LoadObserver, TheEndingWatchKeepsTheHandlersAndTheStackThatAPluginInstalled) {
    const std::string dir = makePluginDir("p", {"libHandler.so"});
    {
        Plugin::LoadRecorder recorder;
        // The callback does nothing, because the test is about what the watch leaves in place and
        // not about what it reports.
        recorder.watchInitEndings("test", [](const Plugin::LoadReport&) {}, {});
        Plugin::LoadRecorder::Installed installed(recorder);
        load("p");
    }
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this cannot run
    // its constructor again and install the handler afresh.
    void* library = ::dlopen((dir + "/libHandler.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto action = reinterpret_cast<void (*)(int)>(::dlsym(library, "handlerFixtureAction"));
    const auto stackOf = reinterpret_cast<void* (*)()>(::dlsym(library, "handlerFixtureStack"));
    // Both must be found before going on, since stackOf is called below.
    ASSERT_TRUE(action && stackOf);
    // Installed at the open (the library's constructor) and in the init.
    for (int signal : {SIGSYS, SIGTRAP}) {
        struct sigaction now;
        // A null new action makes sigaction only report the current one.
        ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, action) << "signal " << signal;
    }
    stack_t stack;
    // The alternate signal stack belongs to a thread. The query can see the plugin's stack because
    // load() ran on this same thread.
    ASSERT_EQ(::sigaltstack(nullptr, &stack), 0);
    EXPECT_EQ(stack.ss_sp, stackOf());
}
