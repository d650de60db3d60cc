// The guard's verdict cache: a text file of one verdict a line, closed by a line that counts
// them and checksums everything before it, so that a torn or edited file is recognised. It is
// trusted only when this user or root owns it and its directory and no one else can write them.
#include "guard/GuardCache.h"
#include "support/TrustedFile.h"
#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#ifndef PLUGINLOADER_VERSION
#error "PLUGINLOADER_VERSION must name the loader's version"
#endif

namespace Plugin {
namespace Impl {

#if defined(__x86_64__) && defined(__ILP32__)
// x32 defines __x86_64__ as well, so the ILP32 case has to be tested before the plain x86_64 one.
// The word is the first field of each saved line, and loadFrom() takes a verdict only from lines
// that carry this build's word.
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
// Second field of each saved line, compared whole. It is written without escaping, so it must hold
// no tab or newline.
const char* const GuardCache::LoaderVersion = PLUGINLOADER_VERSION;
// About a hundred thousand verdicts of long paths; a bigger file was not written by the loader.
const std::size_t GuardCache::MaxBytes = 64u << 20;

namespace {

// The newline is part of the match, so the first verdict line starts right behind it. A file that
// begins otherwise fails to load, and the next save replaces it.
const char* const Magic = "pluginloader-guard-cache 2\n";
const char* const EndWord = "end ";

// Tabs separate fields and newlines end lines, yet a path may contain both. Escaping keeps each
// verdict on one line of fixed fields: a, tab, b is stored as the four characters a, \, t, b.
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

// Reverses escaped(). False on an escape that escaped() never writes, or on a lone backslash at
// the end; `out` may then hold part of the text.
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
    // The field points into the file's content and has no terminating zero, so the length is
    // compared first and memcmp stays within the field.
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
    // Refuses an empty field and a lone "-".
    if (at == end)
        return false;
    // The lowest signed value is one further from zero than the highest: for 64 bits,
    // 9223372036854775808 is accepted after a "-" but only 9223372036854775807 without it.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
    const std::uint64_t tenth = limit / 10;
    const unsigned lastDigit = static_cast<unsigned>(limit % 10);
    std::uint64_t magnitude = 0;
    for (; at < end; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*at - '0');
        // Tested before multiplying, since the product itself could wrap. For an unsigned 64-bit
        // field the limit is 18446744073709551615, so after 1844674407370955161 a last digit of 5
        // passes and 6 is refused.
        if (magnitude > tenth || (magnitude == tenth && digit > lastDigit))
            return false;
        magnitude = magnitude * 10 + digit;
    }
    // The subtraction is done unsigned, where wrapping is defined; negating a signed value would
    // overflow for the lowest one.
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

// Compares against verdictWord(), so the words read are the words written. A new verdict must join
// this list too, or a file holding it is rejected whole.
bool parseVerdict(const Field& word, GuardEntry::Verdict& verdict) {
    for (GuardEntry::Verdict v :
         {GuardEntry::Verdict::Proven, GuardEntry::Verdict::Refused, GuardEntry::Verdict::Blamed})
        if (word.is(verdictWord(v))) {
            verdict = v;
            return true;
        }
    return false;
}

// In order: architecture, version, device, inode, size, mtime seconds and nanoseconds, ctime
// seconds and nanoseconds, verdict, path, reason. The indices in loadFrom() and the line built in
// save() must agree on it.
const std::size_t Fields = 12;
/// How long a save waits for another process's merge to end.
const double LockSeconds = 5;

/// Takes the exclusive lock on `fd`, waiting up to LockSeconds for another holder.
bool lockExclusive(int fd) {
    const auto deadline =
        System::steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(LockSeconds));
    // The lock is tried before the clock is looked at, so a free lock is taken at once. Only a
    // lock held elsewhere or an interrupted call is retried, every millisecond; another error ends
    // the wait immediately.
    while (!System::tryLockExclusive(fd)) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || System::steadyNow() >= deadline)
            return false;
        System::sleepFor(std::chrono::microseconds(1000));
    }
    return true;
}

