// The package's JSON plugin list: finding and reading the file, and the admission check.
#include "admission/Admission.h"
#include "admission/PatternMatcher.h"
#include "support/Assert.h"
#include "support/Environment.h"
#include "support/ListScope.h"
#include "support/Trace.h"
#include "system/System.h"
#include <Orto/PluginLoader/PluginLoader.h>
#include <Vorn/ErrorLine.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <mutex>
#include <new>

namespace Plugin {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// rapidjson's own allocator hands a null pointer on exhaustion to code that writes through
// it; a deep or huge list file must end in std::bad_alloc instead.
class ThrowingAllocator {
public:
    [[maybe_unused]] static const bool kNeedFree = true;
    void* Malloc(std::size_t size) {
        if (size == 0)
            return nullptr;
        void* memory = std::malloc(size);
        if (!memory)
            throw std::bad_alloc();
        return memory;
    }
    void* Realloc(void* original, std::size_t, std::size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        void* memory = std::realloc(original, newSize);
        if (!memory)
            throw std::bad_alloc();
        return memory;
    }
    static void Free(void* memory) { std::free(memory); }
};

using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<ThrowingAllocator>,
                               ThrowingAllocator>;

// The recursive parser overflows the stack on deep nesting (a few thousand levels on a small
// thread stack); the iterative one keeps its state on the heap.
const unsigned ParseFlags = rapidjson::kParseIterativeFlag;

const char* const CppPluginSwitchVar = "CPP_PLUGIN_LOADING_FROM_DEPS";
const char* const MorvelProfilesSwitchVar = "MORVEL_PROFILES_PLUGIN_LOADING_FROM_DEPS";

bool isSetTo(const char* value, const char* expected) {
    return value && std::strcmp(value, expected) == 0;
}

} // namespace

const char* const JsonPluginFileParser::JsonExt = ".json";
const char* const JsonPluginFileParser::DepsDir = "/bld/deps/";
const char* const JsonPluginFileParser::TestPluginJsonFPathEnvVar = "TEST_PLUGIN_JSON_FPATH";
const char* const JsonPluginFileParser::CurPkgEnvVar = "V9_CURRENT_PACKAGE";
const char* const JsonPluginFileParser::MockEnvVar = "V9_MOCK";
const unsigned int JsonPluginFileParser::BufSize;

// Matchers by plugin name, each built once from its pattern text. Wildcard-shaped
// alternatives never reach the regular-expression engine, which costs more than a dlopen at a
// hundred alternatives. A pattern's error is found once and thrown by every later call. An
// engine's expression holds the character classes of the global locale it was built under, so
// a change of that locale drops such matchers. The mutex also guards `pluginMap_` against a
// parse() on another thread, which sets `parsed_` with an atomic store once the map is
// complete; it is never held while a trace is written or a subject goes to the engine.
struct JsonPluginFileParser::Compiled {
    // A pattern is known by its whole text: a rewrite anywhere in it, in place or not, is seen.
    // A walk over a directory compares it once (Impl::ListCheck): at a thousand alternatives
    // the comparison costs more than the rest of a file's admission.
    struct Entry {
        std::string text;
        std::shared_ptr<const Impl::PatternMatcher> matcher;

        bool holds(const std::string& current) const { return current == text; }
    };

    std::mutex mutex;
    // Under `mutex`: why the last parse() of a list that the environment names failed.
    bool listFailed = false;
    std::string failedList;
    std::string failure;
    std::locale locale;
    std::map<std::string, Entry> byName;
    // Names that the list does not hold: the empty text, which admits the empty sub path alone.
    const std::shared_ptr<const Impl::PatternMatcher> unnamed =
        std::make_shared<const Impl::PatternMatcher>(std::string());

    // Under `mutex`. `distinctNames` bounds the names in use; holding more means some are stale.
    std::shared_ptr<const Impl::PatternMatcher>
    matcher(const std::string& name, const std::string& text, std::size_t distinctNames) {
        auto found = byName.find(name);
        if (found != byName.end() && found->second.holds(text)) {
            if (!found->second.matcher->usesEngine() || std::locale() == locale)
                return found->second.matcher;
        }
        auto built = std::make_shared<const Impl::PatternMatcher>(text);
        if (built->usesEngine()) {
            const std::locale global;
            if (!(global == locale)) {
                for (auto entry = byName.begin(); entry != byName.end();)
                    entry = entry->second.matcher->usesEngine() ? byName.erase(entry) : ++entry;
                locale = global;
            }
        }
        if (byName.size() >= distinctNames)
            byName.clear();
        byName[name] = Entry{text, built};
        return built;
    }
};

JsonPluginFileParser::JsonPluginFileParser(const std::string& pluginType)
    : parsed_(false), pluginType_(pluginType), compiled_(new Compiled()) {}

JsonPluginFileParser::~JsonPluginFileParser() = default;

