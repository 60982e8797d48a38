#include "query/pml_filter_engine.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/pml_errors.h"
#include "common/pml_process_store.h"
#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "query/pml_filter_tree.h"
#include "render/pml_detail_render.h"

namespace {

// Patterns follow ECMAScript where the engines differ: '$' only at the very
// end, \uhhhh and \xhh escapes (\U a plain U), a back-reference to an unset
// group matches the empty string, "[^]" any character and "[]" nothing.
// Texts are UTF-8, but a lone surrogate from the file is kept in its 3-byte
// form, so the engine runs in UTF mode with invalid sequences allowed in the
// subject: they never match a pattern character and never raise an error.
constexpr uint32_t kCompileOptions = PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_UTF |
                                     PCRE2_MATCH_INVALID_UTF;

// Bounds on one search, so a pathological pattern costs a bounded time per
// event (tens of microseconds with the JIT); a search that reaches them
// counts as no match and is reported. Ordinary patterns, even quadratic ones
// on texts of a few thousand characters, stay below the match limit; nested
// quantifiers that backtrack exponentially reach it at once. The depth limit
// bounds the interpreter's backtracking memory (the JIT is bounded by its
// stack).
constexpr uint32_t kMatchLimit = 10000;
constexpr uint32_t kDepthLimit = 10000;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "unknown error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

pcre2_code* compile_pattern(const std::string& pattern, uint32_t options, int& error, PCRE2_SIZE& offset) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    if (cctx == nullptr) throw std::bad_alloc();
    pcre2_set_newline(cctx, PCRE2_NEWLINE_ANYCRLF);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error, &offset, cctx);
    pcre2_compile_context_free(cctx);
    return code;
}

using SharedCode = std::shared_ptr<const pcre2_code>;

// Compiled patterns by pattern text, JIT-compiled or not, kept for the
// process: a hunt compiles the same rules' patterns for every log it reads,
// and a viewer the same filter again and again.
pml_store::ProcessStore<SharedCode>& compiled_patterns(bool jit) {
    constexpr size_t kMaxPatterns = 8192;
    // Never destroyed: filters may outlive exit.
    static auto* jit_codes = new pml_store::ProcessStore<SharedCode>(kMaxPatterns);
    static auto* plain_codes = new pml_store::ProcessStore<SharedCode>(kMaxPatterns);
    return jit ? *jit_codes : *plain_codes;
}

}  // namespace

void Pcre2Free::operator()(pcre2_code* p) const { pcre2_code_free(p); }
void Pcre2Free::operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
void Pcre2Free::operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
void Pcre2Free::operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }

MatchScratch::MatchScratch()
    : match_data_(pcre2_match_data_create(1, nullptr)),
      match_context_(pcre2_match_context_create(nullptr)),
      jit_stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (!match_data_ || !match_context_) throw std::bad_alloc();
    pcre2_set_match_limit(match_context_.get(), kMatchLimit);
    pcre2_set_depth_limit(match_context_.get(), kDepthLimit);
    // Without a stack of its own the JIT uses a small one on the machine stack.
    if (jit_stack_) pcre2_jit_stack_assign(match_context_.get(), nullptr, jit_stack_.get());
}

void MatchScratch::note_limit_hit(const FilterRegex* regex) const {
    for (auto& hit : limit_hits_) {
        if (hit.first == regex) {
            ++hit.second;
            return;
        }
    }
    limit_hits_.emplace_back(regex, 1);
}

FilterRegex::FilterRegex(const std::string& pattern, bool jit) : pattern_(pattern) {
    if (std::optional<SharedCode> known = compiled_patterns(jit).find(pattern)) {
        code_ = std::move(*known);
        return;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, Pcre2Free> code(compile_pattern(pattern, kCompileOptions, error, offset));
    if (!code && error <= PCRE2_ERROR_UTF8_ERR1 && error >= PCRE2_ERROR_UTF8_ERR21) {
        // A pattern given as bytes that are not UTF-8 matches byte for byte.
        code.reset(compile_pattern(pattern, kCompileOptions & ~(PCRE2_UTF | PCRE2_MATCH_INVALID_UTF), error, offset));
    }
    if (!code)
        throw PatternError("Invalid regular expression '" + pattern + "': " + pcre2_message(error) + " at offset " +
                           std::to_string(offset));
    // Without JIT support the interpreter matches the same way, only slower.
    if (jit) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    code_ = SharedCode(code.release(), Pcre2Free());
    compiled_patterns(jit).add(pattern, code_);
}

bool FilterRegex::search(std::string_view text, const MatchScratch& scratch) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               scratch.match_data(), scratch.match_context());
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        scratch.note_limit_hit(this);
    return rc >= 0;
}

