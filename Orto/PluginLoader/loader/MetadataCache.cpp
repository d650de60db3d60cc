// The metadata cache: a header line naming the architecture and the loader version, then the
// entries as length-prefixed binary records, then a checksum of all before it. Read whole,
// trusted only when this user or root owns it and its directory and no one else can write them,
// and replaced atomically.
#include "loader/MetadataCache.h"

#include "support/Environment.h"
#include "support/Trace.h"
#include "support/TrustedFile.h"
#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Plugin {
namespace Impl {

const std::size_t MetadataCache::MaxBytes = 64u << 20;

namespace {

const char* const MetadataCacheEnvVar = "PLUGIN_LOADER_METADATA_CACHE";

std::string header() {
    return std::string("pluginloader-metadata-cache 3 ") + GuardCache::Architecture + " " +
           GuardCache::LoaderVersion + "\n";
}

void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

/// Reads the bytes of a cache body with every length checked against what is left.
class BodyReader {
public:
    BodyReader(const char* data, std::size_t size) : data_(data), size_(size) {}
    bool number(std::uint64_t& value, int bytes) {
        if (size_ - at_ < static_cast<std::size_t>(bytes))
            return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[at_ + i]))
                     << (8 * i);
        at_ += bytes;
        return true;
    }
    bool text(std::string& out) {
        std::uint64_t length;
        if (!number(length, 4) || size_ - at_ < length)
            return false;
        out.assign(data_ + at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    bool done() const { return at_ == size_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The whole content of the cache file `name` in `directory`, or false with `why` set (empty
// when there is no such file).
bool readTrusted(int directory, const std::string& name, std::string& content, std::string& why) {
    System::FileStatus status;
    Descriptor fd(openTrustedFile(directory, name, MetadataCache::MaxBytes, status, why));
    if (fd.get() < 0)
        return false;
    content.resize(static_cast<std::size_t>(status.size));
    std::size_t done = 0;
    while (done < content.size()) {
        const std::int64_t got =
            System::readAt(fd.get(), &content[done], content.size() - done, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    content.resize(done);
    return true;
}

// The entries of a cache file's content and the identities of the plugin sets that sorted;
// false for a damaged or foreign one.
bool parse(const std::string& content,
           std::unordered_map<GuardKey, LazyFile, GuardKeyHash>& entries,
           std::unordered_set<std::uint64_t>& sound,
           std::unordered_map<std::uint64_t, bool>& verdicts) {
    const std::string expected = header();
    if (content.size() < expected.size() + 8 || content.compare(0, expected.size(), expected) != 0)
        return false;
    const std::size_t bodySize = content.size() - 8;
    BodyReader checksum(content.data() + bodySize, 8);
    std::uint64_t stored;
    if (!checksum.number(stored, 8) || stored != fnv1a(content.data(), bodySize))
        return false;
    BodyReader body(content.data() + expected.size(), bodySize - expected.size());
    std::uint64_t count;
    // Each entry takes more than 60 bytes: a count beyond that is damage, not a reservation.
    if (!body.number(count, 4) || count > content.size() / 60)
        return false;
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t n = 0; n < count; ++n) {
        GuardKey key;
        std::uint64_t fields[7];
        for (std::uint64_t& field : fields)
            if (!body.number(field, 8))
                return false;
        key.device = fields[0];
        key.inode = fields[1];
        key.size = static_cast<std::int64_t>(fields[2]);
        key.mtimeSeconds = static_cast<std::int64_t>(fields[3]);
        key.mtimeNanoseconds = static_cast<std::int64_t>(fields[4]);
        key.ctimeSeconds = static_cast<std::int64_t>(fields[5]);
        key.ctimeNanoseconds = static_cast<std::int64_t>(fields[6]);
        LazyFile notes;
        // Bit 0: the file has notes; bit 1: it carries the mark of a registration by name.
        std::uint64_t flags, records;
        if (!body.number(flags, 1) || flags > 3 || !body.number(records, 4))
            return false;
        notes.hasMetadata = (flags & 1) != 0;
        notes.registersByName = (flags & 2) != 0;
        for (std::uint64_t r = 0; r < records; ++r) {
            ElfPluginRecord record;
            if (!body.text(record.key) || !body.text(record.name) || !body.text(record.group) ||
                !body.text(record.provides) || !body.text(record.requires_))
                return false;
            notes.plugins.push_back(std::move(record));
        }
        entries[key] = std::move(notes);
    }
    std::uint64_t sets;
    if (!body.number(sets, 4) || sets > content.size() / 8)
        return false;
    for (std::uint64_t n = 0; n < sets; ++n) {
        std::uint64_t identity;
        if (!body.number(identity, 8))
            return false;
        sound.insert(identity);
    }
    std::uint64_t verdictCount;
    if (!body.number(verdictCount, 4) || verdictCount > content.size() / 9)
        return false;
    for (std::uint64_t n = 0; n < verdictCount; ++n) {
        std::uint64_t identity, fails;
        if (!body.number(identity, 8) || !body.number(fails, 1) || fails > 1)
            return false;
        verdicts[identity] = fails == 1;
    }
    return body.done();
}

void putText(std::string& out, const std::string& text) {
    putNumber(out, text.size(), 4);
    out += text;
}

} // namespace

std::string metadataCachePath() {
    if (const char* file = environmentValue(MetadataCacheEnvVar))
        return file;
    // A relative XDG_CACHE_HOME is not a cache directory: fall back to HOME.
    if (const char* xdg = environmentValue("XDG_CACHE_HOME"))
        if (xdg[0] == '/')
            return std::string(xdg) + "/pluginloader/metadata.cache";
    if (const char* home = environmentValue("HOME"))
        if (*home)
            return std::string(home) + "/.cache/pluginloader/metadata.cache";
    return std::string();
}

bool MetadataCache::load(const std::string& file, std::string& refused) {
    entries_.clear();
    std::string directory, name;
    if (!splitPath(file, directory, name)) {
        refused = file + " names no file";
        return false;
    }
    bool missing = false;
    Descriptor parent(openTrustedDirectory(directory, refused, &missing));
    if (missing)
        refused.clear(); // no cache yet
    std::string content;
    if (parent.get() < 0 || !readTrusted(parent.get(), name, content, refused))
        return false;
    if (!parse(content, entries_, sound_, verdicts_)) {
        entries_.clear();
        sound_.clear();
        verdicts_.clear();
        return false;
    }
    return true;
}

const LazyFile* MetadataCache::find(const GuardKey& key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

bool MetadataCache::take(const GuardKey& key, LazyFile& notes) {
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return false;
    notes = std::move(found->second);
    entries_.erase(found);
    return true;
}

void MetadataCache::rememberSound(std::uint64_t identity) {
    sound_.insert(identity);
    addedSound_.insert(identity);
}

bool MetadataCache::verdict(std::uint64_t identity, bool& fails) const {
    const auto found = verdicts_.find(identity);
    if (found == verdicts_.end())
        return false;
    usedVerdicts_.insert(identity);
    fails = found->second;
    return true;
}

void MetadataCache::rememberVerdict(std::uint64_t identity, bool fails) {
    verdicts_[identity] = fails;
    addedVerdicts_[identity] = fails;
}

void MetadataCache::put(const GuardKey& key, const LazyFile& notes) {
    entries_[key] = notes;
    added_[key] = notes;
}

bool MetadataCache::save(const std::string& file, std::string& error) const {
    std::string directory, name;
    Descriptor parent(openDirectoryToSave(file, directory, name, error));
    if (parent.get() < 0)
        return false;
    // What other hosts wrote since this one read the file stays.
    std::unordered_map<GuardKey, LazyFile, GuardKeyHash> merged;
    std::unordered_set<std::uint64_t> sound;
    std::unordered_map<std::uint64_t, bool> verdicts;
    std::string content, ignored;
    if (readTrusted(parent.get(), name, content, ignored) &&
        !parse(content, merged, sound, verdicts)) {
        merged.clear();
        sound.clear();
        verdicts.clear();
    }
    for (const auto& added : addedVerdicts_)
        verdicts[added.first] = added.second;
    // A verdict's key changes with every file before it, so a directory that changes leaves
    // old verdicts behind: past a bound only those this host used or learnt stay. Forgetting
    // one costs a model's run, never a wrong answer.
    if (verdicts.size() > std::max<std::size_t>(MaxVerdicts, 4 * (merged.size() + added_.size()))) {
        std::unordered_map<std::uint64_t, bool> kept(addedVerdicts_);
        for (std::uint64_t identity : usedVerdicts_) {
            const auto found = verdicts_.find(identity);
            if (found != verdicts_.end())
                kept.emplace(identity, found->second);
        }
        verdicts.swap(kept);
    }
    for (const auto& added : added_)
        merged[added.first] = added.second;
    // The sets of the loads of this host stay; a file that another one kept grows by few.
    sound.insert(addedSound_.begin(), addedSound_.end());

    std::string out = header();
    putNumber(out, merged.size(), 4);
    for (const auto& entry : merged) {
        const GuardKey& key = entry.first;
        for (std::uint64_t field : {key.device, key.inode, static_cast<std::uint64_t>(key.size),
                                    static_cast<std::uint64_t>(key.mtimeSeconds),
                                    static_cast<std::uint64_t>(key.mtimeNanoseconds),
                                    static_cast<std::uint64_t>(key.ctimeSeconds),
                                    static_cast<std::uint64_t>(key.ctimeNanoseconds)})
            putNumber(out, field, 8);
        putNumber(out, (entry.second.hasMetadata ? 1 : 0) | (entry.second.registersByName ? 2 : 0),
                  1);
        putNumber(out, entry.second.plugins.size(), 4);
        for (const ElfPluginRecord& record : entry.second.plugins)
            for (const std::string* text :
                 {&record.key, &record.name, &record.group, &record.provides, &record.requires_})
                putText(out, *text);
    }
    putNumber(out, sound.size(), 4);
    for (std::uint64_t identity : sound)
        putNumber(out, identity, 8);
    putNumber(out, verdicts.size(), 4);
    for (const auto& verdict : verdicts) {
        putNumber(out, verdict.first, 8);
        putNumber(out, verdict.second ? 1 : 0, 1);
    }
    putNumber(out, fnv1a(out.data(), out.size()), 8);
    if (out.size() > MaxBytes) {
        error = "the cache would be larger than " + std::to_string(MaxBytes) + " bytes";
        return false;
    }

    return replaceFile(parent.get(), directory, name, out, false, error);
}

MetadataReader::MetadataReader() : file_(metadataCachePath()) {
    if (file_.empty())
        return;
    std::string refused;
    if (!cache_.load(file_, refused) && !refused.empty())
        PLUGIN_TRACE(1, "loadPlugins",
                     "Lazy load: the metadata cache " << file_ << " is not used: " << refused);
}

MetadataReader::~MetadataReader() {
    if (file_.empty() || !cache_.changed())
        return;
    try {
        std::string error;
        if (!cache_.save(file_, error))
            PLUGIN_TRACE(1, "loadPlugins",
                         "Lazy load: the metadata cache " << file_ << " is not written: " << error);
    } catch (...) {
        // Out of memory: the next load reads the notes again.
    }
}

LazyFile MetadataReader::read(const std::string& path) {
    System::FileStatus status;
    const bool known = !file_.empty() && System::statFile(path, status);
    const GuardKey key = known ? GuardKey::of(status) : GuardKey();
    LazyFile file;
    // Each file is read once a load, and saving merges what the file holds then.
    if (known && cache_.take(key, file)) {
        file.path = path;
        file.identified = true;
        file.identity = key;
        return file;
    }
    file.path = path;
    file.identified = known;
    file.identity = key;
    ElfInspection inspection = readElfMetadata(path);
    file.hasMetadata = inspection.damage.empty() && inspection.hasMetadata;
    file.registersByName = inspection.registersByName;
    if (file.hasMetadata)
        file.plugins = std::move(inspection.plugins);
    // A damaged file may be being written: it is read again next time.
    if (known && inspection.damage.empty())
        cache_.put(key, file);
    return file;
}

} // namespace Impl
} // namespace Plugin
