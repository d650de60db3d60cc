// Admission patterns split between the fast matcher and a bounded regular-expression engine.
#include "admission/PatternMatcher.h"

#include <algorithm>
#include <vector>

namespace Plugin {
namespace Impl {

const std::size_t PatternMatcher::MaxEngineWeight;
const std::size_t PatternMatcher::MaxEngineNesting;

namespace {

// Reads a decimal count, saturating well above any bound that is checked against it.
std::size_t readCount(const std::string& text, std::size_t& i) {
    std::size_t count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        count =
            std::min<std::size_t>(count * 10 + static_cast<std::size_t>(text[i] - '0'), 1000000);
        ++i;
    }
    return count;
}

} // namespace

bool withinEngineBounds(const std::string& text) {
    const std::size_t limit = PatternMatcher::MaxEngineWeight;
    if (text.size() > limit)
        return false;
    // A back-reference's number beyond any group that a text within the bounds can have: the
    // engine's parser would overflow its integer reading it. ("\0" is a NUL, not a number.)
    // Looked for in brackets too, where the engine refuses a back-reference anyway.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\')
            continue;
        std::size_t j = ++i;
        if (text[j] != '0' && readCount(text, j) > limit)
            return false;
    }
    // The weight of each open group so far, and of the last atom in it.
    struct Frame {
        std::size_t total = 0;
        std::size_t last = 0;
    };
    std::vector<Frame> frames(1);
    const auto addAtom = [&](std::size_t atom) {
        frames.back().total += atom;
        frames.back().last = atom;
    };
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '\\') {
            addAtom(i + 1 < size ? 2 : 1);
            ++i;
        } else if (c == '[') {
            // Each byte of a bracket expression counts, which overestimates its one state.
            std::size_t j = i + 1;
            if (j < size && text[j] == '^')
                ++j;
            // As the engine reads ECMAScript, "]" closes even right after "[": "[]" is empty.
            for (; j < size && text[j] != ']'; ++j) {
                if (text[j] == '\\') {
                    ++j;
                } else if (text[j] == '[' && j + 1 < size &&
                           (text[j + 1] == ':' || text[j + 1] == '.' || text[j + 1] == '=')) {
                    const std::string close = std::string(1, text[j + 1]) + "]";
                    const std::size_t end = text.find(close, j + 2);
                    j = end == std::string::npos ? size : end + 1;
                }
            }
            const std::size_t end = std::min(j, size - 1);
            addAtom(end - i + 1);
            i = end;
        } else if (c == '(') {
            // A lookahead is matched afresh from every position it is tried at, which makes a
            // match quadratic in the subject's length: seconds for a few thousand bytes.
            if (i + 2 < size && text[i + 1] == '?' && (text[i + 2] == '=' || text[i + 2] == '!'))
                return false;
            frames.emplace_back();
            if (frames.size() - 1 > PatternMatcher::MaxEngineNesting)
                return false;
        } else if (c == ')' && frames.size() > 1) {
            const std::size_t group = frames.back().total + 2;
            frames.pop_back();
            addAtom(group);
        } else if (c == '{') {
            // A counted repetition is compiled as that many copies of what it repeats.
            // The engine's parser reads a count before it looks for the "}", and would overflow
            // its integer on a long one.
            std::size_t j = i + 1;
            const std::size_t low = readCount(text, j);
            if (low > limit)
                return false;
            std::size_t copies = low;
            if (j < size && text[j] == ',') {
                ++j;
                const bool bounded = j < size && text[j] >= '0' && text[j] <= '9';
                const std::size_t high = readCount(text, j);
                if (high > limit)
                    return false;
                copies = bounded ? std::max(low, high) : low + 1;
            }
            if (j < size && text[j] == '}' && j > i + 1) {
                Frame& frame = frames.back();
                frame.total += frame.last * (copies > 0 ? copies - 1 : 0) + (j - i + 1);
                frame.last *= std::max<std::size_t>(copies, 1);
                i = j;
            } else {
                addAtom(1);
            }
        } else if (c == '*' || c == '+' || c == '?') {
            frames.back().total += 1;
        } else {
            addAtom(1);
        }
        std::size_t weight = 0;
        for (const Frame& frame : frames)
            weight += frame.total;
        if (weight > limit)
            return false;
    }
    return true;
}

PatternMatcher::PatternMatcher(const std::string& pattern) {
    std::vector<Range> alternatives;
    if (splitAlternatives(pattern, alternatives)) {
        fast_.reserve(alternatives.size(), pattern.size());
        std::string rest;
        bool any = false;
        for (const Range& alternative : alternatives) {
            if (fast_.add(pattern.data() + alternative.first, alternative.second))
                continue;
            if (any)
                rest += '|';
            rest.append(pattern, alternative.first, alternative.second);
            any = true;
        }
        if (any)
            engineText_ = "^(" + rest + ")$";
    } else {
        engineText_ = pattern;
    }
    usesEngine_ = !engineText_.empty();
    if (!usesEngine_)
        return;
    if (!withinEngineBounds(engineText_)) {
        error_.reset(new std::regex_error(std::regex_constants::error_complexity));
        return;
    }
    try {
        // The plain compile reports the errors exactly as a plain std::regex would; the
        // polynomial one (libstdc++'s breadth-first executor, whose stack does not grow with
        // the subject) then refuses back-references, which have no bounded match.
        std::regex(engineText_, std::regex::ECMAScript);
        engine_.reset(new std::regex(engineText_,
                                     std::regex::ECMAScript | std::regex_constants::__polynomial));
    } catch (const std::regex_error& error) {
        error_.reset(new std::regex_error(error));
    }
}

bool PatternMatcher::matches(const std::string& subject) const {
    if (error_)
        throw *error_;
    if (fast_.matches(subject))
        return true;
    return engine_ && std::regex_match(subject, *engine_);
}

} // namespace Impl
} // namespace Plugin
