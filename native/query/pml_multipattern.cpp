#include "query/pml_multipattern.h"

#include <hs.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <optional>

#include "common/pml_process_store.h"

namespace pml_multipattern {

namespace {

constexpr std::string_view kLeadingVerbs[] = {"(*UCP)", "(*UTF)", "(*UTF8)"};

// The pattern without the leading verbs that only matter beyond ASCII.
std::string_view without_verbs(std::string_view pattern) {
    for (bool again = true; again;) {
        again = false;
        for (const std::string_view verb : kLeadingVerbs) {
            if (pattern.substr(0, verb.size()) == verb) {
                pattern.remove_prefix(verb.size());
                again = true;
            }
        }
    }
    return pattern;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a quantifier "{n}", "{n,}" or "{n,m}" at the start of `s`, or 0.
size_t quantifier_length(std::string_view s) {
    size_t i = 1;
    const size_t first = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == first) return 0;
    if (i < s.size() && s[i] == ',') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i < s.size() && s[i] == '}' ? i + 1 : 0;
}

bool group_opening_allowed(std::string_view s) {
    for (const std::string_view form : {"(?:", "(?i)", "(?-i)", "(?i:", "(?-i:"}) {
        if (s.substr(0, form.size()) == form) return true;
    }
    return false;
}

struct Compiled {
    std::shared_ptr<const hs_database> database;
    std::vector<uint8_t> covered;
};

// Compiled sets by their list of patterns, kept for the process (a hunt
// compiles the same rules against every log it reads).
pml_store::ProcessStore<Compiled>& compiled_sets() {
    static auto* sets = new pml_store::ProcessStore<Compiled>(64);  // never destroyed: plans may outlive exit
    return *sets;
}

// Prefiltering mode: where Vectorscan cannot follow a construct it matches
// more, never less. Case-insensitive as the module's patterns are.
constexpr unsigned kFlags = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH | HS_FLAG_PREFILTER;

// Whether Vectorscan takes the pattern on its own, and it cannot match the
// empty text (which every text holds: no use prefiltering it).
bool compiles_alone(const std::string& expression) {
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_expression_info(expression.c_str(), kFlags, &info, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    const bool ok = info != nullptr && info->min_width > 0;
    std::free(info);
    return ok;
}

// Bounds on what a set takes, so that compiling it stays short (a pattern
// beyond them is searched for itself).
constexpr size_t kMaxPatterns = 4096;
constexpr size_t kMaxPatternLength = 4096;
constexpr size_t kMaxTotalLength = 128 * 1024;

// Retries of a compile that fails on one pattern, leaving it out each time.
constexpr int kMaxRetries = 16;

Compiled compile(const std::vector<std::string>& patterns) {
    Compiled out;
    out.covered.assign(patterns.size(), 0);
    std::vector<std::string> expressions(patterns.size());
    for (size_t k = 0; k < patterns.size(); ++k) {
        expressions[k] = std::string(without_verbs(patterns[k]));
        out.covered[k] = compiles_alone(expressions[k]) ? 1 : 0;
    }
    for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
        std::vector<const char*> texts;
        std::vector<unsigned> flags, ids;
        for (size_t k = 0; k < patterns.size(); ++k) {
            if (!out.covered[k]) continue;
            texts.push_back(expressions[k].c_str());
            flags.push_back(kFlags);
            ids.push_back(static_cast<unsigned>(k));
        }
        if (texts.empty()) break;
        hs_database_t* db = nullptr;
        hs_compile_error_t* error = nullptr;
        const hs_error_t rc = hs_compile_multi(texts.data(), flags.data(), ids.data(),
                                               static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &db,
                                               &error);
        if (rc == HS_SUCCESS) {
            out.database = std::shared_ptr<const hs_database>(db, [](const hs_database* d) {
                hs_free_database(const_cast<hs_database*>(d));
            });
            return out;
        }
        const int bad = error != nullptr ? error->expression : -1;
        hs_free_compile_error(error);
        if (rc == HS_NOMEM) throw std::bad_alloc();
        if (bad < 0 || static_cast<size_t>(bad) >= ids.size()) break;  // the set as a whole: too large
        out.covered[ids[static_cast<size_t>(bad)]] = 0;
    }
    out.covered.assign(patterns.size(), 0);
    return out;
}

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    auto* target = static_cast<std::pair<void (*)(void*, uint32_t), void*>*>(context);
    target->first(target->second, id);
    return 0;
}

}  // namespace

