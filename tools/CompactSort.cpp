// plugin-sort's own sort: the graph's two phases over numbered plugins and features.
#include "CompactSort.h"

#include <cstring>
#include <functional>
#include <vector>

namespace PluginSort {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t';
}

// Where a plugin is during the second phase.
enum class Where : std::uint8_t { Nodes, Output, Dropped };

} // namespace

std::uint32_t TextSet::hashOf(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>()(text);
    const auto folded = static_cast<std::uint32_t>(hash ^ (hash >> 16 >> 16));
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(folded) * 0x9E3779B97F4A7C15ULL) >> 32);
}

TextSet::Id TextSet::idAt(std::size_t at) const {
    Id id;
    std::memcpy(&id, text_.begin() + at, sizeof id);
    return id;
}

std::string_view TextSet::textAt(std::size_t at) const {
    at += sizeof(Id);
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(text_[at++]);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    return std::string_view(text_.begin() + at, length);
}

TextSet::Id TextSet::find(std::string_view text, std::uint32_t hash) const {
    if (bits_ == 0)
        return None;
    const std::uint64_t tag = slotFor(hash, 0) & ~(PlaceLimit - 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slotOf(hash);; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0)
            return None;
        if ((slot & ~(PlaceLimit - 1)) == tag) {
            const std::size_t at = static_cast<std::size_t>((slot & (PlaceLimit - 1)) - 1);
            if (textAt(at) == text)
                return idAt(at);
        }
    }
}

std::size_t TextSet::add(std::string_view text, std::uint32_t hash, Id id) {
    // At most three quarters full; grown before the new entry is there, which it would index.
    reserve(1);
    const std::size_t at = text_.size();
    if (at >= PlaceLimit - 1)
        throw std::bad_alloc();
    text_.append(reinterpret_cast<const char*>(&id), sizeof id);
    std::size_t length = text.size();
    do {
        const char low = static_cast<char>(length & 0x7f);
        length >>= 7;
        text_.push_back(length ? static_cast<char>(low | 0x80) : low);
    } while (length);
    text_.append(text.data(), text.size());
    place(slotFor(hash, at), hash);
    ++count_;
    return at;
}

void TextSet::place(std::uint64_t slot, std::uint32_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slotOf(hash);
    while (slots_[i] != 0)
        i = (i + 1) & mask;
    slots_[i] = slot;
}

void TextSet::reserve(std::size_t more) {
    unsigned bits = bits_ == 0 ? 10 : bits_;
    while ((count_ + more) * 4 > (std::size_t(3) << bits))
        ++bits;
    if (bits != bits_)
        rebuild(bits);
}

// 2^bits slots, filled from the texts in the order they were added, which reads the arena once
// from the front rather than at every old slot's place.
void TextSet::rebuild(unsigned bits) {
    if (bits > 31)
        throw std::bad_alloc();
    bits_ = bits;
    slots_.release();
    slots_.resizeHuge(std::size_t(1) << bits_, 0);
    for (std::size_t at = 0; at < text_.size();) {
        const std::string_view text = textAt(at);
        const std::uint32_t hash = hashOf(text);
        place(slotFor(hash, at), hash);
        at = static_cast<std::size_t>(text.data() + text.size() - text_.begin());
    }
}

CompactSort::Position CompactSort::featureOf(std::string_view word, std::uint32_t hash) {
    const Position found = featureTexts_.find(word, hash);
    if (found != None)
        return found;
    if (features_.size() >= None - 1)
        throw std::bad_alloc();
    const auto id = static_cast<Position>(features_.size());
    features_.push_back(Feature{});
    featureTexts_.add(word, hash, id);
    return id;
}