int JsonPluginFileParser::parse() {
    PLUGIN_ASSERT(!parsed_, "int Plugin::JsonPluginFileParser::parse()");

    const char* const package = Impl::environmentValue(CurPkgEnvVar);
    if (!package) {
        PLUGIN_TRACE(1, "parse", CurPkgEnvVar << " env is not set");
        return -1;
    }

    const char* switchVar = nullptr;
    if (pluginType_ == "CppPlugin")
        switchVar = CppPluginSwitchVar;
    else if (pluginType_ == "MorvelMountProfiles")
        switchVar = MorvelProfilesSwitchVar;
    PLUGIN_ASSERT(switchVar != nullptr, "int Plugin::JsonPluginFileParser::parse()");
    if (isSetTo(Impl::environmentValue(switchVar), "0")) {
        PLUGIN_TRACE(1, "parse",
                     "Deps based plugin is explicitly disabled: " << switchVar << " is set to 0 ");
        return -1;
    }

    const char* const testPath = Impl::environmentValue(TestPluginJsonFPathEnvVar);
    const std::string path = testPath
                                 ? std::string(testPath)
                                 : DepsDir + std::string(package) + "/" + pluginType_ + JsonExt;

    PLUGIN_TRACE(5, "parse", "Opening file: " << path);
    bool notRegular = false;
    File file(Impl::System::openForReading(path, notRegular));
    if (!file) {
        recordFailure(path, notRegular ? std::string("not a regular file")
                                       : std::string("it does not open: ") + std::strerror(errno));
        if (isSetTo(Impl::environmentValue(MockEnvVar), "1"))
            return -1;
        const std::string message =
            "Unable to open file: " + path + (notRegular ? ": not a regular file" : "");
        PLUGIN_TRACE(0, "parse", message);
        Vorn::writeErrorLine(message);
        return -1;
    }

    Document document;
    bool byteAtError = false;
    {
        char buffer[BufSize];
        rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
        document.ParseStream<ParseFlags>(stream);
        byteAtError = stream.Peek() != '\0';
    }
    file.reset();

    if (document.HasParseError() || !document.IsObject()) {
        rapidjson::ParseErrorCode code = document.GetParseError();
        // The iterative parser calls a document empty when its first byte cannot begin a
        // value; the recursive one, whose texts the list's users know, calls the byte invalid.
        if (code == rapidjson::kParseErrorDocumentEmpty && byteAtError)
            code = rapidjson::kParseErrorValueInvalid;
        const std::string message = "Error parsing JSON at offset " +
                                    std::to_string(document.GetErrorOffset()) + ": " +
                                    rapidjson::GetParseError_En(code);
        recordFailure(path, message);
        PLUGIN_TRACE(0, "parse", message);
        Vorn::writeErrorLine(message);
        return -1;
    }

    // Built aside so that a rejected file leaves nothing behind in pluginMap_.
    std::map<std::string, std::string> entries;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        // Names are taken up to a NUL; members whose names agree that far are duplicates.
        const std::string pluginName = member->name.GetString();
        auto entry = entries.lower_bound(pluginName);
        if (entry == entries.end() || entry->first != pluginName) {
            const auto& pluginFileSubPaths = member->value;
            if (!pluginFileSubPaths.IsArray()) {
                const std::string message = "Error in JSON plugin list " + path + ": member \"" +
                                            pluginName + "\" is not an array";
                recordFailure(path, message);
                PLUGIN_TRACE(0, "parse", message);
                Vorn::writeErrorLine(message);
                return -1;
            }
            std::string fileSubPathRe;
            for (rapidjson::SizeType index = 0; index < pluginFileSubPaths.Size(); ++index) {
                const auto& element = pluginFileSubPaths[index];
                if (!element.IsString()) {
                    const std::string message = "Error in JSON plugin list " + path + ": element " +
                                                std::to_string(index) + " of member \"" +
                                                pluginName + "\" is not a string";
                    recordFailure(path, message);
                    PLUGIN_TRACE(0, "parse", message);
                    Vorn::writeErrorLine(message);
                    return -1;
                }
                const char* const fileSubPath = element.GetString();
                if (!fileSubPathRe.empty())
                    fileSubPathRe += '|';
                if (std::strpbrk(fileSubPath, "*?"))
                    fileSubPathRe += expandPathToRe(fileSubPath);
                else
                    fileSubPathRe += fileSubPath;
            }
            entry = entries.emplace_hint(entry, pluginName, "^(" + fileSubPathRe + ")$");
        }
        PLUGIN_TRACE(5, "parse",
                     "PluginName: " << pluginName << " FileSubPathRe: " << entry->second);
    }

    // An entry already present for a name stays as it is.
    std::lock_guard<std::mutex> lock(compiled_->mutex);
    pluginMap_.merge(entries);
    __atomic_store_n(&parsed_, true, __ATOMIC_RELEASE);
    compiled_->listFailed = false;
    return 0;
}

void JsonPluginFileParser::recordFailure(const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> lock(compiled_->mutex);
    compiled_->listFailed = true;
    compiled_->failedList = path;
    compiled_->failure = reason;
}

bool JsonPluginFileParser::listFailure(std::string& path, std::string& reason) const {
    std::lock_guard<std::mutex> lock(compiled_->mutex);
    if (parsed_ || !compiled_->listFailed)
        return false;
    path = compiled_->failedList;
    reason = compiled_->failure;
    return true;
}