std::string errorText(int error) {
    return std::strerror(error);
}

} // namespace

// The change time is taken along with the modification time because a program can set the latter
// back after rewriting a file, while doing so moves the former. Such a file gets a new key and its
// old verdict no longer matches.
GuardKey GuardKey::of(const System::FileStatus& status) {
    GuardKey key;
    key.device = status.device;
    key.inode = status.inode;
    key.size = status.size;
    key.mtimeSeconds = status.mtimeSeconds;
    key.mtimeNanoseconds = status.mtimeNanoseconds;
    key.ctimeSeconds = status.ctimeSeconds;
    key.ctimeNanoseconds = status.ctimeNanoseconds;
    return key;
}

// Used in memory only and never saved, so the mixing may change freely as long as equal keys hash
// alike. The final fold brings the upper half into the result where size_t has 32 bits.
std::size_t GuardKeyHash::operator()(const GuardKey& key) const {
    std::uint64_t hash = key.inode * 0x9e3779b97f4a7c15ull;
    hash ^= key.device + 0x632be59bd9b4e019ull + (hash << 6) + (hash >> 2);
    hash ^= static_cast<std::uint64_t>(key.size) + (hash << 6) + (hash >> 2);
    for (std::int64_t time :
         {key.mtimeSeconds, key.mtimeNanoseconds, key.ctimeSeconds, key.ctimeNanoseconds})
        hash ^= static_cast<std::uint64_t>(time) + (hash << 6) + (hash >> 2);
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool GuardCache::load(const std::string& file, std::string& refused) {
    // Emptied before anything can fail, so after a failed load find() returns nothing. Verdicts
    // already given to put() stay in added_ and are still saved.
    entries_.clear();
    foreign_.clear();
    std::string directory, name;
    if (!splitPath(file, directory, name))
        return false;
    // The file is later opened relative to this descriptor, so the directory whose ownership is
    // checked is the one read from, even if its path is renamed or replaced in between.
    Descriptor parent(System::openDirectoryDescriptor(directory));
    if (parent.get() < 0)
        return false;
    System::FileStatus status;
    if (!System::fileStatus(parent.get(), status))
        return false;
    const std::string distrusted = distrust(status);
    if (!distrusted.empty()) {
        refused = "the directory " + directory + " is not trusted: " + distrusted;
        return false;
    }
    return loadFrom(parent.get(), name, refused);
}

// All or nothing: lines are parsed into local containers, which replace the members only after the
// closing line has matched. save() calls this directly on the directory it has locked.
bool GuardCache::loadFrom(int directory, const std::string& name, std::string& refused) {
    entries_.clear();
    foreign_.clear();
    System::FileStatus status;
    Descriptor fd(openTrustedFile(directory, name, MaxBytes, status, refused));
    if (fd.get() < 0)
        return false;
    // It may grow while read: no more than the limit is taken.
    std::string content(static_cast<std::size_t>(status.size) + 1, '\0');
    // The buffer has one byte more than the reported size: a file of 1000 bytes leaves room for a
    // last read that returns 0, without growing the buffer. An empty file still has a byte to
    // point at.
    std::size_t filled = 0;
    for (;;) {
        // A full buffer means the file has grown since its size was taken. The buffer doubles up
        // to MaxBytes + 1, so a file of exactly MaxBytes still loads, and filling that extra byte
        // shows it is too large.
        if (filled == content.size()) {
            if (content.size() > MaxBytes) {
                refused = "it is larger than " + std::to_string(MaxBytes) + " bytes";
                return false;
            }
            content.resize(std::min<std::size_t>(content.size() * 2, MaxBytes + 1));
        }
        const std::int64_t got =
            System::readSome(fd.get(), &content[filled], content.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);

    const std::size_t magicLength = std::strlen(Magic);
    // Past this test the content is at least as long as Magic, so the back() and size() - 2 below
    // are valid.
    if (content.compare(0, magicLength, Magic) != 0)
        return false;
    // The closing line: "end COUNT CHECKSUM\n", the checksum over everything before it.
    if (content.back() != '\n')
        return false;
    // The search starts before the final newline, to find the one ending the line above. With
    // Magic alone there is none: npos + 1 gives 0, which the next test refuses. With no verdicts,
    // lastStart equals magicLength and the loop below does not run.
    const std::size_t lastStart = content.rfind('\n', content.size() - 2) + 1;
    if (lastStart < magicLength)
        return false;
    const std::string last = content.substr(lastStart, content.size() - 1 - lastStart);
    char expected[64];
    std::size_t count = 0;
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv1a(content.data(), lastStart)));

    std::unordered_map<GuardKey, GuardEntry, GuardKeyHash> entries;
    // Room for every line the closing line counts, at once: a warm load reads the whole cache
    // before its first open. A count that does not hold fails the check below.
    if (last.compare(0, std::strlen(EndWord), EndWord) == 0)
        entries.reserve(std::min<std::size_t>(
            std::strtoul(last.c_str() + std::strlen(EndWord), nullptr, 10), content.size() / 16));
    std::vector<Foreign> foreign;
    const char* line = content.data() + magicLength;
    const char* const bodyEnd = content.data() + lastStart;
    while (line < bodyEnd) {
        // Never null: bodyEnd lies just behind a newline, so each line of the body has its end.
        const char* const lineEnd = static_cast<const char*>(
            std::memchr(line, '\n', static_cast<std::size_t>(bodyEnd - line)));
        ++count;
        Field fields[Fields];
        std::size_t found = 0;
        for (const char* start = line;;) {
            const char* tab = static_cast<const char*>(
                std::memchr(start, '\t', static_cast<std::size_t>(lineEnd - start)));
            const char* const stop = tab ? tab : lineEnd;
            // A thirteenth field is refused before it could be written past the array. Empty
            // fields count, since a verdict may have no reason.
            if (found == Fields)
                return false;
            fields[found++] = Field{start, static_cast<std::size_t>(stop - start)};
            if (!tab)
                break;
            start = tab + 1;
        }
        if (found != Fields)
            return false;
        GuardKey key;
        GuardEntry entry;
        // Parsed before the architecture and version are looked at, so lines of other builds must
        // have this layout too; one malformed line rejects the whole file.
        if (!parseInteger(fields[2], key.device) || !parseInteger(fields[3], key.inode) ||
            !parseInteger(fields[4], key.size) || !parseInteger(fields[5], key.mtimeSeconds) ||
            !parseInteger(fields[6], key.mtimeNanoseconds) ||
            !parseInteger(fields[7], key.ctimeSeconds) ||
            !parseInteger(fields[8], key.ctimeNanoseconds) ||
            !unescaped(fields[10].text, fields[10].length, entry.path) ||
            !unescaped(fields[11].text, fields[11].length, entry.reason))
            return false;
        if (!fields[0].is(Architecture) || !fields[1].is(LoaderVersion)) {
            // Kept as its raw text, so that save() writes it back unchanged. Its verdict word is
            // not examined, so another build may use words unknown here.
            foreign.push_back(Foreign{std::string(line, lineEnd), key, std::move(entry.path)});
        } else {
            if (!parseVerdict(fields[9], entry.verdict))
                return false;
            // For a repeated key the later line wins; both were counted, so the closing line still
            // matches.
            entries.insert_or_assign(key, std::move(entry));
        }
        line = lineEnd + 1;
    }
    // Compared as text, in the very form save() writes: two verdict lines need "end 2 " followed
    // by sixteen lowercase hexadecimal digits.
    if (last != EndWord + std::to_string(count) + " " + expected)
        return false;
    entries_.swap(entries);
    foreign_.swap(foreign);
    return true;
}

