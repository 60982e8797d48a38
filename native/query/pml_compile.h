// The filter compiler: checks each leaf of a filter tree against the field
// vocabulary, reads its value as its field's registry row says and compiles
// the tree into the rules and nodes the filter engine evaluates. Process
// fields become a mask over the process table; "is" or "is not" with an
// operation name or result text the log's tables know becomes a number
// comparison. The time and index bounds
// of the root narrow the range a scan needs to read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event/pml_names.h"
#include "format/pml_reader.h"
#include "query/pml_filter_engine.h"

struct RawFilterNode;
namespace pml_pre {
struct FieldMeta;
}

// What a filter call could not decide: patterns that reached the matching
// engine's limits, with how many events (or, for process fields, processes)
// each could not decide. Those count as not matching.
struct FilterReport {
    struct LimitHit {
        std::string pattern;
        bool on_processes = false;
        uint64_t count = 0;
    };
    std::vector<LimitHit> limit_hits;
};

// One validated leaf of a filter tree, with its value converted.
struct PreprocessedLeaf {
    int32_t field_id = 0;  // FID_OPERATION_EXACT / FID_RESULT_EXACT after a name rewrite
    int32_t op_id = 0;
    int64_t int_value = 0;  // comparison value; class << 16 | operation or a result code after a rewrite
    std::string str_value;  // the pattern of a regex leaf; the folded text of a literal relation
    std::shared_ptr<const FilterRegex> regex;
    bool has_regex = false;
    bool has_literal = false;  // a literal relation of a text (is, begins with, contains, ...)
    bool root_conjunct = false;  // reached from the root through AND nodes only
};

// Compiles filter trees for the facade, with the facade's operation and
// result tables (which must outlive it). Safe on any number of threads.
class FilterCompiler {
public:
    FilterCompiler(const NameLut& op_lut, const NameLut& err_lut) : op_lut_(op_lut), err_lut_(err_lut) {}

    // Appends the rules and nodes of `root` (its node first) and its leaves;
    // throws FilterError, FieldError or PatternError for a tree it cannot
    // take. `r` is the calling scan's own reader reference, so a concurrent
    // close() cannot change what one call sees; process masks are built over
    // its table and what they could not decide is listed in `report` (may be
    // null).
    void convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                      std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                      std::vector<PreprocessedLeaf>& leaves, FilterReport* report) const;

private:
    void ensure_reverse_maps() const;
    void preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds, PreprocessedLeaf& leaf) const;
    // One byte per process index (1: the process satisfies the leaf); matches
    // of indices too large for the mask go to `high_matches`, sorted.
    // A literal relation of a leaf counts in its positive form (is, contains).
    std::vector<uint8_t> build_process_mask(const PmlReader& r, const pml_pre::FieldMeta& field,
                                            const PreprocessedLeaf& leaf, std::vector<uint32_t>& high_matches,
                                            FilterReport* report) const;
    // Each returns the index of the node it added for `node` (or `leaf`).
    int convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                               std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                               std::vector<PreprocessedLeaf>& leaves, bool root_conjunct, int depth,
                               FilterReport* report) const;
    int convert_branch(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                       std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                       std::vector<PreprocessedLeaf>& leaves, bool root_conjunct, int depth,
                       FilterReport* report) const;
    int add_leaf_rules(const PmlReader& r, const PreprocessedLeaf& leaf, std::vector<TreeRule>& rules,
                       std::vector<TreeNode>& nodes, FilterReport* report) const;

    const NameLut& op_lut_;
    const NameLut& err_lut_;
    // Reverse name maps for rule building, built once on first need.
    mutable std::once_flag reverse_maps_once_;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;
};

// The part [lo, hi) of the events [0, n) of `r` that can hold matches of a
// tree compiled into `leaves`, by the time and index bounds every match must
// meet (leaves reached from the root through AND nodes only); lo >= hi when
// none can. Timestamps are taken not to decrease.
std::pair<int64_t, int64_t> narrowed_range(const PmlReader& r, const std::vector<PreprocessedLeaf>& leaves,
                                           int64_t n);
