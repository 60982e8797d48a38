/*
 * Serves queries on one log file. The constructor builds four name tables and opens the file;
 * every query then takes its own reference through reader(), so a close() on another thread cannot
 * free the mapping mid-call. Each read runs under a GuardedRead whose finish() comes after the
 * work, so a file that shrank meanwhile is reported. Projections fill an EventSource or
 * ColumnSource with the tables, the time offset and the locale and hand it on. Filters compile the
 * tree with compiler_ and scan index chunks on several threads, then join each worker's matches.
 */
#include "facade/vesko_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "common/pml_errors.h"
#include "event/pml_event_view.h"
#include "query/pml_cancel.h"
#include "query/pml_filter_engine.h"
#include "query/pml_filter_tree.h"
#include "query/pml_multiscan.h"
#include "query/pml_vocabulary.h"
#include "render/pml_detail_render.h"

// The tables are built in the initializer list before the file is opened; compiler_ holds
// references to op_lut_ and err_lut_, which is why it is declared after them.
VeskoReader::VeskoReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<const PmlReader>(file_path);
}

// Only the pointer is kept, so the caller's locale must outlive every later call that reads it.
void VeskoReader::set_locale(const DisplayLocale& locale) { locale_.store(&locale); }

// Until set_locale runs the pointer is null and the default locale is used.
const DisplayLocale& VeskoReader::locale() const {
    const DisplayLocale* locale = locale_.load();
    return locale ? *locale : default_locale();
}

// Later reader() calls see null, while a call already holding its own copy keeps the reader until
// that copy is released.
void VeskoReader::close() {
    std::atomic_store(&reader_, std::shared_ptr<const PmlReader>());
}

// Reads 0 once closed rather than throwing.
uint32_t VeskoReader::event_count() const {
    auto r = reader();
    return r ? r->event_count() : 0;
}

