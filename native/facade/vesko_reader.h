// The reader facade: owns the parsed log and the display-name tables, answers
// metadata queries, projects events into field lists and filters events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event/pml_names.h"
#include "format/pml_reader.h"
#include "project/pml_columns.h"
#include "project/pml_rows.h"
#include "query/pml_compile.h"

struct DisplayLocale;

class VeskoReader {
public:
    explicit VeskoReader(const std::string& file_path);
    VeskoReader(const VeskoReader&) = delete;
    VeskoReader& operator=(const VeskoReader&) = delete;

    // The locale of detail display texts ("detail_text") in every later
    // call: projections, columns and filters (en-US until set).
    void set_locale(const DisplayLocale& locale);
    const DisplayLocale& locale() const;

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

    // Resolves field names once per call (see project/pml_rows.h).
    static FieldSelection resolve_fields(const std::vector<std::string>& names) { return ::resolve_fields(names); }
    // The records of the events of `indices` from a reader the caller holds
    // (see reader()), into `out`, which ends with one record per index.
    // Records already in `out` are overwritten in place and keep their
    // storage, so converting large batches slice by slice reuses it. Throws
    // EventIndexError for an index outside the log, UnreadableEventError for
    // an event whose offset lies outside the file, and FileChangedError when
    // the file shrank since it was opened.
    void read_events_batch(const PmlReader& r, const std::vector<int64_t>& indices, const FieldSelection& fields,
                           int32_t tz_offset_seconds, std::vector<EventOutput>& out) const;

    // The indices of the events matching `filter_tree` (every event when
    // null), in ascending order, scanned on `num_threads` threads (hardware
    // threads when 0 or less). Stops with Cancelled once `cancel` (may be
    // null) is requested, and lists in `report` (may be null) what it could
    // not decide. Throws FileChangedError when the file shrank since it was
    // opened; nothing matches once closed.
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int num_threads, const CancelFlag* cancel, FilterReport* report) const;
    // Compiles `filter_tree` as filter_events would, without scanning: throws
    // the same errors for a tree it cannot take, on any log (also an empty
    // one). Nothing to check once closed.
    void check_filter(const RawFilterNode& filter_tree, int32_t tz_offset_seconds) const;
    // The path of each event as filters see it (network endpoints as numeric
    // addresses and ports, not the names the log recorded); "" for an index
    // out of range or an unreadable event, and for every index once closed.
    std::vector<std::string> filter_paths(const std::vector<int64_t>& indices, const CancelFlag* cancel) const;
    // Evaluates every tree in one pass over the events (see query/pml_multiscan.h):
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
    // With `time_of_day` (and `times_as_text`) the time is the locale's time
    // of day; `report` (may be null) gets what the filter could not decide.
    // `detail_members` (may be null; it must outlive the chunks' use) adds
    // one column per request after the fields, named by its key (see
    // MemberRequest).
    // Stops with Cancelled once `cancel` (may be null) is requested; throws
    // FileChangedError when the file shrank since it was opened.
    std::vector<ColumnChunk> read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                          const RawFilterNode* filter_tree, const std::vector<int64_t>* indices,
                                          int64_t lo, int64_t hi, int64_t chunk_rows, int num_threads,
                                          DetailStyle detail_style, bool times_as_text, const CancelFlag* cancel,
                                          std::vector<SkippedEvent>& skipped, bool time_of_day = false,
                                          FilterReport* report = nullptr, int64_t max_bytes = 0,
                                          bool split = false, int64_t* next = nullptr,
                                          const std::vector<MemberRequest>* detail_members = nullptr) const;

private:
    // The scan of [lo, hi).
    std::vector<int64_t> run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                    const std::vector<TreeNode>& nodes, int root_index, int64_t lo, int64_t hi,
                                    int num_threads, int32_t tz_offset_seconds, const CancelFlag* cancel,
                                    FilterReport* report) const;

    std::shared_ptr<const PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
    FilterCompiler compiler_{op_lut_, err_lut_};  // after the tables it reads
    std::atomic<const DisplayLocale*> locale_{nullptr};
};
