// Wildcard-shaped admission patterns matched without the regular-expression engine.
#include <Orto/PluginLoader/WildcardPattern.h>

#include <cstring>

namespace Plugin {
namespace Impl {

namespace {

// strchr also finds the terminating zero of its list, so a NUL byte is excluded here first; assign
// refuses NUL with a test of its own.
bool isSpecial(char c) {
    return c != '\0' && std::strchr("^$\\.*+?()[]{}|", c) != nullptr;
}

} // namespace

// The indexes are filled only after the whole text has parsed, so after a false return both are
// empty and matches answers false for every subject.
bool WildcardPattern::assign(const std::string& pattern) {
    alternatives_.clear();
    anyStart_.clear();
    for (auto& bucket : byFirstByte_)
        bucket.clear();

    // The empty text matches the empty subject alone, as one empty alternative does.
    std::string::size_type begin = 0, end = 0;
    if (!pattern.empty()) {
        // The shortest text that passes is "^()$", four bytes, which yields one empty alternative.
        // The size test also keeps the prefix and suffix from overlapping.
        if (pattern.size() < 4 || pattern.compare(0, 2, "^(") != 0 ||
            pattern.compare(pattern.size() - 2, 2, ")$") != 0)
            return false;
        begin = 2;
        end = pattern.size() - 2;
    }

    alternatives_.emplace_back();
    for (std::string::size_type i = begin; i < end; ++i) {
        const char c = pattern[i];
        if (c == '|') {
            alternatives_.emplace_back();
        } else if (c == '.') {
            if (i + 1 < end && pattern[i + 1] == '*') {
                alternatives_.back().push_back({AnyRun, 0});
                ++i;
            } else {
                alternatives_.back().push_back({AnyOne, 0});
            }
        } else if (isSpecial(c) || c == '\0') {
            // An escape such as "\." ends here too, as does a nested group or a lone "*".
            return false;
        } else {
            alternatives_.back().push_back({Literal, c});
        }
    }

    for (std::uint32_t index = 0; index < alternatives_.size(); ++index) {
        const Alternative& alternative = alternatives_[index];
        if (!alternative.empty() && alternative.front().kind == Literal)
            byFirstByte_[static_cast<unsigned char>(alternative.front().byte)].push_back(index);
        else
            anyStart_.push_back(index);
    }
    return true;
}

bool WildcardPattern::matchesAlternative(const Alternative& alternative,
                                         const std::string& subject) {
    // Greedy matching that backtracks to the last run wildcard only: enough, since a later
    // run can absorb whatever an earlier one would have.
    const std::size_t tokens = alternative.size(), length = subject.size();
    std::size_t t = 0, s = 0;
    std::size_t runToken = tokens, runStart = 0;
    while (s < length) {
        if (t < tokens && alternative[t].kind == AnyRun) {
            runToken = t++;
            runStart = s;
        } else if (t < tokens &&
                   (alternative[t].kind == AnyOne || alternative[t].byte == subject[s])) {
            ++t;
            ++s;
        } else if (runToken != tokens) {
            // The last run takes one more byte and the tokens after it start over. With ".*ab" on
            // "aab", the second "a" fails against "b", so s returns to 1 and "ab" then matches.
            t = runToken + 1;
            s = ++runStart;
        } else {
            return false;
        }
    }
    // Runs left over match nothing, so "lib.*" accepts "lib"; any other token left means the
    // subject was too short.
    while (t < tokens && alternative[t].kind == AnyRun)
        ++t;
    return t == tokens;
}

bool WildcardPattern::matches(const std::string& subject) const {
    for (std::uint32_t index : anyStart_)
        if (matchesAlternative(alternatives_[index], subject))
            return true;
    // An alternative in byFirstByte_ needs at least one byte, so only those in anyStart_ can match
    // an empty subject.
    if (subject.empty())
        return false;
    for (std::uint32_t index : byFirstByte_[static_cast<unsigned char>(subject[0])])
        if (matchesAlternative(alternatives_[index], subject))
            return true;
    return false;
}

} // namespace Impl
} // namespace Plugin
