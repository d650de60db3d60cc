// One admission pattern, compiled once: the fast matcher, and the engine for what it cannot take.
#pragma once

#include "admission/WildcardPattern.h"

#include "support/Regex.h"
#include <cstddef>
#include <memory>
#include <string>

namespace Plugin {
namespace Impl {

/// Answers as std::regex_match(subject, std::regex(pattern, ECMAScript)) would. The
/// alternatives that the fast matcher takes never reach the engine; the others go to it, alone,
/// compiled in its polynomial mode so that a match takes time in proportion to the subject's
/// length and the pattern's size, and only when their size and nesting keep compiling and
/// matching within a small stack (256 KiB is ample). A part beyond those bounds, or one with a
/// back-reference or a lookahead (neither has a match in bounded time), gives std::regex_error
/// with error_complexity, before anything is compiled; an invalid part gives the
/// engine's own error. The error is found once, when the matcher is built, and thrown by every
/// `matches`. `matches` may be called from several threads at once.
class PatternMatcher {
public:
    /// The largest estimate of the engine's states, and the deepest nesting of groups, that
    /// the engine is given.
    static const std::size_t MaxEngineWeight = 1024;
    static const std::size_t MaxEngineNesting = 32;

    /// Builds the matcher; throws only std::bad_alloc.
    explicit PatternMatcher(const std::string& pattern);

    /// Throws the pattern's std::regex_error, if it has one.
    bool matches(const std::string& subject) const;

    /// Whether some part of the pattern went to the engine, which depends on the global locale.
    bool usesEngine() const { return usesEngine_; }

    /// The text given to the engine (empty when none).
    const std::string& engineText() const { return engineText_; }

private:
    WildcardPattern fast_;
    std::string engineText_;
    bool usesEngine_ = false;
    std::unique_ptr<std::regex> engine_;
    std::unique_ptr<std::regex_error> error_;
};

/// Whether `text` stays within the engine's bounds: the estimate of its states (each byte one,
/// a counted repetition multiplying what it repeats) at most MaxEngineWeight, its groups nested
/// at most MaxEngineNesting deep, no lookahead, and no count or back-reference number above
/// MaxEngineWeight.
bool withinEngineBounds(const std::string& text);

} // namespace Impl
} // namespace Plugin
