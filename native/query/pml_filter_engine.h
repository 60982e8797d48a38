// The filter engine: compiled patterns, the compiled rule tree, the event a
// worker evaluates, the evaluation of a tree on it and the scan workers that
// split a range of events among threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pml_threads.h"
#include "event/pml_event_view.h"
#include "query/pml_cancel.h"
#include "query/pml_casefold.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

// Frees engine objects; lets unique_ptr own them.
struct Pcre2Free {
    void operator()(pcre2_real_code_8* p) const;
    void operator()(pcre2_real_match_data_8* p) const;
    void operator()(pcre2_real_match_context_8* p) const;
    void operator()(pcre2_real_jit_stack_8* p) const;
};

class FilterRegex;

// Per-thread matching state: match data, a match context with bounded match
// and depth limits and its own JIT stack, and the count of searches per
// pattern that reached those limits. One per worker; never shared.
class MatchScratch {
public:
    MatchScratch();  // throws std::bad_alloc

    pcre2_real_match_data_8* match_data() const { return match_data_.get(); }
    pcre2_real_match_context_8* match_context() const { return match_context_.get(); }

    // Searches that could not be decided, by pattern, in first-hit order.
    const std::vector<std::pair<const FilterRegex*, uint64_t>>& limit_hits() const { return limit_hits_; }
    void note_limit_hit(const FilterRegex* regex) const;
    void forget_limit_hits() const { limit_hits_.clear(); }

private:
    mutable std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits_;
    std::unique_ptr<pcre2_real_match_data_8, Pcre2Free> match_data_;
    std::unique_ptr<pcre2_real_match_context_8, Pcre2Free> match_context_;
    std::unique_ptr<pcre2_real_jit_stack_8, Pcre2Free> jit_stack_;
};

// A case-insensitive pattern with ECMAScript-like rules, compiled once (JIT
// when available) and then only read, so any number of threads may search
// with it at once, each with its own MatchScratch.
class FilterRegex {
public:
    // Throws PatternError with the engine's message and the offset
    // when the pattern is rejected. Without `jit` the pattern is only
    // compiled for the interpreter (enough to know the engine takes it).
    explicit FilterRegex(const std::string& pattern, bool jit = true);

    // Whether the pattern matches anywhere in `text`. A search that runs
    // into the engine's limits counts as no match and is noted in `scratch`
    // (so the call can say so); any other engine failure counts as no match.
    bool search(std::string_view text, const MatchScratch& scratch) const;

    const std::string& pattern() const { return pattern_; }

private:
    // Shared with the process's cache of compiled patterns: a compiled (and
    // JIT-compiled) pattern is only read, by any number of threads.
    std::shared_ptr<const pcre2_real_code_8> code_;
    std::string pattern_;
};

// Rule kinds.
constexpr int32_t RT_HEADER_CMP = 0;
constexpr int32_t RT_PROCESS_MASK = 1;
constexpr int32_t RT_OP_REGEX = 2;
constexpr int32_t RT_RESULT_REGEX = 3;
constexpr int32_t RT_PATH_REGEX = 4;
constexpr int32_t RT_ALWAYS_TRUE = 5;
constexpr int32_t RT_CATEGORY_REGEX = 6;
constexpr int32_t RT_DETAIL_REGEX = 7;
constexpr int32_t RT_NEVER = 8;  // a comparison no value can satisfy
constexpr int32_t RT_DETAIL_TEXT_REGEX = 9;

// Node kinds (not the order of RawFilterNode::Type).
constexpr int32_t NT_AND = 0;
constexpr int32_t NT_OR = 1;
constexpr int32_t NT_LEAF = 2;
constexpr int32_t NT_NOT = 3;