namespace {

bool match_text(const TreeRule& rule, std::string_view text, const EventData& ed) {
    if (rule.has_literal) return pml_fold::holds(rule.relation, text, rule.literal, ed.folded);
    if (!rule.has_regex || !rule.regex || ed.scratch == nullptr) return true;
    return rule.regex->search(text, *ed.scratch);
}

// A header comparison or process-mask rule on one event.
inline bool header_rule_holds(const TreeRule& rule, const uint8_t* evt, int64_t index) {
    if (rule.type == RT_NEVER) return false;
    if (rule.type == RT_PROCESS_MASK) {
        if (rule.proc_mask_data.empty()) return true;
        const uint32_t proc = rd_u32(evt + pml_layout::event::PROCESS_INDEX.offset);
        if (proc < rule.proc_mask_data.size()) return rule.proc_mask_data[proc] != 0;
        return std::binary_search(rule.proc_mask_high.begin(), rule.proc_mask_high.end(), proc);
    }
    const uint64_t v = rule.field_offset == -1 ? static_cast<uint64_t>(index)
                                               : read_header_field(evt, rule.field_offset, rule.field_size);
    return pml_pre::compare_values(v, rule.op_id, rule.int_value, true);
}

}  // namespace

bool eval_tree_rule(const TreeRule& rule, const EventData& ed) {
    switch (rule.type) {
        case RT_HEADER_CMP:
        case RT_PROCESS_MASK: return header_rule_holds(rule, ed.view.record(), ed.view.header().index);
        case RT_NEVER: return false;
        case RT_OP_REGEX: return match_text(rule, ed.view.operation(), ed);
        case RT_RESULT_REGEX: return match_text(rule, ed.view.result(), ed);
        case RT_PATH_REGEX: return match_text(rule, ed.view.path(), ed);
        case RT_CATEGORY_REGEX: return match_text(rule, ed.view.category(), ed);
        case RT_DETAIL_REGEX: return match_text(rule, ed.view.detail(), ed);
        case RT_DETAIL_TEXT_REGEX:
            // A text the members decide needs no rendering.
            if (!rule.display_needle.empty()) {
                const TextAnswer answer = ed.view.detail_text_holds(rule.display_needle);
                if (answer == TextAnswer::No) return false;
                if (answer == TextAnswer::Yes && rule.needle_decides) return true;
            }
            return match_text(rule, ed.view.detail_text(), ed);
        case RT_ALWAYS_TRUE:
        default: return true;
    }
}

bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            for (int32_t child : node.children) {
                if (!eval_tree(nodes, rules, child, ed)) return false;
            }
            return true;
        case NT_OR:
            for (int32_t child : node.children) {
                if (eval_tree(nodes, rules, child, ed)) return true;
            }
            return false;
        case NT_NOT: return node.children.empty() || !eval_tree(nodes, rules, node.children[0], ed);
        case NT_LEAF:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            return eval_tree_rule(rules[static_cast<size_t>(node.rule_idx)], ed);
        default: return true;
    }
}

