// One scan that evaluates many compiled filter trees together: each event's
// record (names, path, category, detail) is built once and shared by every
// tree; a tree that requires one event class (or class and operation) meets
// only events of it; a text condition that several trees share is evaluated
// once per event; and the literal relations (is, begins with, ends with,
// contains) are answered from one search per text field over the literals of
// all trees (pml_literal_index), which also skips the trees none of whose
// required literals occurs. A process condition (a mask over the process
// table) counts as such a literal, met by every event of the processes it
// holds for, and a tree is skipped for the events of processes its process
// conditions rule out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "query/pml_filter_engine.h"

// A compiled tree and the event class and operation every match must have
// (-1: any; an operation only counts with a class).
struct MultiTree {
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    int64_t event_class = -1;
    int64_t operation = -1;
};

struct MultiScanResult {
    std::vector<std::vector<int64_t>> matches;  // per tree, ascending event indices
    std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits;  // summed over the workers
};

// Scans [lo, hi) of the events in `ctx` on up to `num_threads` workers (see
// compute_thread_count). Throws Cancelled when the scan's cancel flag stops
// it, and rethrows a worker's failure.
MultiScanResult run_multiscan(const ScanContext& ctx, const std::vector<MultiTree>& trees, int64_t lo, int64_t hi,
                              int num_threads);
