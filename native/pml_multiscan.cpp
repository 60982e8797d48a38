#include "pml_multiscan.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "pml_format.h"
#include "pml_utils.h"

namespace {

// Tree indices by the event class they require; `any` holds the trees every
// event meets.
struct TreeGroups {
    std::unordered_map<uint32_t, std::vector<int32_t>> by_class;
    std::vector<int32_t> any;
};

TreeGroups group_trees(const std::vector<MultiTree>& trees) {
    TreeGroups g;
    for (size_t t = 0; t < trees.size(); ++t) {
        const int64_t c = trees[t].event_class;
        if (c < 0) g.any.push_back(static_cast<int32_t>(t));
        else if (c <= 0xFFFFFFFFll) g.by_class[static_cast<uint32_t>(c)].push_back(static_cast<int32_t>(t));
        // A class beyond 32 bits matches no event.
    }
    return g;
}

struct MultiWorker {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<std::vector<int64_t>> matches;
    std::exception_ptr error;
    bool cancelled = false;
    std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits;
};

void multi_worker(const ScanContext& ctx, const std::vector<MultiTree>& trees, const TreeGroups& groups,
                  MultiWorker& w) {
    try {
        std::vector<std::vector<int64_t>> matches(trees.size());
        const uint8_t* buf = ctx.buf;
        const int64_t last_start = ctx.buf_len - pml_event::HEADER_SIZE;
        const MatchScratch scratch;
        EventData ed;
        ed.scratch = &scratch;
        const std::vector<int32_t> none;
        for (int64_t i = w.lo; i < w.hi; ++i) {
            if (cancel_requested(ctx.cancel)) {
                w.cancelled = true;
                break;
            }
            const int64_t off = ctx.offsets[i];
            if (off < 0 || off > last_start) continue;
            const uint8_t* evt = buf + off;
            const uint32_t event_class = rd_u32(evt + pml_event::OFF_EVENT_CLASS);
            const auto it = groups.by_class.find(event_class);
            const std::vector<int32_t>& of_class = it == groups.by_class.end() ? none : it->second;
            if (of_class.empty() && groups.any.empty()) continue;
            ed.event_index = i;
            ed.evt = evt;
            ed.event_offset = off;
            ed.proc_idx = rd_u32(evt + pml_event::OFF_PROCESS_INDEX);
            ed.tid = rd_u32(evt + pml_event::OFF_TID);
            ed.event_class = event_class;
            ed.operation = rd_u16(evt + pml_event::OFF_OPERATION);
            ed.result_code = rd_u32(evt + pml_event::OFF_RESULT);
            ed.stacktrace_depth = rd_u16(evt + pml_event::OFF_STACK_DEPTH);
            ed.details_size = rd_u32(evt + pml_event::OFF_DETAILS_SIZE);
            ed.op_name_resolved = false;
            ed.result_name_resolved = false;
            ed.path_resolved = false;
            ed.category_resolved = false;
            ed.detail_resolved = false;
            for (const std::vector<int32_t>* list : {&of_class, &groups.any}) {
                for (const int32_t t : *list) {
                    const MultiTree& tree = trees[static_cast<size_t>(t)];
                    if (tree.rules.empty() || eval_tree(tree.nodes, tree.rules, 0, ctx, ed))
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
    if (lo >= hi || trees.empty()) return out;
    const TreeGroups groups = group_trees(trees);

    const int threads = compute_thread_count(hi - lo, num_threads);
    std::vector<MultiWorker> workers(static_cast<size_t>(threads));
    const int64_t chunk = (hi - lo) / threads;
    for (int t = 0; t < threads; ++t) {
        workers[static_cast<size_t>(t)].lo = lo + t * chunk;
        workers[static_cast<size_t>(t)].hi = t + 1 == threads ? hi : lo + (t + 1) * chunk;
    }
    if (threads == 1) {
        multi_worker(ctx, trees, groups, workers[0]);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(workers.size());
        std::exception_ptr start_error;
        try {
            for (MultiWorker& w : workers)
                pool.emplace_back(multi_worker, std::cref(ctx), std::cref(trees), std::cref(groups), std::ref(w));
        } catch (...) {
            start_error = std::current_exception();
        }
        for (std::thread& th : pool) th.join();
        if (start_error) {
            try {
                std::rethrow_exception(start_error);
            } catch (const std::system_error& e) {
                throw std::runtime_error(std::string("Could not start a filter worker thread: ") + e.what());
            }
        }
    }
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