std::string JsonPluginFileParser::expandPathToRe(const std::string& path) {
    std::string re;
    re.reserve(path.size() * 2);
    for (const char c : path) {
        if (c == '*')
            re += ".*";
        else if (c == '?')
            re += '.';
        else
            re += c;
    }
    return re;
}

bool JsonPluginFileParser::canLoad(std::string dirName, std::string fileSubPath) {
    return Impl::ListCheck::answer(*this, dirName, fileSubPath, nullptr);
}

bool JsonPluginFileParser::canLoad(std::string path) {
    // An unread list is answered by the two-argument form, which reads parsed_ safely.
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return true;
    return canLoad(path.substr(0, slash), path.substr(slash + 1));
}

namespace Impl {

ListCheck::ListCheck() = default;
ListCheck::~ListCheck() = default;

const PatternMatcher& ListCheck::matcherFor(JsonPluginFileParser& parser, const std::string& name) {
    // Once parse() has published the map the library never writes it again, so reading it
    // needs no lock; the matchers are shared between threads and do.
    const auto& map = parser.pluginMap_;
    // A list of one plugin directory, the usual case, needs one comparison.
    const bool sole = map.size() == 1 && map.begin()->first == name;
    const auto entry = sole ? map.begin() : map.find(name);
    if (entry == map.end())
        return *parser.compiled_->unnamed;
    const std::string& text = entry->second;
    if (matcher_ && map.size() == mapSize_ && &*entry == node_ && text.data() == text_ &&
        text.size() == textSize_ && (!matcher_->usesEngine() || std::locale() == locale_))
        return *matcher_;
    {
        std::lock_guard<std::mutex> lock(parser.compiled_->mutex);
        matcher_ = parser.compiled_->matcher(name, text, map.size());
    }
    mapSize_ = map.size();
    node_ = &*entry;
    text_ = text.data();
    textSize_ = text.size();
    if (matcher_->usesEngine())
        locale_ = std::locale();
    return *matcher_;
}

std::string::size_type ListCheck::locate(const std::string& dirName, bool testMode,
                                         std::string& pluginDirName,
                                         std::string::size_type& slash) {
    const std::string::size_type start = governedStart(dirName, testMode);
    if (start == std::string::npos)
        return start;
    slash = dirName.find('/', start);
    pluginDirName.assign(dirName, start, slash == std::string::npos ? slash : slash - start);
    return start;
}

bool ListCheck::answer(JsonPluginFileParser& parser, const std::string& dirName,
                       const std::string& fileSubPath, ListCheck* walk) {
    // An atomic read: a list read by another thread's new loader is published by parse() with
    // a matching store, and a load without a list pays no lock.
    if (!__atomic_load_n(&parser.parsed_, __ATOMIC_ACQUIRE))
        return true;

    static EnvironmentName testPath{JsonPluginFileParser::TestPluginJsonFPathEnvVar};
    const bool testMode = environmentValue(testPath) != nullptr;
    std::string ownName;
    std::string::size_type slash;
    if (walk) {
        // A walk asks about one directory, and the variable seldom changes during it.
        if (!walk->located_ || testMode != walk->testMode_ || dirName != walk->dir_) {
            walk->located_ = false;
            walk->start_ = locate(dirName, testMode, walk->name_, walk->slash_);
            walk->dir_ = dirName;
            walk->testMode_ = testMode;
            walk->located_ = true;
        }
        if (walk->start_ == std::string::npos)
            return true;
        slash = walk->slash_;
    } else if (locate(dirName, testMode, ownName, slash) == std::string::npos) {
        return true;
    }
    const std::string& pluginDirName = walk ? walk->name_ : ownName;
    std::string joined;
    if (slash != std::string::npos) {
        joined.reserve(dirName.size() - slash + fileSubPath.size());
        joined.append(dirName, slash + 1, std::string::npos).append(1, '/').append(fileSubPath);
    }
    const std::string& pluginFileSubPath = slash == std::string::npos ? fileSubPath : joined;

    std::shared_ptr<const PatternMatcher> held;
    const PatternMatcher* matcher;
    if (walk) {
        matcher = &walk->matcherFor(parser, pluginDirName);
    } else {
        JsonPluginFileParser::Compiled& compiled = *parser.compiled_;
        std::lock_guard<std::mutex> lock(compiled.mutex);
        const auto entry = parser.pluginMap_.find(pluginDirName);
        held = entry == parser.pluginMap_.end()
                   ? compiled.unnamed
                   : compiled.matcher(pluginDirName, entry->second, parser.pluginMap_.size());
        matcher = held.get();
    }
    PLUGIN_TRACE(5, "canLoad",
                 "PluginDirName: " << pluginDirName << " PluginFileSubPath: " << pluginFileSubPath);
    const bool allowed = matcher->matches(pluginFileSubPath);

    PLUGIN_TRACE(1, "canLoad",
                 (allowed ? "Allowed to load Plugin: " : "Not allowed to load Plugin: ")
                     << pluginDirName << "/" << pluginFileSubPath);
    return allowed;
}

} // namespace Impl

} // namespace Plugin