namespace {

bool is_header_rule(const TreeRule& rule) {
    return rule.type == RT_HEADER_CMP || rule.type == RT_PROCESS_MASK || rule.type == RT_ALWAYS_TRUE ||
           rule.type == RT_NEVER;
}

// The rules of a tree that is one leaf, or an AND of leaves, whose rules
// read the event header only; false for any other tree.
bool header_conjunction(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int root_idx,
                        std::vector<const TreeRule*>& out) {
    auto leaf_rule = [&](int idx) -> const TreeRule* {
        if (idx < 0 || static_cast<size_t>(idx) >= nodes.size()) return nullptr;
        const TreeNode& n = nodes[static_cast<size_t>(idx)];
        if (n.type != NT_LEAF || n.rule_idx < 0 || static_cast<size_t>(n.rule_idx) >= rules.size()) return nullptr;
        const TreeRule& rule = rules[static_cast<size_t>(n.rule_idx)];
        return is_header_rule(rule) ? &rule : nullptr;
    };
    out.clear();
    if (root_idx < 0 || static_cast<size_t>(root_idx) >= nodes.size()) return false;
    const TreeNode& root = nodes[static_cast<size_t>(root_idx)];
    if (root.type == NT_LEAF) {
        const TreeRule* rule = leaf_rule(root_idx);
        if (rule == nullptr) return false;
        out.push_back(rule);
    } else if (root.type == NT_AND) {
        for (int32_t child : root.children) {
            const TreeRule* rule = leaf_rule(child);
            if (rule == nullptr) return false;
            out.push_back(rule);
        }
    } else {
        return false;
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const TreeRule* r) { return r->type == RT_ALWAYS_TRUE; }),
              out.end());
    return true;
}

// A header comparison in the form the scan tests without branching on its
// operator or width: the field is read as 8 bytes and masked to its width,
// and v holds when (v - lo) <= span, negated for !=. Process masks (and any
// rule this form cannot hold) keep their rule.
struct HeaderCheck {
    int32_t offset = -1;  // in the record; -1: the event index
    uint64_t width_mask = ~0ULL;
    uint64_t lo = 0;
    uint64_t span = ~0ULL;
    bool negate = false;
    const uint8_t* proc_mask = nullptr;  // a non-empty process mask, tested here
    uint64_t proc_mask_len = 0;
    const TreeRule* rule = nullptr;  // otherwise tested by header_rule_holds
};

HeaderCheck make_check(const TreeRule& rule) {
    HeaderCheck c;
    const bool in_header = rule.field_offset >= 0 && rule.field_offset + 8 <= pml_layout::event::HEADER_SIZE;
    if (rule.type != RT_HEADER_CMP || (!in_header && rule.field_offset != -1)) {
        c.rule = &rule;
        if (rule.type == RT_PROCESS_MASK && !rule.proc_mask_data.empty()) {
            c.proc_mask = rule.proc_mask_data.data();
            c.proc_mask_len = rule.proc_mask_data.size();
        }
        return c;
    }
    c.offset = rule.field_offset;
    if (in_header) {
        c.width_mask = rule.field_size == 2 ? 0xFFFFULL : rule.field_size == 4 ? 0xFFFFFFFFULL
                                                      : rule.field_size == 8 ? ~0ULL
                                                                             : 0;  // other widths read 0
    }
    const uint64_t v = rule.int_value;
    switch (rule.op_id) {
        case pml_pre::OP_ID_EQ: c.lo = v, c.span = 0; break;
        case pml_pre::OP_ID_NE: c.lo = v, c.span = 0, c.negate = true; break;
        case pml_pre::OP_ID_LE: c.lo = 0, c.span = v; break;
        case pml_pre::OP_ID_GE: c.lo = v, c.span = ~0ULL - v; break;
        case pml_pre::OP_ID_LT:  // nothing is below 0
            if (v == 0) c.negate = true;
            else c.lo = 0, c.span = v - 1;
            break;
        case pml_pre::OP_ID_GT:  // nothing is above the largest value
            if (v == ~0ULL) c.negate = true;
            else c.lo = v + 1, c.span = ~0ULL - v - 1;
            break;
        default: break;  // always true
    }
    return c;
}

inline bool check_holds(const HeaderCheck& c, const uint8_t* evt, int64_t index) {
    if (c.proc_mask != nullptr) {
        const uint32_t proc = rd_u32(evt + pml_layout::event::PROCESS_INDEX.offset);
        if (proc < c.proc_mask_len) return c.proc_mask[proc] != 0;
    }
    if (c.rule != nullptr) return header_rule_holds(*c.rule, evt, index);
    const uint64_t v = (c.offset < 0 ? static_cast<uint64_t>(index) : rd_u64(evt + c.offset)) & c.width_mask;
    return (v - c.lo <= c.span) != c.negate;
}

}  // namespace