// Appends the numbers of the words of `text`, ascending, each once, as the feature sets hold
// them (their order of text matters only to a message, which sorts its own).
void CompactSort::addFeatures(std::string_view text, MappedArray<Position>& ids) {
    const std::size_t from = ids.size();
    // A long list has the index grown once for all its words rather than doubled again and
    // again as they come, each time placing every text anew.
    if (text.size() > LongList) {
        std::size_t words = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            words += !isSeparator(text[i]) && (i == 0 || isSeparator(text[i - 1]));
        featureTexts_.reserve(words);
    }
    // The words go in batches, each slot asked for ahead of its lookup.
    auto lookUp = [&] {
        for (const auto& [word, hash] : words_)
            ids.push_back(featureOf(word, hash));
        words_.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        const std::string_view word = text.substr(i, end - i);
        words_.emplace_back(word, TextSet::hashOf(word));
        featureTexts_.prefetch(words_.back().second);
        if (words_.size() == Batch)
            lookUp();
        i = end;
    }
    lookUp();
    Position* const first = ids.begin() + from;
    if (!std::is_sorted(first, ids.end()))
        std::sort(first, ids.end());
    ids.resize(static_cast<std::size_t>(std::unique(first, ids.end()) - ids.begin()));
}

void CompactSort::add(std::string_view name, std::string_view provides,
                      std::string_view requirements) {
    if (size() >= None - 1)
        throw std::bad_alloc();
    const auto p = static_cast<Position>(size());
    // The name's slot is asked for first and looked at after the features.
    const std::uint32_t hash = TextSet::hashOf(name);
    names_.prefetch(hash);
    const std::size_t from = provides_.size();
    addFeatures(provides, provides_);
    providesEnd_.push_back(provides_.size());
    addFeatures(requirements, requires_);
    requiresEnd_.push_back(requires_.size());

    const Position first = names_.find(name, hash);
    if (first == None) {
        nameText_.push_back(names_.add(name, hash, p));
        nameOf_.push_back(p);
    } else {
        namesakes_ = true;
        nameText_.push_back(nameText_[first]);
        nameOf_.push_back(first);
    }
    for (std::size_t i = from; i < provides_.size(); ++i) {
        Feature& feature = features_[provides_[i]];
        if (feature.first == None) {
            feature.first = p;
        } else if (feature.firstOfOtherName == None && nameOf_[feature.first] != nameOf_[p]) {
            feature.firstOfOtherName = p;
            shared_ = true;
        }
    }
}

bool CompactSort::sort() {
    // What finds a text is done with; the texts stay for the names and messages.
    names_.releaseIndex();
    featureTexts_.releaseIndex();
    if (size() == 0)
        return true;
    if (!linkProviders())
        return false;
    features_.release();
    provides_.release();
    providesEnd_.release();
    buildDependents();
    requires_.release();
    requiresEnd_.release();
    return appendReady();
}

// The first phase: for each plugin that requires something, in registration order, the first
// other-named plugin sharing a provision with it (a clash), else the first other-named
// provider of each required feature, or the unresolved ones. The distinct providers replace
// the plugin's requirements in requires_, and requiresEnd_ is moved to match.
bool CompactSort::linkProviders() {
    std::vector<Position> providers;
    std::size_t read = 0;
    std::size_t written = 0;
    std::size_t provided = 0;
    for (Position a = 0; a < size(); ++a) {
        const std::size_t readEnd = requiresEnd_[a];
        const std::size_t providedEnd = providesEnd_[a];
        if (read != readEnd) {
            const Position name = nameOf_[a];
            Position clash = None;
            for (std::size_t i = provided; shared_ && i < providedEnd; ++i)
                clash = std::min(clash, firstProviderNotNamed(provides_[i], name));
            if (clash != None) {
                message_ = std::string(this->name(a)) + " and " + std::string(this->name(clash)) +
                           " provide same features?";
                return false;
            }
            providers.clear();
            for (std::size_t i = read; i < readEnd; ++i) {
                const Position provider = firstProviderNotNamed(requires_[i], name);
                if (provider == None) {
                    message_ = missingText(a, read, readEnd);
                    return false;
                }
                providers.push_back(provider);
            }
            std::sort(providers.begin(), providers.end());
            for (std::size_t i = 0; i < providers.size(); ++i)
                if (i == 0 || providers[i] != providers[i - 1])
                    requires_[written++] = providers[i];
        }
        requiresEnd_[a] = written;
        read = readEnd;
        provided = providedEnd;
    }
    return true;
}