bool prefilterable(std::string_view pattern) {
    pattern = without_verbs(pattern);
    if (pattern.empty()) return false;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
        const std::string_view rest = pattern.substr(i);
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return false;
            const char e = pattern[i + 1];
            if (is_alnum(e)) {
                const std::string_view allowed = in_class ? "dDwWsStnrf" : "dDwWsSbBtnrf";
                if (allowed.find(e) == std::string_view::npos) return false;
            } else if (static_cast<unsigned char>(e) >= 0x80 || e == '\0') {
                return false;
            }
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            else if (c == '[' && i + 1 < pattern.size() && std::string_view(":.=").find(pattern[i + 1]) !=
                                                              std::string_view::npos)
                return false;  // POSIX classes and collating elements
            continue;
        }
        switch (c) {
            case '[': {
                // "[]" matches nothing and "[^]" any character here; elsewhere a
                // ']' first in a class is taken as a character.
                size_t k = i + 1;
                if (k < pattern.size() && pattern[k] == '^') ++k;
                if (k >= pattern.size() || pattern[k] == ']') return false;
                in_class = true;
                i = k - 1;
                break;
            }
            case '(':
                if (i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*') &&
                    !group_opening_allowed(rest))
                    return false;
                break;
            case '{': {
                // A '{' that does not open a quantifier is a character here, and
                // read differently elsewhere.
                const size_t n = quantifier_length(rest);
                if (n == 0) return false;
                i += n - 1;
                break;
            }
            default: break;
        }
    }
    return !in_class;
}

Scratch::~Scratch() {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
}

bool Scratch::serve(const PatternSet& set) {
    if (!set.built()) return false;
    const hs_error_t rc = hs_alloc_scratch(set.database_.get(), &scratch_);
    if (rc == HS_NOMEM) throw std::bad_alloc();
    return rc == HS_SUCCESS;
}

int32_t PatternSet::add(const std::string& pattern) {
    if (database_ || pattern.size() > kMaxPatternLength || !prefilterable(pattern)) return -1;
    const auto known = ids_.find(pattern);
    if (known != ids_.end()) return known->second;
    if (patterns_.size() >= kMaxPatterns || total_length_ + pattern.size() > kMaxTotalLength) return -1;
    total_length_ += pattern.size();
    ids_.emplace(pattern, static_cast<int32_t>(patterns_.size()));
    patterns_.push_back(pattern);
    return static_cast<int32_t>(patterns_.size() - 1);
}

bool PatternSet::build() {
    if (patterns_.empty()) return false;
    std::string key;
    for (const std::string& p : patterns_) {
        key += p;
        key += '\0';  // no pattern holds one
    }
    std::optional<Compiled> known = compiled_sets().find(key);
    if (!known) {
        known = compile(patterns_);
        compiled_sets().add(key, *known);
    }
    const Compiled& compiled = *known;
    database_ = compiled.database;
    covered_ = database_ ? compiled.covered : std::vector<uint8_t>(patterns_.size(), 0);
    return database_ != nullptr;
}

bool PatternSet::scan_with(std::string_view text, Scratch& scratch, Callback callback, void* context) const {
    if (!database_ || scratch.scratch_ == nullptr || text.size() > UINT_MAX) return false;
    std::pair<Callback, void*> target{callback, context};
    return hs_scan(database_.get(), text.data(), static_cast<unsigned int>(text.size()), 0, scratch.scratch_,
                   on_match, &target) == HS_SUCCESS;
}

}  // namespace pml_multipattern
