#include "query/pml_pattern.h"

namespace pml_pattern {

Pattern::Pattern(const std::string& pattern) : pattern_(pattern) { FilterRegex checked(pattern, false); }

Outcome Pattern::search(std::string_view text) const {
    if (!regex_) {
        scratch_ = std::make_unique<MatchScratch>();
        regex_ = std::make_unique<FilterRegex>(pattern_);
    }
    const bool found = regex_->search(text, *scratch_);
    // The scratch counts the searches that reached the limit; one more than
    // before means this one did.
    uint64_t hits = 0;
    for (const auto& [regex, count] : scratch_->limit_hits()) {
        if (regex == regex_.get()) hits = count;
    }
    if (hits != limit_hits_seen_) {
        limit_hits_seen_ = hits;
        return Outcome::LimitReached;
    }
    return found ? Outcome::Match : Outcome::NoMatch;
}

}  // namespace pml_pattern
