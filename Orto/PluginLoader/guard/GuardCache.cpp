// The guard's verdict cache: a text file of one verdict a line, closed by a line that counts
// them and checksums everything before it, so that a torn or edited file is recognised.
#include "guard/GuardCache.h"
#include "system/System.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#ifndef PLUGINLOADER_VERSION
#error "PLUGINLOADER_VERSION must name the loader's version"
#endif

namespace Plugin {
namespace Impl {

#if defined(__x86_64__) && defined(__ILP32__)
const char* const GuardCache::Architecture = "x32";
#elif defined(__x86_64__)
const char* const GuardCache::Architecture = "x86_64";
#elif defined(__i386__)
const char* const GuardCache::Architecture = "i386";
#elif defined(__aarch64__)
const char* const GuardCache::Architecture = "aarch64";
#elif defined(__arm__)
const char* const GuardCache::Architecture = "arm";
#else
const char* const GuardCache::Architecture = "unknown";
#endif
const char* const GuardCache::LoaderVersion = PLUGINLOADER_VERSION;

namespace {

const char* const Magic = "pluginloader-guard-cache 1\n";
const char* const EndWord = "end ";

std::uint64_t fnv1a(const char* data, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool unescaped(const char* text, std::size_t length, std::string& out) {
    if (!std::memchr(text, '\\', length)) {
        out.assign(text, length);
        return true;
    }
    out.clear();
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == length)
            return false;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

/// A field of a line: where it starts and how long it is.
struct Field {
    const char* text;
    std::size_t length;
    bool is(const char* word) const {
        return std::strlen(word) == length && std::memcmp(text, word, length) == 0;
    }
};

/// Decimal digits, with a leading "-" where Integer is signed; false on anything else or on
/// overflow.
template <typename Integer> bool parseInteger(const Field& field, Integer& value) {
    const char* at = field.text;
    const char* end = field.text + field.length;
    const bool negative = std::is_signed<Integer>::value && at < end && *at == '-';
    if (negative)
        ++at;
    if (at == end)
        return false;
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
    std::uint64_t magnitude = 0;
    for (; at < end; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*at - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<Integer>(0 - magnitude) : static_cast<Integer>(magnitude);
    return true;
}

const char* verdictWord(GuardEntry::Verdict verdict) {
    switch (verdict) {
    case GuardEntry::Verdict::Proven:
        return "proven";
    case GuardEntry::Verdict::Refused:
        return "refused";
    case GuardEntry::Verdict::Blamed:
        return "blamed";
    }
    return "";
}

bool parseVerdict(const Field& word, GuardEntry::Verdict& verdict) {
    for (GuardEntry::Verdict v :
         {GuardEntry::Verdict::Proven, GuardEntry::Verdict::Refused, GuardEntry::Verdict::Blamed})
        if (word.is(verdictWord(v))) {
            verdict = v;
            return true;
        }
    return false;
}

/// An open descriptor, closed on every way out.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() { System::closeFile(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return fd_; }
    /// Closes it now; false with errno set when the close fails.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return System::closeFile(fd);
    }

private:
    int fd_;
};

bool readWhole(const std::string& path, std::string& content) {
    File file(System::openFile(path));
    if (file.get() < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const std::int64_t got = System::readSome(file.get(), buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            content.append(buffer, static_cast<std::size_t>(got));
    }
}

/// Writes all of `content`; false with errno set when a write fails.
bool writeWhole(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const std::int64_t wrote =
            System::writeSome(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

/// The directory part of `file`, empty when it has none.
std::string parentOf(const std::string& file) {
    std::size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    while (slash > 0 && file[slash - 1] == '/')
        --slash;
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

} // namespace

std::size_t GuardKeyHash::operator()(const GuardKey& key) const {
    std::uint64_t hash = key.inode * 0x9e3779b97f4a7c15ull;
    hash ^= key.device + 0x632be59bd9b4e019ull + (hash << 6) + (hash >> 2);
    hash ^= static_cast<std::uint64_t>(key.size) + (hash << 6) + (hash >> 2);
    hash ^= static_cast<std::uint64_t>(key.mtimeNanoseconds) + (hash << 6) + (hash >> 2);
    hash ^= static_cast<std::uint64_t>(key.ctimeNanoseconds) + (hash << 6) + (hash >> 2);
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool GuardCache::load(const std::string& file) {
    entries_.clear();
    foreign_.clear();
    std::string content;
    if (!readWhole(file, content))
        return false;
    const std::size_t magicLength = std::strlen(Magic);
    if (content.compare(0, magicLength, Magic) != 0)
        return false;
    // The closing line: "end COUNT CHECKSUM\n", the checksum over everything before it.
    if (content.empty() || content.back() != '\n')
        return false;
    const std::size_t lastStart = content.rfind('\n', content.size() - 2) + 1;
    if (lastStart < magicLength)
        return false;
    const std::string last = content.substr(lastStart, content.size() - 1 - lastStart);
    char expected[64];
    std::size_t count = 0;
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv1a(content.data(), lastStart)));

    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> entries;
    std::vector<std::string> foreign;
    const char* line = content.data() + magicLength;
    const char* const bodyEnd = content.data() + lastStart;
    while (line < bodyEnd) {
        const char* const lineEnd = static_cast<const char*>(
            std::memchr(line, '\n', static_cast<std::size_t>(bodyEnd - line)));
        ++count;
        Field fields[10];
        std::size_t found = 0;
        const char* start = line;
        for (const char* at = line;; ++at) {
            if (at != lineEnd && *at != '\t')
                continue;
            if (found == 10)
                return false;
            fields[found++] = Field{start, static_cast<std::size_t>(at - start)};
            start = at + 1;
            if (at == lineEnd)
                break;
        }
        if (found != 10)
            return false;
        if (!fields[0].is(Architecture) || !fields[1].is(LoaderVersion)) {
            foreign.emplace_back(line, lineEnd);
            line = lineEnd + 1;
            continue;
        }
        line = lineEnd + 1;
        GuardKey key;
        GuardEntry entry;
        if (!parseInteger(fields[2], key.device) || !parseInteger(fields[3], key.inode) ||
            !parseInteger(fields[4], key.size) || !parseInteger(fields[5], key.mtimeNanoseconds) ||
            !parseInteger(fields[6], key.ctimeNanoseconds) ||
            !parseVerdict(fields[7], entry.verdict) ||
            !unescaped(fields[8].text, fields[8].length, entry.path) ||
            !unescaped(fields[9].text, fields[9].length, entry.reason))
            return false;
        entries[key] = std::move(entry);
    }
    if (last != EndWord + std::to_string(count) + " " + expected)
        return false;
    entries_.swap(entries);
    foreign_.swap(foreign);
    return true;
}

const GuardEntry* GuardCache::find(const GuardKey& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

void GuardCache::put(const GuardKey& key, const GuardEntry& entry) {
    entries_[key] = entry;
    added_[key] = entry;
}

bool GuardCache::save(const std::string& file, std::string& error) const {
    GuardCache current;
    current.load(file);
    // A file's older versions under the same path will never match again.
    std::unordered_map<std::string, const GuardKey*> addedPaths;
    for (const auto& added : added_)
        addedPaths.emplace(added.second.path, &added.first);
    std::string body = Magic;
    std::size_t count = 0;
    for (const std::string& line : current.foreign_) {
        body += line + "\n";
        ++count;
    }
    auto append = [&](const GuardKey& key, const GuardEntry& entry) {
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "%llu\t%llu\t%lld\t%lld\t%lld",
                      static_cast<unsigned long long>(key.device),
                      static_cast<unsigned long long>(key.inode), static_cast<long long>(key.size),
                      static_cast<long long>(key.mtimeNanoseconds),
                      static_cast<long long>(key.ctimeNanoseconds));
        body += std::string(Architecture) + "\t" + LoaderVersion + "\t" + numbers + "\t" +
                verdictWord(entry.verdict) + "\t" + escaped(entry.path) + "\t" +
                escaped(entry.reason) + "\n";
        ++count;
    };
    for (const auto& kept : current.entries_) {
        auto samePath = addedPaths.find(kept.second.path);
        if (added_.count(kept.first) ||
            (samePath != addedPaths.end() && !(*samePath->second == kept.first)))
            continue;
        append(kept.first, kept.second);
    }
    for (const auto& added : added_)
        append(added.first, added.second);
    char checksum[64];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(fnv1a(body.data(), body.size())));
    const std::string content = body + EndWord + std::to_string(count) + " " + checksum + "\n";

    // A directory that cannot be made shows as the failure to create the temporary below.
    const std::string parent = parentOf(file);
    if (!parent.empty())
        System::makeDirectories(parent);

    // A name of this process's own, so that hosts writing at once never share a temporary.
    static std::atomic<unsigned> serial{0};
    const std::string temporary = file + ".tmp." + std::to_string(System::processId()) + "." +
                                  std::to_string(serial.fetch_add(1));
    File out(System::createFile(temporary));
    if (out.get() < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeWhole(out.get(), content) && System::syncFile(out.get());
    const int writeErrno = errno;
    const bool closed = out.close();
    if (!written || !closed) {
        error = "cannot write " + temporary + ": " + std::strerror(written ? errno : writeErrno);
        System::removeFile(temporary);
        return false;
    }
    if (!System::renameFile(temporary, file)) {
        error = "cannot rename " + temporary + " to " + file + ": " + std::strerror(errno);
        System::removeFile(temporary);
        return false;
    }
    return true;
}

} // namespace Impl
} // namespace Plugin
