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
namespace pml_pre {
struct FieldMeta;
}
class CancelFlag;
class FilterRegex;
struct TreeRule;
struct TreeNode;

// The fields of one batch call, each resolved once: canonical names in the
// order first named, without repeats (of a name or of its aliases) and
// without "event_index", which every record starts with anyway.
struct FieldSelection {
    struct Field {
        std::string_view name;  // owned by the field registry
        int32_t field_id;
        const pml_pre::FieldMeta* meta;  // its registry row
    };
    std::vector<Field> fields;
};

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

class VeskoReader {
public:
    explicit VeskoReader(const std::string& file_path);
    VeskoReader(const VeskoReader&) = delete;
    VeskoReader& operator=(const VeskoReader&) = delete;

    // Releases the file. A filter scan running on another thread keeps its own
    // reference, so the mapping goes away when the last user is done.
    void close();

    // The open reader, or null once closed. A call that holds the returned
    // reference keeps the mapping and every table alive until it lets go,
    // whatever another thread does meanwhile; a call that may run Python code
    // (which may let another thread close the reader) must read through it.
    std::shared_ptr<const PmlReader> reader() const { return std::atomic_load(&reader_); }

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    // Valid only while the caller also holds reader(); prefer reading the
    // table through that reference.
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
    // Resolves field names once per call; throws FieldError
    // "Unknown field: '...'" at the first unknown name.
    static FieldSelection resolve_fields(const std::vector<std::string>& names);
    // The projection from a reader the caller holds (see reader()). Throws
    // EventIndexError for an index outside the log, UnreadableEventError for
    // an event whose offset lies outside the file, and FileChangedError when
    // the file shrank since it was opened.
    void read_events_batch(const PmlReader& r, const std::vector<int64_t>& indices, const FieldSelection& fields,
                           int32_t tz_offset_seconds, std::vector<EventOutput>& out) const;

    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int num_threads) const;
    // Compiles `filter_tree` as filter_events would, without scanning: throws
    // the same errors for a tree it cannot take, on any log (also an empty
    // one). Nothing to check once closed.
    void check_filter(const RawFilterNode& filter_tree, int32_t tz_offset_seconds) const;
    // The same, stopping with Cancelled once `cancel` (may be null) is
    // requested, and listing in `report` (may be null) what it could not
    // decide. Throws FileChangedError when the file shrank since it was opened.
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int num_threads, const CancelFlag* cancel, FilterReport* report) const;
    // The path of each event as filters see it (network endpoints as numeric
    // addresses and ports, not the names the log recorded); "" for an index
    // out of range or an unreadable event, and for every index once closed.
    std::vector<std::string> filter_paths(const std::vector<int64_t>& indices, const CancelFlag* cancel) const;
    // Evaluates every tree in one pass over the events (see pml_multiscan.h):
    // per tree, its matching indices in ascending order; a null tree matches
    // every event. Cancel and report as for filter_events.
    std::vector<std::vector<int64_t>> filter_events_multi(const std::vector<const RawFilterNode*>& trees,
                                                          int32_t tz_offset_seconds, int num_threads,
                                                          const CancelFlag* cancel, FilterReport* report) const;

    // The column projection of `fields` (names or aliases, "event_index"
    // always first) for the events matching `filter_tree` (when given) or else
    // the events of `indices` (when given) or else the index range [lo, hi)
    // clipped to the log. Unreadable events are left out and listed in
    // `skipped`. Columns carry the canonical names; a repeated field gives one.
    // With `max_bytes` (> 0) a chunk ends at the first event that brings its
    // buffers to that many bytes (see FillLimit): the next events go to a
    // new chunk when `split`, else the fill stops there, and `next` (may be
    // null) is set to the event to continue from: its index, or its position
    // in `indices` when given; -1 when every event was filled.
    // Stops with Cancelled once `cancel` (may be null) is requested; throws
    // FileChangedError when the file shrank since it was opened.
    std::vector<ColumnChunk> read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                          const RawFilterNode* filter_tree, const std::vector<int64_t>* indices,
                                          int64_t lo, int64_t hi, int64_t chunk_rows, int num_threads,
                                          DetailStyle detail_style, bool times_as_text, const CancelFlag* cancel,
                                          std::vector<SkippedEvent>& skipped, int64_t max_bytes = 0,
                                          bool split = false, int64_t* next = nullptr) const;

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

    // Filter compilation. The scan's own reader reference is passed down so
    // a concurrent close() cannot change what one call sees.
    void ensure_reverse_maps() const;
    void preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds, PreprocessedLeaf& leaf) const;
    // One byte per process index (1: the process satisfies the leaf); matches
    // of indices too large for the mask go to `high_matches`, sorted.
    std::vector<uint8_t> build_process_mask(const PmlReader& r, const pml_pre::FieldMeta& field, int op_id,
                                            const FilterRegex* regex, int64_t int_value,
                                            std::vector<uint32_t>& high_matches, FilterReport* report) const;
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
    void convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                      std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                      std::vector<PreprocessedLeaf>& leaves, FilterReport* report) const;

    // The scan of [lo, hi) and the timestamp bisections that narrow it.
    std::vector<int64_t> run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                    const std::vector<TreeNode>& nodes, int root_index, int64_t lo, int64_t hi,
                                    int num_threads, int32_t tz_offset_seconds, const CancelFlag* cancel,
                                    FilterReport* report) const;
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
