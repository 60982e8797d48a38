/*
 * Evaluates many filter trees over a range of event indices at once and returns, for each tree,
 * the ascending indices of the events it matches, plus summed regex limit hits. Trees are first
 * grouped by the event class and operation they require, so each event is tested only against
 * trees that could match it. Text conditions with the same type, substring and pattern get one
 * shared slot, so a condition used by several trees is evaluated once per event. The range is
 * split into consecutive chunks, one per worker, each with its own cache and scratch, and the
 * per-worker lists are concatenated in worker order.
 */
#include "pml_multiscan.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "pml_format.h"
#include "pml_threads.h"
#include "pml_utils.h"

namespace {

// Tree indices by what they require of an event: class and operation
// (keyed class << 16 | operation), class alone, or nothing.
struct TreeGroups {
    std::unordered_map<uint64_t, std::vector<int32_t>> by_operation;
    std::unordered_map<uint32_t, std::vector<int32_t>> by_class;
    std::vector<int32_t> any;
};

// Each tree lands in at most one group: a negative class puts it in `any` whatever its operation.
// A class with operation 0..0xFFFF is keyed by class and operation, e.g. class 3 with operation 5
// gives 3 << 16 | 5 = 196613. A class with a negative operation is keyed by class alone. A tree
// whose operation is above 0xFFFF joins no group and is never evaluated.
TreeGroups group_trees(const std::vector<MultiTree>& trees) {
    TreeGroups g;
    for (size_t t = 0; t < trees.size(); ++t) {
        const int64_t c = trees[t].event_class;
        const int64_t op = trees[t].operation;
        const int32_t id = static_cast<int32_t>(t);
        if (c < 0) g.any.push_back(id);
        else if (c > 0xFFFFFFFFll) continue;  // a class beyond 32 bits matches no event
        else if (op >= 0 && op <= 0xFFFF) g.by_operation[(static_cast<uint64_t>(c) << 16) | static_cast<uint64_t>(op)].push_back(id);
        else if (op < 0) g.by_class[static_cast<uint32_t>(c)].push_back(id);
    }
    return g;
}

// Text conditions decode or search the event; those are worth sharing.
bool shared_kind(const TreeRule& rule) {
    return rule.type == RT_OP_REGEX || rule.type == RT_RESULT_REGEX || rule.type == RT_PATH_REGEX ||
           rule.type == RT_CATEGORY_REGEX || rule.type == RT_DETAIL_REGEX;
}

// Per tree, per rule: the slot of its result among the shared conditions, or -1.
std::vector<std::vector<int32_t>> shared_slots(const std::vector<MultiTree>& trees, size_t& slot_count) {
    std::unordered_map<std::string, int32_t> slots;
    std::vector<std::vector<int32_t>> out(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        out[t].assign(trees[t].rules.size(), -1);
        for (size_t r = 0; r < trees[t].rules.size(); ++r) {
            const TreeRule& rule = trees[t].rules[r];
            if (!shared_kind(rule)) continue;
            // The key is the rule type, then the substring if it is a substring rule, then the
            // regex pattern if it has one. Rules whose keys are equal share one slot.
            std::string key = std::to_string(rule.type) + (rule.is_substr ? "s:" + rule.plain_substr : "");
            key += rule.has_regex && rule.regex ? "r:" + rule.regex->pattern() : "";
            // `slots.size()` is read before the insert, so a new key gets the next index. A
            // repeated key keeps its first index, e.g. the first key gets 0 and any later equal
            // key gets 0 again.
            out[t][r] = slots.emplace(std::move(key), static_cast<int32_t>(slots.size())).first->second;
        }
    }
    slot_count = slots.size();
    return out;
}

// Results of the shared conditions for the current event: valid where the
// stamp equals the event's generation.
struct SharedResults {
    std::vector<uint32_t> stamp;
    std::vector<uint8_t> value;
    uint32_t generation = 0;

    // Stamps and generation both start at 0, so `next_event` must run before the first lookup.
    // Otherwise every slot would look cached with value 0.
    explicit SharedResults(size_t n) : stamp(n, 0), value(n, 0) {}
    void next_event() {
        // After 2^32 events the generation would return to stale stamps. Clearing them and
        // restarting at 1 keeps old results from being reused.
        if (++generation == 0) {  // wrapped: forget every stamp
            std::fill(stamp.begin(), stamp.end(), 0);
            generation = 1;
        }
    }
};

bool eval_multi(const MultiTree& tree, const std::vector<int32_t>& slots, int node_idx, const EventData& ed,
                SharedResults& shared) {
    // Node 0 is the root. A child index outside the node list counts as true.
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size()) return true;
    const TreeNode& node = tree.nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            for (int32_t child : node.children) {
                if (!eval_multi(tree, slots, child, ed, shared)) return false;
            }
            return true;
        case NT_OR:
            for (int32_t child : node.children) {
                if (eval_multi(tree, slots, child, ed, shared)) return true;
            }
            return false;
        // A NOT with no child is true. Only its first child is used.
        case NT_NOT: return node.children.empty() || !eval_multi(tree, slots, node.children[0], ed, shared);
        case NT_LEAF: {
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= tree.rules.size()) return true;
            const int32_t slot = slots[static_cast<size_t>(node.rule_idx)];
            // Rules without a slot, which are non-text kinds, are evaluated every time they are
            // reached.
            if (slot < 0) return eval_tree_rule(tree.rules[static_cast<size_t>(node.rule_idx)], ed);
            const size_t s = static_cast<size_t>(slot);
            // The first tree to reach this slot for the current event computes it. Later trees
            // reuse the stored result.
            if (shared.stamp[s] != shared.generation) {
                shared.value[s] = eval_tree_rule(tree.rules[static_cast<size_t>(node.rule_idx)], ed) ? 1 : 0;
                shared.stamp[s] = shared.generation;
            }
            return shared.value[s] != 0;
        }
        default: return true;
    }
}