namespace {

// Known major/minor pairs map to release names; 10.0 is split at build 22000, so build 22631 gives
// "Windows 11 (build 22631.n)". An unknown pair such as 5.1 gives "Windows 5.1", and a service
// pack name is added after a comma.
std::string os_name(const PmlHeader& h) {
    const uint32_t major = h.windows_major_number, minor = h.windows_minor_number;
    std::string name;
    if (major == 6 && minor == 0) name = "Windows Vista";
    else if (major == 6 && minor == 1) name = "Windows 7";
    else if (major == 6 && minor == 2) name = "Windows 8";
    else if (major == 6 && minor == 3) name = "Windows 8.1";
    else if (major == 10 && minor == 0)
        name = h.windows_build_number >= 22000 ? "Windows 11" : "Windows 10";
    else name = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

// Bytes are converted to GiB (2^-30) and truncated to two decimals, then printed with two
// significant digits: 8 GiB gives "8 GB", and 12.75 GiB rounds to "13 GB".
std::string memory_text(uint64_t bytes) {
    double gb = static_cast<double>(bytes) * std::ldexp(1.0, -30);
    gb = std::trunc(gb * 100) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", gb);
    return buf;
}

}  // namespace

// Empty once closed; otherwise six fixed keys.
std::unordered_map<std::string, std::string> VeskoReader::system_details() const {
    std::unordered_map<std::string, std::string> out;
    auto r = reader();
    if (!r) return out;
    const PmlHeader& h = r->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = os_name(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = memory_text(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

// ---------------------------------------------------------------------------
// Batch projection (project/pml_rows.h)

void VeskoReader::read_events_batch(const PmlReader& r, const std::vector<int64_t>& indices,
                                    const FieldSelection& fields, int32_t tz_offset_seconds,
                                    std::vector<EventOutput>& result) const {
    // An empty batch returns before any reader work and leaves `result` empty.
    if (indices.empty()) {
        result.clear();
        return;
    }
    // The guard spans the whole projection; finish() after it reports a file that shrank
    // meanwhile.
    const GuardedRead guarded(r.mapping_guard());
    EventSource src;
    src.set(r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    src.locale = &locale();
    project_rows(src, r, indices, fields, tz_offset_seconds, result);
    guarded.finish();
}

std::vector<ColumnChunk> VeskoReader::read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                                   const RawFilterNode* filter_tree,
                                                   const std::vector<int64_t>* indices, int64_t lo, int64_t hi,
                                                   int64_t chunk_rows, int num_threads, DetailStyle detail_style,
                                                   bool times_as_text, const CancelFlag* cancel,
                                                   std::vector<SkippedEvent>& skipped, bool time_of_day,
                                                   FilterReport* report, int64_t max_bytes, bool split,
                                                   int64_t* next,
                                                   const std::vector<MemberRequest>* detail_members) const {
    // The field names are checked first, so a bad name is the error even
    // on a closed reader or an empty selection.
    std::vector<ColumnField> columns{{EVENT_INDEX_FIELD, pml_pre::FID_EVENT_INDEX, nullptr}};
    for (const FieldSelection::Field& f : resolve_fields(fields).fields)
        columns.push_back({f.name, f.field_id, nullptr});
    if (detail_members != nullptr) {
        // Each member request becomes a detail column named by its key, holding a pointer into
        // `detail_members`.
        for (const MemberRequest& m : *detail_members) columns.push_back({m.key, pml_pre::FID_DETAIL, &m});
    }
    // The call's own reference keeps the mapping alive through the fill even
    // if close() runs on another thread meanwhile.
    const std::shared_ptr<const PmlReader> r = reader();
    if (!r) throw ReaderClosedError("reader is closed");

    std::vector<int64_t> matches;
    EventSelection events;
    // A filter tree takes precedence over `indices`, which take precedence over the range.
    // `matches` stays in scope so events.indices stays valid through the fill.
    if (filter_tree != nullptr) {
        matches = filter_events(filter_tree, tz_offset_seconds, num_threads, cancel, report);
        events.indices = matches.data();
        events.count = static_cast<int64_t>(matches.size());
    } else if (indices != nullptr) {
        events.indices = indices->data();
        events.count = static_cast<int64_t>(indices->size());
    } else {
        const int64_t n = static_cast<int64_t>(r->event_offsets().size());
        // lo is clamped into [0, n] and hi into [lo, n], so with n = 100, lo = -5 and hi = 200 the
        // range is [0, 100), and hi < lo gives an empty range.
        events.lo = std::clamp<int64_t>(lo, 0, n);
        events.hi = std::clamp<int64_t>(hi, events.lo, n);
    }

    ColumnSource src;
    src.set(*r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    src.locale = &locale();
    src.detail_style = detail_style;
    src.times_as_text = times_as_text;
    // Time of day only applies when times are rendered as text.
    src.time_of_day = times_as_text && time_of_day;
    src.cancel = cancel;
    // A file truncated during the fill reads as zeros there; the check
    // afterwards turns that into FileChangedError.
    const GuardedRead guarded(r->mapping_guard());
    FillLimit limit;
    limit.max_bytes = max_bytes;
    limit.split = split;
    std::vector<ColumnChunk> chunks = fill_columns(src, columns, events, chunk_rows, num_threads, skipped, &limit);
    guarded.finish();
    // stopped_at is a position in the selection, or -1 when everything was filled. With `indices`
    // that position is returned as is; otherwise events.at maps it to the event's index.
    if (next != nullptr) {
        *next = (limit.stopped_at < 0 || indices != nullptr) ? limit.stopped_at : events.at(limit.stopped_at);
    }
    return chunks;
}

// ---------------------------------------------------------------------------
// Filtering: the tree compiled (query/pml_compile.h), then the parallel scan

std::vector<int64_t> VeskoReader::run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                             const std::vector<TreeNode>& nodes, int root_index, int64_t lo,
                                             int64_t hi, int num_threads, int32_t tz_offset_seconds,
                                             const CancelFlag* cancel, FilterReport* report) const {
    std::vector<int64_t> out;
    // Capping by the offsets table keeps every index of the range addressable.
    const int64_t n = std::min<int64_t>(r.event_count(), static_cast<int64_t>(r.event_offsets().size()));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, n);
    if (lo >= hi) return out;
    // No rules means every event in range matches: lo = 3, hi = 6 gives {3, 4, 5}.
    if (rules.empty()) {
        out.resize(static_cast<size_t>(hi - lo));
        std::iota(out.begin(), out.end(), lo);
        return out;
    }

    ScanContext ctx;
    ctx.set(r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    ctx.locale = &locale();
    ctx.offsets = r.event_offsets_data();
    ctx.cancel = cancel;

    // Each worker scans its share of [lo, hi) and keeps its own matches and regex limit hits; the
    // results are joined in the order scan_in_chunks returns them.
    std::vector<WorkerResult> workers = scan_in_chunks<WorkerResult>(
        lo, hi, num_threads, [&](WorkerResult& w) { worker_tree(ctx, nodes, rules, root_index, w); });
    size_t total = 0;
    for (const WorkerResult& w : workers) total += w.results.size();
    if (report != nullptr) {
        // Limit hits are summed over all workers before being reported per pattern.
        for (const auto& [regex, count] : summed_limit_hits(workers))
            report->limit_hits.push_back({regex->pattern(), false, count});
    }
    // A single worker's vector is moved out instead of copied.
    if (workers.size() == 1) return std::move(workers[0].results);
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}

// Compiles only to surface errors: the rules, nodes and leaves are discarded and no report is
// filled. The guard covers convert_tree because compiling reads the log.
void VeskoReader::check_filter(const RawFilterNode& filter_tree, int32_t tz_offset_seconds) const {
    const std::shared_ptr<const PmlReader> r = reader();
    if (!r) return;
    const GuardedRead guarded(r->mapping_guard());
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    compiler_.convert_tree(*r, filter_tree, tz_offset_seconds, rules, nodes, leaves, nullptr);
    guarded.finish();
}

std::vector<int64_t> VeskoReader::filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                                int num_threads, const CancelFlag* cancel,
                                                FilterReport* report) const {
    // The call's own reference keeps the mapping and tables alive even if
    // close() runs on another thread meanwhile.
    const std::shared_ptr<const PmlReader> r = reader();
    std::vector<int64_t> out;
    if (!r) return out;
    const GuardedRead guarded(r->mapping_guard());
    const int64_t n = std::min<int64_t>(r->event_count(), static_cast<int64_t>(r->event_offsets().size()));
    // On an empty log the tree is never compiled, so a bad tree raises nothing here; check_filter
    // still reports it.
    if (n == 0) return out;
    // A null tree matches every index from 0 to n - 1.
    if (filter_tree == nullptr) {
        out.resize(static_cast<size_t>(n));
        std::iota(out.begin(), out.end(), int64_t{0});
        return out;
    }

    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    compiler_.convert_tree(*r, *filter_tree, tz_offset_seconds, rules, nodes, leaves, report);

    // Bounds that every match must meet narrow the range.
    const auto [lo, hi] = narrowed_range(*r, leaves, n);
    if (lo < hi) out = run_filter(*r, rules, nodes, 0, lo, hi, num_threads, tz_offset_seconds, cancel, report);
    guarded.finish();
    return out;
}

std::vector<std::vector<int64_t>> VeskoReader::filter_events_multi(const std::vector<const RawFilterNode*>& trees,
                                                                   int32_t tz_offset_seconds, int num_threads,
                                                                   const CancelFlag* cancel,
                                                                   FilterReport* report) const {
    const std::shared_ptr<const PmlReader> r = reader();
    std::vector<std::vector<int64_t>> out(trees.size());
    if (!r) return out;
    const GuardedRead guarded(r->mapping_guard());
    const int64_t n = std::min<int64_t>(r->event_count(), static_cast<int64_t>(r->event_offsets().size()));
    if (n == 0) return out;

    // Each tree is compiled once; the event class (or class and operation) it
    // requires at its root lets the scan skip it for other events.
    std::vector<MultiTree> compiled(trees.size());
    // Null trees keep a default MultiTree and are not compiled.
    for (size_t t = 0; t < trees.size(); ++t) {
        if (trees[t] == nullptr) continue;
        std::vector<PreprocessedLeaf> leaves;
        compiler_.convert_tree(*r, *trees[t], tz_offset_seconds, compiled[t].rules, compiled[t].nodes, leaves, report);
        // Only equality leaves that are root conjuncts can restrict the scan. An exact-operation
        // value splits into class and operation (0x30005 gives class 3, operation 5) and ends the
        // search. A class leaf applies only while event_class is still negative, and a negative
        // value becomes INT64_MAX, which no uint32 class equals.
        for (const PreprocessedLeaf& leaf : leaves) {
            if (!leaf.root_conjunct || leaf.op_id != pml_pre::OP_ID_EQ) continue;
            if (leaf.field_id == pml_pre::FID_OPERATION_EXACT) {  // class << 16 | operation
                compiled[t].event_class = leaf.int_value >> 16;
                compiled[t].operation = leaf.int_value & 0xFFFF;
                break;
            }
            if (leaf.field_id == pml_pre::FID_EVENT_CLASS && compiled[t].event_class < 0)
                compiled[t].event_class = leaf.int_value < 0 ? INT64_MAX : leaf.int_value;
        }
    }

    ScanContext ctx;
    ctx.set(*r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    ctx.locale = &locale();
    ctx.offsets = r->event_offsets_data();
    ctx.cancel = cancel;
    // The whole log [0, n) is scanned; the ranges of individual trees are not narrowed here.
    MultiScanResult result = run_multiscan(ctx, compiled, 0, n, num_threads);
    if (report != nullptr) {
        for (const auto& [regex, count] : result.limit_hits) report->limit_hits.push_back({regex->pattern(), false, count});
    }
    guarded.finish();
    return std::move(result.matches);
}

std::vector<std::string> VeskoReader::filter_paths(const std::vector<int64_t>& indices,
                                                   const CancelFlag* cancel) const {
    const std::shared_ptr<const PmlReader> r = reader();
    std::vector<std::string> out(indices.size());
    if (!r) return out;
    const GuardedRead guarded(r->mapping_guard());
    const int64_t n = std::min<int64_t>(r->event_count(), static_cast<int64_t>(r->event_offsets().size()));
    // A time offset of 0 is passed because paths carry no times. The view is a filter view, so
    // network endpoints stay numeric.
    EventSource src;
    src.set(*r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, 0);
    EventView view(src, EventUse::Filter);
    for (size_t k = 0; k < indices.size(); ++k) {
        // Cancellation is polled when k is a multiple of 1024 (0, 1024, 2048...), not on every
        // event.
        if ((k & 1023) == 0 && cancel_requested(cancel)) throw Cancelled();
        const int64_t i = indices[k];
        // Indices out of range and unreadable offsets leave their slot as an empty string.
        if (i < 0 || i >= n) continue;
        const int64_t off = r->event_offsets()[static_cast<size_t>(i)];
        if (!event_readable(off, src.buf_len)) continue;
        view.load(i, off);
        out[k] = view.path();
    }
    guarded.finish();
    return out;
}