// The pointer leads into entries_: it survives further put() calls, though one for the same key
// changes what it shows, and it dangles after the next load().
const GuardEntry* GuardCache::find(const GuardKey& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

// Recorded twice: entries_ answers find(), while added_ tells save() which verdicts are this
// object's own to merge into the file as it stands by then.
void GuardCache::put(const GuardKey& key, const GuardEntry& entry) {
    entries_[key] = entry;
    added_[key] = entry;
}

namespace {

/// An entry is kept while its path names the very file it was made for; a path that cannot be
/// looked at now (no permission) keeps it too.
bool stillThere(const GuardKey& key, const std::string& path) {
    System::FileStatus status;
    if (!System::statFile(path, status))
        return errno != ENOENT && errno != ENOTDIR;
    // False when the path now names a replaced or modified file, whose old verdict is then dropped
    // from the cache.
    return GuardKey::of(status) == key;
}

} // namespace

bool GuardCache::save(const std::string& file, std::string& error) const {
    std::string directory, name;
    Descriptor parent(openDirectoryToSave(file, directory, name, error));
    if (parent.get() < 0)
        return false;
    // Hosts saving at once each merge what the one before them wrote.
    if (!lockExclusive(parent.get())) {
        error = "cannot lock " + directory + ": " + errorText(errno);
        return false;
    }
    GuardCache current;
    std::string ignored;
    current.loadFrom(parent.get(), name, ignored);

    std::string body = Magic;
    std::size_t count = 0;
    for (const Foreign& line : current.foreign_) {
        if (!stillThere(line.key, line.path))
            continue;
        body += line.line + "\n";
        ++count;
    }
    auto append = [&](const GuardKey& key, const GuardEntry& entry) {
        char numbers[256];
        std::snprintf(
            numbers, sizeof numbers, "%llu\t%llu\t%lld\t%lld\t%lld\t%lld\t%lld",
            static_cast<unsigned long long>(key.device), static_cast<unsigned long long>(key.inode),
            static_cast<long long>(key.size), static_cast<long long>(key.mtimeSeconds),
            static_cast<long long>(key.mtimeNanoseconds), static_cast<long long>(key.ctimeSeconds),
            static_cast<long long>(key.ctimeNanoseconds));
        body += std::string(Architecture) + "\t" + LoaderVersion + "\t" + numbers + "\t" +
                verdictWord(entry.verdict) + "\t" + escaped(entry.path) + "\t" +
                escaped(entry.reason) + "\n";
        ++count;
    };
    for (const auto& kept : current.entries_)
        if (!added_.count(kept.first) && stillThere(kept.first, kept.second.path))
            append(kept.first, kept.second);
    for (const auto& added : added_)
        append(added.first, added.second);
    char checksum[64];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(fnv1a(body.data(), body.size())));
    const std::string content = body + EndWord + std::to_string(count) + " " + checksum + "\n";

    // Not synced to the disk: the cache only saves scans, and a file torn by a crash of the
    // system fails its count and checksum and is rebuilt, while a sync would hold every cold
    // load to the file system's journal (1 to 3 ms, more while other writers are busy).
    return replaceFile(parent.get(), directory, name, content, false, error);
}

bool GuardCache::forget(const std::string& file, std::string& error) {
    std::string directory, name;
    if (!splitPath(file, directory, name)) {
        error = "cannot remove " + file + ": it names no file";
        return false;
    }
    Descriptor parent(System::openDirectoryDescriptor(directory));
    if (parent.get() < 0) {
        // With no directory there is no cache either, which counts as success, just as a missing
        // file does below.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        error = "cannot remove " + file + ": " + errorText(errno);
        return false;
    }
    // Never a directory: a cache variable naming one names no cache to forget.
    if (!System::removeAt(parent.get(), name) && errno != ENOENT) {
        error = "cannot remove " + file + ": " +
                (errno == EISDIR ? std::string("it is a directory, not a verdict cache")
                                 : errorText(errno));
        return false;
    }
    return true;
}

} // namespace Impl
} // namespace Plugin
