// One pattern of the module's engine for callers outside a scan: the same
// compiled form, options and match limit as a filter's pattern (FilterRegex),
// with a search that tells a match, no match and a search stopped by the
// limit apart. The hunt's exact check runs its patterns here, so it and the
// native pass agree on every text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "query/pml_filter_engine.h"

namespace pml_pattern {

enum class Outcome { NoMatch, Match, LimitReached };

// A compiled pattern with its own matching state. Making one only compiles
// it (which tells whether the engine takes it); the first search compiles it
// for the JIT as a filter's pattern is. Not for several threads at once (the
// state is shared by its searches); the binding holds the GIL.
class Pattern {
public:
    // Throws PatternError with the engine's message when the pattern is rejected.
    explicit Pattern(const std::string& pattern);

    Outcome search(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    mutable std::unique_ptr<FilterRegex> regex_;  // compiled for the JIT at the first search
    mutable std::unique_ptr<MatchScratch> scratch_;
    mutable uint64_t limit_hits_seen_ = 0;  // the scratch's count of this pattern after the last search
};

}  // namespace pml_pattern