// Header-only scans cost a few nanoseconds per event: the cancel flag is
// read once per this many events (a power of two).
constexpr int64_t kHeaderPollEvery = 4096;

namespace {

// Appends the events of [lo, hi) that pass every check; false when the scan
// was cancelled.
bool scan_header_checks(const ScanContext& ctx, const std::vector<HeaderCheck>& checks, int64_t lo, int64_t hi,
                        std::vector<int64_t>& results) {
    const int64_t last_start = ctx.buf_len - pml_layout::event::HEADER_SIZE;
    for (int64_t i = lo; i < hi; ++i) {
        if ((i & (kHeaderPollEvery - 1)) == 0 && cancel_requested(ctx.cancel)) return false;
        const int64_t off = ctx.offsets[i];
        if (off < 0 || off > last_start) continue;
        const uint8_t* evt = ctx.buf + off;
        bool match = true;
        for (const HeaderCheck& c : checks) {
            if (!check_holds(c, evt, i)) {
                match = false;
                break;
            }
        }
        if (match) results.push_back(i);
    }
    return true;
}

// Events ahead of the one evaluated whose header is fetched into the cache
// meanwhile: an evaluation is long enough to hide a header's memory latency.
constexpr int64_t kPrefetchAhead = 16;

// Appends the events of [lo, hi) that satisfy the tree, evaluated on each
// event's view; false when the scan was cancelled.
bool scan_events(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, int64_t lo, int64_t hi, EventData& ed, std::vector<int64_t>& results) {
    const int64_t last_start = ctx.buf_len - pml_layout::event::HEADER_SIZE;
    for (int64_t i = lo; i < hi; ++i) {
        if (cancel_requested(ctx.cancel)) return false;
        if (i + kPrefetchAhead < hi) {
            const int64_t ahead = ctx.offsets[i + kPrefetchAhead];
            if (ahead >= 0 && ahead <= last_start) __builtin_prefetch(ctx.buf + ahead);
        }
        const int64_t off = ctx.offsets[i];
        if (off < 0 || off > last_start) continue;
        ed.view.load(i, off);
        if (eval_tree(nodes, rules, root_idx, ed)) results.push_back(i);
    }
    return true;
}

}  // namespace

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr) {
    try {
        // Matches go to a local vector and into `wr` at the end: the
        // WorkerResult entries of neighbouring workers share cache lines.
        const int64_t lo = wr.lo, hi = wr.hi;
        std::vector<int64_t> results;
        results.reserve(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(hi - lo, 0), RESULT_RESERVE_MAX)));

        // Trees of header conditions only skip the event view.
        std::vector<const TreeRule*> conjunction;
        if (header_conjunction(nodes, rules, root_idx, conjunction)) {
            std::vector<HeaderCheck> checks;
            for (const TreeRule* rule : conjunction) checks.push_back(make_check(*rule));
            wr.cancelled = !scan_header_checks(ctx, checks, lo, hi, results);
            if (!wr.cancelled) wr.results = std::move(results);
            return;
        }
        const MatchScratch scratch;
        EventData ed(ctx, scratch);
        wr.cancelled = !scan_events(ctx, nodes, rules, root_idx, lo, hi, ed, results);
        wr.results = std::move(results);
        wr.limit_hits = scratch.limit_hits();
    } catch (...) {
        // Only memory exhaustion can get here; the caller rethrows it.
        wr.results.clear();
        wr.error = std::current_exception();
    }
}

int compute_thread_count(int64_t range_size, int requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw > 0 ? static_cast<int64_t>(hw) : 1;
    }
    const int64_t by_work = std::max<int64_t>(range_size / MIN_EVENTS_PER_THREAD, 1);
    return static_cast<int>(std::max<int64_t>(std::min({n, by_work, static_cast<int64_t>(MAX_THREADS)}), 1));
}