// One compiled condition. Text kinds hold either a literal relation
// (`has_literal`: the text is, begins with, ends with or contains
// `literal`, compared case-insensitively) or the shared compiled pattern
// (`has_regex`).
struct TreeRule {
    int32_t type = RT_ALWAYS_TRUE;
    int32_t field_offset = 0;  // RT_HEADER_CMP: offset in the record, -1 = event index
    int32_t field_size = 0;    // RT_HEADER_CMP: 2, 4 or 8
    int32_t op_id = 0;
    uint64_t int_value = 0;
    std::shared_ptr<const FilterRegex> regex;
    bool has_regex = false;
    bool has_literal = false;
    pml_fold::Relation relation = pml_fold::Relation::Contains;
    std::string literal;  // folded (pml_fold::folded)
    // RT_DETAIL_TEXT_REGEX: the folded text every hit contains (the literal,
    // or a pattern without metacharacters), so that the members can rule an
    // event out before its text is rendered; empty when there is none. When
    // `needle_decides`, the rule holds exactly where the text contains it
    // (the relation "contains", or such a pattern), so the members may also
    // rule an event in.
    DisplayNeedle display_needle;
    bool needle_decides = false;
    std::vector<uint8_t> proc_mask_data;  // RT_PROCESS_MASK: 1 per matching process index
    std::vector<uint32_t> proc_mask_high;  // RT_PROCESS_MASK: matching indices past the mask, sorted
};

// One node of the compiled tree; children are indices into the node vector.
struct TreeNode {
    int32_t type = NT_LEAF;
    int32_t rule_idx = 0;
    std::vector<int32_t> children;
};

// What every worker of one scan reads; filled once by the facade.
struct ScanContext : EventSource {
    const int64_t* offsets = nullptr;
    const CancelFlag* cancel = nullptr;  // polled by the workers; may be null
};

// The event a worker evaluates: its view, read for filtering, and the
// worker's own matching state. One per worker, reused for all its events.
struct EventData {
    EventData(const ScanContext& ctx, const MatchScratch& match_scratch)
        : view(ctx, EventUse::Filter), scratch(&match_scratch) {}

    EventView view;
    const MatchScratch* scratch;
    mutable std::string folded;  // a text of the event folded for a literal relation
};

// One worker's chunk [lo, hi) and its matches in ascending order. `error`
// holds a failure of the worker (memory exhaustion), rethrown after the join;
// `cancelled` says the worker stopped early on the scan's cancel flag;
// `limit_hits` counts, per pattern, the events it could not decide.
struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
    std::exception_ptr error;
    bool cancelled = false;
    std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits;
};

// Pattern-limit counts of several workers (WorkerResult or any record with
// `limit_hits`), summed per pattern in the order first hit.
template <class Workers>
std::vector<std::pair<const FilterRegex*, uint64_t>> summed_limit_hits(const Workers& workers) {
    std::vector<std::pair<const FilterRegex*, uint64_t>> sums;
    for (const auto& w : workers) {
        for (const auto& hit : w.limit_hits) {
            auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == hit.first; });
            if (it == sums.end()) sums.push_back(hit);
            else it->second += hit.second;
        }
    }
    return sums;
}

constexpr int MAX_THREADS = 64;
constexpr int64_t MIN_EVENTS_PER_THREAD = 200000;
constexpr int64_t RESULT_RESERVE_MAX = 65536;

bool eval_tree_rule(const TreeRule& rule, const EventData& ed);
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const EventData& ed);

// Scans [wr.lo, wr.hi) and appends the matching indices to wr.results.
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr);

// Workers for a range: the requested count (hardware threads when 0 or
// less), at most one per full 200,000 events and at most 64, at least 1.
int compute_thread_count(int64_t range_size, int requested);

// Splits [lo, hi) into consecutive chunks, one per worker (see
// compute_thread_count), and runs scan(worker) for each, on threads when there
// are several. Rethrows a worker's failure, then throws Cancelled if any
// worker stopped early. Worker has the members lo, hi, error and cancelled;
// the workers come back in range order.
template <class Worker, class Scan>
std::vector<Worker> scan_in_chunks(int64_t lo, int64_t hi, int num_threads, Scan&& scan) {
    const int threads = compute_thread_count(hi - lo, num_threads);
    std::vector<Worker> workers(static_cast<size_t>(threads));
    const int64_t chunk = (hi - lo) / threads;
    for (int t = 0; t < threads; ++t) {
        workers[static_cast<size_t>(t)].lo = lo + t * chunk;
        workers[static_cast<size_t>(t)].hi = t + 1 == threads ? hi : lo + (t + 1) * chunk;
    }
    if (threads == 1) scan(workers[0]);
    else pml_threads::run_workers(workers.size(), "filter worker", [&](size_t t) { scan(workers[t]); });
    for (const Worker& w : workers) {
        if (w.error) std::rethrow_exception(w.error);
    }
    for (const Worker& w : workers) {
        if (w.cancelled) throw Cancelled();
    }
    return workers;
}
