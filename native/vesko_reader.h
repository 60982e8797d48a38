// The reader facade: owns the parsed log and the display-name tables, answers
// metadata queries, projects events into field lists and filters events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_columns.h"
#include "pml_consts.h"
#include "pml_reader.h"

// One projected value: text, signed integer, flag or list of addresses.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
// One projected event: (canonical field name, value) pairs in output order. The
// names point at static storage (the field registry), never at temporaries.
using EventOutput = std::vector<std::pair<std::string_view, OutputValue>>;

struct RawFilterNode;
class FilterRegex;
struct TreeRule;
struct TreeNode;

class VeskoReader {
public:
    explicit VeskoReader(const std::string& file_path);
    VeskoReader(const VeskoReader&) = delete;
    VeskoReader& operator=(const VeskoReader&) = delete;

    // Releases the file. A filter scan running on another thread keeps its own
    // reference, so the mapping goes away when the last user is done.
    void close();

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;
    uint64_t get_event_timestamp(int64_t index) const;

    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int32_t tz_offset_seconds) const;
    // The same projection into `out`, which ends with one record per index.
    // Records already in `out` are overwritten in place and keep their
    // storage, so converting large batches slice by slice reuses it.
    void read_events_batch(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                           int32_t tz_offset_seconds, std::vector<EventOutput>& out) const;

    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int num_threads) const;

    // The column projection of `fields` (names or aliases, "event_index"
    // always first) for the events matching `filter_tree` (when given) or else
    // the events of `indices` (when given) or else the index range [lo, hi)
    // clipped to the log. Unreadable events are left out and listed in
    // `skipped`. Columns carry the canonical names; a repeated field gives one.
    std::vector<ColumnChunk> read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                          const RawFilterNode* filter_tree, const std::vector<int64_t>* indices,
                                          int64_t lo, int64_t hi, int64_t chunk_rows, int num_threads,
                                          DetailStyle detail_style, bool times_as_text,
                                          std::vector<SkippedEvent>& skipped) const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }

private:
    // One validated leaf of a filter tree, with its value converted.
    struct PreprocessedLeaf {
        int32_t field_id = 0;  // FID_OPERATION_EXACT / FID_RESULT_EXACT after a name rewrite
        int32_t op_id = 0;
        int64_t int_value = 0;  // comparison value; class << 16 | operation or a result code after a rewrite
        std::string str_value;  // the pattern of a regex leaf
        std::shared_ptr<const FilterRegex> regex;
        bool has_regex = false;
        bool root_conjunct = false;  // reached from the root through AND nodes only
    };

    // The open reader, or null once closed. Read and replaced atomically so a
    // scan without the interpreter lock can take its own reference safely.
    std::shared_ptr<const PmlReader> reader() const { return std::atomic_load(&reader_); }

    // Filter compilation. The scan's own reader reference is passed down so
    // a concurrent close() cannot change what one call sees.
    void ensure_reverse_maps() const;
    void preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds, PreprocessedLeaf& leaf) const;
    // One byte per process index (1: the process satisfies the leaf); matches
    // of indices too large for the mask go to `high_matches`, sorted.
    std::vector<uint8_t> build_process_mask(const PmlReader& r, int field_id, int op_id, const FilterRegex* regex,
                                            int64_t int_value, std::vector<uint32_t>& high_matches) const;
    int convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                               std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                               std::vector<PreprocessedLeaf>& leaves, bool root_conjunct, int depth) const;
    void convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                      std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                      std::vector<PreprocessedLeaf>& leaves) const;

    // The scan of [lo, hi) and the timestamp bisections that narrow it.
    std::vector<int64_t> run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                    const std::vector<TreeNode>& nodes, int root_index, int64_t lo, int64_t hi,
                                    int num_threads, int32_t tz_offset_seconds) const;
    static int64_t bisect_ge_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold);
    static int64_t bisect_gt_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold);

    // Reverse name maps for filter rule building, built once on first need.
    mutable std::once_flag reverse_maps_once_;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;

    std::shared_ptr<const PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};
