// The directory scan: which files of a plugin directory are admitted, and their opening.
#include <Orto/PluginLoader/PluginLoader.h>
#include <Orto/PluginLoader/Trace.h>
#include <tokenizer/Tokenizer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <iomanip>
#include <sys/stat.h>

namespace Plugin {
namespace Impl {

namespace {

// A stream that keeps failing would otherwise be read forever.
const int MaxConsecutiveReadFailures = 64;

class DirectoryStream {
public:
    explicit DirectoryStream(DIR* dir) : dir_(dir) {}
    ~DirectoryStream() { ::closedir(dir_); }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

int readEntry(DIR* dir, struct dirent* entry, struct dirent** result) {
    // readdir_r is deprecated in glibc, but the scan's own entry record keeps the name of
    // the last entry for the failure events, which readdir cannot promise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ::readdir_r(dir, entry, result);
#pragma GCC diagnostic pop
}

} // namespace

void SorterLoader::createGraphNodesForDirectory(const std::string& dir,
                                                const std::string& pluginFiles) {
    const Orto::Tokenizer names(pluginFiles, " \t");
    if (!names.empty()) {
        for (const std::string& name : names)
            createGraphNodeForLibrary(dir, name);
        return;
    }

    DIR* opened = ::opendir(dir.c_str());
    if (!opened)
        throw Exception("Cannot open directory: " + dir + " " + std::strerror(errno));
    DirectoryStream stream(opened);

    struct dirent entry;
    std::memset(&entry, 0, sizeof entry);
    bool anyEntryRead = false;
    int consecutiveFailures = 0;
    for (;;) {
        struct dirent* result = nullptr;
        if (readEntry(stream.get(), &entry, &result) != 0) {
            // Before the first entry the record holds no name; the directory says more.
            Vorn::log(loadFailedEvent(), anyEntryRead ? std::string(entry.d_name) : dir,
                      " readdir_r failed ");
            if (++consecutiveFailures >= MaxConsecutiveReadFailures) {
                PLUGIN_TRACE(0, "createGraphNodesForDirectory",
                             "Giving up reading directory " << dir << " after "
                                                            << consecutiveFailures
                                                            << " failed reads in a row");
                return;
            }
            continue;
        }
        consecutiveFailures = 0;
        if (!result)
            return;
        anyEntryRead = true;
        const std::string name = entry.d_name;
        try {
            createGraphNodeForEntry(dir, name, entry.d_type);
        } catch (const Exception& e) {
            Vorn::log(loadFailedEvent(), name, e.what());
        }
    }
}

namespace {

// dlopen of a named pipe waits for a writer, and of a device reads whatever it streams.
bool isSpecialFile(unsigned char entryType) {
    return entryType == DT_FIFO || entryType == DT_SOCK || entryType == DT_CHR ||
           entryType == DT_BLK;
}

bool isSpecialFile(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

Exception notARegularFile(const std::string& path) {
    return Exception(" Cannot open library: " + path + " " + path + ": not a regular file");
}

} // namespace

void SorterLoader::createGraphNodeForLibrary(const std::string& dir, const std::string& name) {
    createGraphNodeForEntry(dir, name, DT_UNKNOWN);
}

void SorterLoader::createGraphNodeForEntry(const std::string& dir, const std::string& name,
                                           unsigned char entryType) {
    if (!name.empty() && name[0] == '.')
        return;
    const std::string path = dir + "/" + name;

    if (const char* limitText = std::getenv(CtimeEnvVar)) {
        errno = 0;
        const double ctimeLimit = std::strtod(limitText, nullptr);
        if (errno != 0)
            throw Exception(std::string("Cannot strtod: ") + CtimeEnvVar + "=" + limitText +
                            ": " + std::strerror(errno));
        struct stat status;
        if (::stat(path.c_str(), &status) != 0)
            throw Exception("Cannot stat: " + path + " " + std::strerror(errno));
        // Stored to a double so that x87 extended precision cannot tip the comparison.
        volatile double roundedCtime = static_cast<double>(status.st_ctim.tv_nsec) / 1e9 +
                                       static_cast<double>(status.st_ctim.tv_sec);
        const double fileCtime = roundedCtime;
        if (isSpecialFile(status.st_mode))
            entryType = DT_FIFO;
        PLUGIN_TRACE(3, "createGraphNodeForLibrary",
                     "Plugin: " << path << " fileCtime: " << std::fixed << std::setprecision(12)
                                << fileCtime << " ctimeLimit: " << ctimeLimit);
        if (fileCtime > ctimeLimit) {
            PLUGIN_TRACE(1, "createGraphNodeForLibrary",
                         "Skipping plugin: " << path << " fileCtime: " << std::fixed
                                             << std::setprecision(12) << fileCtime
                                             << " ctimeLimit: " << ctimeLimit);
            return;
        }
    }

    if (!jsonPluginFileParser_.canLoad(dir, name)) {
        PLUGIN_TRACE(1, "createGraphNodeForLibrary",
                     "Skipping plugin: " << path
                                         << " not present in /bld/deps/<pkg>/CppPlugin.json"
                                         << std::endl);
        return;
    }

    // Only types already known are refused: finding out would cost a system call per file,
    // a good part of what the open itself costs.
    if (isSpecialFile(entryType))
        throw notARegularFile(path);
    if (!::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        const char* reason = ::dlerror();
        throw Exception(" Cannot open library: " + path + " " + (reason ? reason : ""));
    }
}

} // namespace Impl
} // namespace Plugin