struct MultiWorker {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<std::vector<int64_t>> matches;
    std::exception_ptr error;
    bool cancelled = false;
    std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits;
};

struct MultiPlan {
    const std::vector<MultiTree>& trees;
    TreeGroups groups;
    std::vector<std::vector<int32_t>> slots;
    size_t slot_count = 0;
};

void multi_worker(const ScanContext& ctx, const MultiPlan& plan, MultiWorker& w) {
    try {
        const std::vector<MultiTree>& trees = plan.trees;
        const TreeGroups& groups = plan.groups;
        std::vector<std::vector<int64_t>> matches(trees.size());
        SharedResults shared(plan.slot_count);
        // Offsets past this point, and the -1 marks left for misplaced events, are skipped because
        // a full event header cannot be read there.
        const int64_t last_start = ctx.buf_len - pml_event::HEADER_SIZE;
        const MatchScratch scratch;
        EventData ed(ctx, scratch);
        const std::vector<int32_t> none;
        for (int64_t i = w.lo; i < w.hi; ++i) {
            if (cancel_requested(ctx.cancel)) {
                w.cancelled = true;
                break;
            }
            const int64_t off = ctx.offsets[i];
            if (off < 0 || off > last_start) continue;
            ed.view.load(i, off);
            const uint32_t event_class = ed.view.header().event_class;
            const uint16_t operation = ed.view.header().operation;
            const auto by_op = groups.by_operation.find((static_cast<uint64_t>(event_class) << 16) | operation);
            const auto by_class = groups.by_class.find(event_class);
            const std::vector<int32_t>& of_op = by_op == groups.by_operation.end() ? none : by_op->second;
            const std::vector<int32_t>& of_class = by_class == groups.by_class.end() ? none : by_class->second;
            // Events no group can match are skipped without advancing the generation.
            if (of_op.empty() && of_class.empty() && groups.any.empty()) continue;
            shared.next_event();
            // Since a tree is in only one list, it is evaluated at most once per event, so no
            // index is appended twice.
            for (const std::vector<int32_t>* list : {&of_op, &of_class, &groups.any}) {
                for (const int32_t t : *list) {
                    const MultiTree& tree = trees[static_cast<size_t>(t)];
                    // A tree with no rules matches every event its group admits.
                    if (tree.rules.empty() ||
                        eval_multi(tree, plan.slots[static_cast<size_t>(t)], 0, ed, shared))
                        matches[static_cast<size_t>(t)].push_back(i);
                }
            }
        }
        w.matches = std::move(matches);
        w.limit_hits = scratch.limit_hits();
    } catch (...) {
        // Only memory exhaustion can get here; the caller rethrows it.
        w.matches.clear();
        w.error = std::current_exception();
    }
}

}  // namespace

MultiScanResult run_multiscan(const ScanContext& ctx, const std::vector<MultiTree>& trees, int64_t lo, int64_t hi,
                              int num_threads) {
    MultiScanResult out;
    out.matches.resize(trees.size());
    // An empty range or no trees yields one empty list per tree.
    if (lo >= hi || trees.empty()) return out;
    MultiPlan plan{trees, group_trees(trees), {}, 0};
    plan.slots = shared_slots(trees, plan.slot_count);

    const int threads = compute_thread_count(hi - lo, num_threads);
    std::vector<MultiWorker> workers(static_cast<size_t>(threads));
    // The last worker takes the remainder: lo=0, hi=10 with 3 threads gives chunk 3 and ranges
    // [0,3), [3,6), [6,10).
    const int64_t chunk = (hi - lo) / threads;
    for (int t = 0; t < threads; ++t) {
        workers[static_cast<size_t>(t)].lo = lo + t * chunk;
        workers[static_cast<size_t>(t)].hi = t + 1 == threads ? hi : lo + (t + 1) * chunk;
    }
    // A single worker runs on the calling thread.
    if (threads == 1) {
        multi_worker(ctx, plan, workers[0]);
    } else {
        pml_threads::run_workers(workers.size(), "filter worker",
                                 [&](size_t t) { multi_worker(ctx, plan, workers[t]); });
    }
    // A worker error is rethrown before any cancellation is reported, and only the first worker's
    // error in order is rethrown.
    for (const MultiWorker& w : workers) {
        if (w.error) std::rethrow_exception(w.error);
    }
    for (const MultiWorker& w : workers) {
        if (w.cancelled) throw Cancelled();
    }
    // Workers cover consecutive ranges, so appending keeps each list ascending.
    for (size_t t = 0; t < trees.size(); ++t) {
        size_t total = 0;
        for (const MultiWorker& w : workers) total += w.matches[t].size();
        out.matches[t].reserve(total);
        for (const MultiWorker& w : workers)
            out.matches[t].insert(out.matches[t].end(), w.matches[t].begin(), w.matches[t].end());
    }
    // Hits are merged by regex pointer with a linear search. Counts for the same regex from
    // several workers are summed, and first appearance order is kept.
    for (const MultiWorker& w : workers) {
        for (const auto& hit : w.limit_hits) {
            auto it = std::find_if(out.limit_hits.begin(), out.limit_hits.end(),
                                   [&](const auto& e) { return e.first == hit.first; });
            if (it == out.limit_hits.end()) out.limit_hits.push_back(hit);
            else it->second += hit.second;
        }
    }
    return out;
}