// The texts of the unresolved features are found by one pass over all of them, as nothing
// else needs a feature's text.
std::string CompactSort::missingText(Position plugin, std::size_t from, std::size_t to) const {
    std::vector<Position> ids;
    for (std::size_t i = from; i < to; ++i)
        if (firstProviderNotNamed(requires_[i], nameOf_[plugin]) == None)
            ids.push_back(requires_[i]);
    std::vector<std::string_view> unresolved;
    featureTexts_.forEach([&](Position id, std::string_view text) {
        if (std::binary_search(ids.begin(), ids.end(), id))
            unresolved.push_back(text);
    });
    std::sort(unresolved.begin(), unresolved.end());
    std::string text = std::string(name(plugin)) + " requires \"";
    for (std::string_view feature : unresolved)
        (text += feature) += ' ';
    return text + "\" - not provided by any known plugin";
}

// Turns each plugin's providers into each provider's dependents, and counts what each plugin
// waits for.
void CompactSort::buildDependents() {
    const std::size_t count = size();
    pending_.resize(count);
    dependentsStart_.resize(count + 1, 0);
    std::size_t from = 0;
    for (std::size_t a = 0; a < count; ++a) {
        pending_[a] = static_cast<Position>(requiresEnd_[a] - from);
        for (; from < requiresEnd_[a]; ++from)
            ++dependentsStart_[requires_[from] + 1];
    }
    for (std::size_t p = 0; p < count; ++p)
        dependentsStart_[p + 1] += dependentsStart_[p];
    // Filled through a cursor per provider that ends at the next provider's start.
    dependents_.resize(from);
    from = 0;
    for (std::size_t a = 0; a < count; ++a)
        for (; from < requiresEnd_[a]; ++from)
            dependents_[dependentsStart_[requires_[from]]++] = static_cast<Position>(a);
    for (std::size_t p = count; p > 0; --p)
        dependentsStart_[p] = dependentsStart_[p - 1];
    dependentsStart_[0] = 0;
}

// The second phase: the earliest-registered ready plugin next, until every plugin is out or
// dropped (true) or none is ready (a cycle). A scan in registration order finds the ready
// plugins ahead of it; only those that become ready behind it wait in a min-heap, whose every
// entry precedes the scan. In a set registered providers first, the heap stays empty.
bool CompactSort::appendReady() {
    const std::size_t count = size();
    // Same-named plugins chained in registration order from the first of each name.
    MappedArray<Position> nextOfName;
    if (namesakes_) {
        MappedArray<Position> lastOfName;
        nextOfName.resize(count, None);
        lastOfName.resize(count, None);
        for (Position p = 0; p < count; ++p) {
            if (lastOfName[nameOf_[p]] != None)
                nextOfName[lastOfName[nameOf_[p]]] = p;
            lastOfName[nameOf_[p]] = p;
        }
    }
    MappedArray<Where> where;
    where.resize(count, Where::Nodes);
    MappedArray<Position> behind;
    std::size_t left = count;
    Position scan = 0;
    while (left > 0) {
        Position p;
        if (!behind.empty()) {
            std::pop_heap(behind.begin(), behind.end(), std::greater<Position>());
            p = behind.back();
            behind.pop_back();
            if (where[p] != Where::Nodes)
                continue;
        } else {
            while (scan < count && (pending_[scan] != 0 || where[scan] != Where::Nodes))
                ++scan;
            if (scan == count)
                break;
            p = scan++;
        }
        where[p] = Where::Output;
        order_.push_back(p);
        --left;
        for (std::size_t i = dependentsStart_[p]; i < dependentsStart_[p + 1]; ++i) {
            const Position dependent = dependents_[i];
            if (--pending_[dependent] == 0 && where[dependent] == Where::Nodes &&
                dependent < scan) {
                behind.push_back(dependent);
                std::push_heap(behind.begin(), behind.end(), std::greater<Position>());
            }
        }
        for (Position other = namesakes_ ? nameOf_[p] : None; other != None;
             other = nextOfName[other]) {
            if (where[other] == Where::Nodes) {
                where[other] = Where::Dropped;
                --left;
            }
        }
    }
    if (left == 0)
        return true;
    message_ = "Plugins have cyclic requirements";
    return false;
}

} // namespace PluginSort
