/*
 * Opens one log through a shared PmlReader and serves its counts, system details, event records,
 * column chunks and filter results. reader() gives each call its own reference, and close() swaps
 * in null, so a call already running keeps the old reader alive until it returns. Reads of the
 * mapping run between a GuardedRead and its finish(). Filters go from a RawFilterNode tree through
 * preprocess_leaf and add_leaf_rules into flat rule and node vectors with the root at index 0.
 * Root-level AND bounds on time or index narrow the range, and then run_filter or run_multiscan
 * scans it on worker threads.
 */
#include "vesko_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "pml_cancel.h"
#include "pml_errors.h"
#include "pml_event_values.h"
#include "pml_event_view.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_multiscan.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

// The four lookup tables are built before the file is opened. Every EventSource, ColumnSource and
// ScanContext set up later points at these tables.
VeskoReader::VeskoReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<const PmlReader>(file_path);
}

void VeskoReader::close() {
    // Only the shared pointer is replaced. The PmlReader is destroyed when the last call still
    // holding a reference returns.
    std::atomic_store(&reader_, std::shared_ptr<const PmlReader>());
}

// This accessor and the ones after it give 0 or false on a closed reader instead of throwing.
uint32_t VeskoReader::event_count() const {
    auto r = reader();
    return r ? r->event_count() : 0;
}

uint32_t VeskoReader::process_count() const {
    auto r = reader();
    return r ? static_cast<uint32_t>(r->process_table().size()) : 0;
}

bool VeskoReader::is_64bit() const {
    auto r = reader();
    return r ? r->is_64bit() : false;
}

int VeskoReader::pvoid_size() const {
    auto r = reader();
    return r ? r->pvoid_size() : 0;
}

const ProcessTable& VeskoReader::process_table() const {
    // The table is a function-local static, so a reference returned after close() still refers to
    // a live object.
    static const ProcessTable empty;
    // Callers hold the interpreter lock, as does close(), so the table outlives
    // the reference for as long as the caller uses it.
    const PmlReader* r = reader_.get();
    return r ? r->process_table() : empty;
}

uint64_t VeskoReader::get_event_timestamp(int64_t index) const {
    auto r = reader();
    // A closed reader and an index out of range both give 0, the same value as a stored date of 0.
    if (!r || index < 0 || index >= static_cast<int64_t>(r->event_count())) return 0;
    const int64_t off = r->event_offsets()[static_cast<size_t>(index)];
    // The offset must be non-negative and leave room for the whole event header inside the mapping
    // before the date is read from it.
    if (off < 0 || off + pml_event::HEADER_SIZE > r->mmap_size()) return 0;
    return rd_u64(r->mmap_data() + off + pml_event::OFF_DATE);
}

namespace {

// Windows 10.0 splits on the build number: build 22000 or above reads "Windows 11". Any pair not
// listed keeps its numbers, e.g. 5.1 gives "Windows 5.1".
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
    // The build suffix always follows, e.g. "Windows 10 (build 19045.1)".
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

std::string memory_text(uint64_t bytes) {
    // Multiplying by 2^-30 turns bytes into GiB, and the value is then cut to two decimals.
    // 17179869184 bytes gives 16.0, which %.2g prints as "16 GB"; 8.5 GiB prints as "8.5 GB".
    double gb = static_cast<double>(bytes) * std::ldexp(1.0, -30);
    gb = std::trunc(gb * 100) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", gb);
    return buf;
}

}  // namespace

// A closed reader gives an empty map; otherwise the map always has the same six keys.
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
// Batch projection

namespace {

// The name of the first member of every record.
constexpr std::string_view kEventIndex = "event_index";

// Values are written into the records in place: a record reused from an
// earlier call keeps the storage of its texts and lists, so a caller that
// projects batch after batch into the same records allocates almost nothing
// per event.
std::string& text_slot(OutputValue& v) {
    // A value that already holds a string is reused with its capacity. Any other alternative is
    // replaced by an empty string.
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return v.emplace<std::string>();
}

// assign keeps the slot's existing capacity when the text fits.
void set_text(OutputValue& v, std::string_view text) { text_slot(v).assign(text.data(), text.size()); }

void set_int(OutputValue& v, int64_t x) { v.emplace<int64_t>(x); }

void set_bool(OutputValue& v, bool x) { v.emplace<bool>(x); }

// The same reuse rule, applied to stack-frame lists.
std::vector<uint64_t>& frames_slot(OutputValue& v) {
    if (auto* f = std::get_if<std::vector<uint64_t>>(&v)) return *f;
    return v.emplace<std::vector<uint64_t>>();
}

// Display texts of one call, made once per distinct key: the operation,
// result and logon-id texts of a log take few distinct values. Bounded, so
// a damaged log with a different key in every event costs no more memory
// than without it.
template <typename Key>
class TextMemo {
public:
    // On a miss, the text is built with make() and stored. Once kMaxEntries keys are held, a new
    // key is no longer stored: its text goes into scratch_, and the returned reference stays good
    // only until the next such miss. Callers therefore copy it at once.
    template <typename Make>
    const std::string& get(Key key, Make&& make) {
        auto it = texts_.find(key);
        if (it != texts_.end()) return it->second;
        if (texts_.size() >= kMaxEntries) {
            scratch_ = make();
            return scratch_;
        }
        return texts_.emplace(key, make()).first->second;
    }

private:
    static constexpr size_t kMaxEntries = 4096;
    std::unordered_map<Key, std::string> texts_;
    std::string scratch_;
};

}  // namespace

// This overload returns a fresh vector. The overload that takes `result` reuses the records it
// already holds.
std::vector<EventOutput> VeskoReader::read_events_batch(const std::vector<int64_t>& indices,
                                                        const std::vector<std::string>& select_fields,
                                                        int32_t tz_offset_seconds) const {
    std::vector<EventOutput> result;
    read_events_batch(indices, select_fields, tz_offset_seconds, result);
    return result;
}

void VeskoReader::read_events_batch(const std::vector<int64_t>& indices,
                                    const std::vector<std::string>& select_fields, int32_t tz_offset_seconds,
                                    std::vector<EventOutput>& result) const {
    const auto r = reader();
    // A closed reader or an empty index list gives an empty result without checking the field
    // names. read_columns checks the names first.
    if (!r || indices.empty()) {
        result.clear();
        return;
    }
    read_events_batch(*r, indices, resolve_fields(select_fields), tz_offset_seconds, result);
}

// Fields keep the order in which they first appear. Repeated names, and aliases that resolve to a
// field id already taken, are dropped. Any unknown name throws FieldError before any event is
// read.
FieldSelection VeskoReader::resolve_fields(const std::vector<std::string>& names) {
    FieldSelection out;
    // A name repeated many times (or several aliases of one field) is looked
    // up once and projected once.
    std::unordered_set<std::string_view> seen_names;
    std::vector<bool> seen_ids;
    const auto& registry = pml_pre::field_registry();
    for (const std::string& name : names) {
        if (!seen_names.insert(name).second) continue;
        const std::string canonical = pml_pre::normalize_field_name(name);
        auto it = canonical.empty() ? registry.end() : registry.find(canonical);
        if (it == registry.end()) throw FieldError("Unknown field: '" + name + "'");
        const int32_t id = it->second.field_id;
        // event_index is skipped because every record already starts with it.
        if (id == pml_pre::FID_EVENT_INDEX) continue;  // always first anyway
        if (id < 0) continue;
        // seen_ids grows to the largest id seen so far plus one.
        if (static_cast<size_t>(id) >= seen_ids.size()) seen_ids.resize(static_cast<size_t>(id) + 1, false);
        if (seen_ids[static_cast<size_t>(id)]) continue;
        seen_ids[static_cast<size_t>(id)] = true;
        // it->first is the registry's canonical name. Records therefore carry that name, whatever
        // alias the caller used.
        out.fields.push_back({it->first, id, &it->second});
    }
    return out;
}

namespace {

// One call's projection of events into records: the event view, read for
// display, and the texts made once per distinct key.
class RowProjector {
public:
    // A projector lives for one call only, so its memos never outlast that call's lookup tables.
    RowProjector(const EventSource& src, int32_t tz_offset_seconds)
        : src_(src), view_(src, EventUse::Display), timestamps_(tz_offset_seconds) {}

    // Moves to event `index`; throws the errors a caller sees for an index
    // out of range or an unreadable event.
    void load(const PmlReader& r, int64_t index) {
        // The bound is the length of the offsets vector, not the header's event count.
        const int64_t count = static_cast<int64_t>(r.event_offsets().size());
        if (index < 0 || index >= count)
            throw EventIndexError("event index " + std::to_string(index) + " out of range [0, " +
                                      std::to_string(count) + ")",
                                  index);
        const int64_t off = r.event_offsets()[static_cast<size_t>(index)];
        // The offset is checked against the buffer length here so that view_.load only ever sees
        // an event it can read.
        if (!event_readable(off, src_.buf_len))
            throw UnreadableEventError("event " + std::to_string(index) + " has invalid offset", index);
        view_.load(index, off);
    }

    // The record of the current event: "event_index", then the fields.
    void project(const std::vector<FieldSelection::Field>& fields, EventOutput& out) {
        // resize keeps the storage of records left over from an earlier call. With two fields, a
        // record has three members: event_index first, then the fields in selection order.
        out.resize(fields.size() + 1);
        out[0].first = kEventIndex;
        set_int(out[0].second, view_.header().index);
        for (size_t j = 0; j < fields.size(); ++j) {
            out[j + 1].first = fields[j].name;
            project_field(*fields[j].meta, out[j + 1].second);
        }
    }

private:
    void project_field(const pml_pre::FieldMeta& field, OutputValue& v);

    const EventSource& src_;
    EventView view_;
    TimestampFormatter timestamps_;
    TextMemo<uint64_t> operation_texts_;
    TextMemo<uint32_t> result_texts_;
    TextMemo<uint64_t> auth_id_texts_;
};

// Each case writes its value in place through the slot helpers, so a reused record keeps its
// buffers.
void RowProjector::project_field(const pml_pre::FieldMeta& field, OutputValue& v) {
    using P = pml_pre::Producer;
    const EventHeader& h = view_.header();
    switch (field.produce) {
        case P::EventIndex: set_int(v, h.index); break;
        // The event class text is made anew each time and is not memoized.
        case P::EventClass: text_slot(v) = pml_fmt::format_event_class(h.event_class); break;
        case P::Operation:
            // The lambda runs only when operation_key() misses in the memo, so view_.operation()
            // is formatted once per distinct key.
            set_text(v, operation_texts_.get(view_.operation_key(), [&] { return view_.operation(); }));
            break;
        // The memo is keyed on the result code alone, which relies on the result text depending
        // only on that code.
        case P::Result: set_text(v, result_texts_.get(h.result_code, [&] { return view_.result(); })); break;
        // The text is empty when the result's text is empty, i.e. for a pending result.
        case P::Duration: text_slot(v) = pml_fmt::format_duration(h.duration, h.result_code, *src_.err_lut); break;
        case P::Timestamp: timestamps_.format(h.date, text_slot(v)); break;
        // A pointer-to-member from the registry row picks the header field.
        case P::HeaderNumber: set_int(v, h.*field.header_number); break;
        case P::ProcessText: {
            const PmlProcessInfo* proc = view_.process();
            // An event with no process gets empty text, 0, false, or an all-zero logon id in the
            // cases below.
            set_text(v, proc ? std::string_view(proc->*field.process_text) : std::string_view());
            break;
        }
        case P::ProcessNumber: {
            const PmlProcessInfo* proc = view_.process();
            set_int(v, proc ? proc->*field.process_number : 0);
            break;
        }
        case P::AuthenticationId: {
            const PmlProcessInfo* proc = view_.process();
            const uint64_t auth_id = proc ? proc->authentication_id : 0;
            set_text(v, auth_id_texts_.get(auth_id, [&] { return pml_fmt::format_auth_id(auth_id); }));
            break;
        }
        case P::Virtualized: {
            // A negative state gives the text "n/a". This column can therefore hold bools for some
            // events and text for others.
            const int state = virtualized_state(view_.process());
            if (state >= 0) set_bool(v, state == 1);
            else set_text(v, "n/a");
            break;
        }
        case P::Is64Bit: {
            const PmlProcessInfo* proc = view_.process();
            set_bool(v, proc && proc->is_64bit);
            break;
        }
        case P::Path: set_text(v, view_.path()); break;
        case P::Category: set_text(v, view_.category()); break;
        case P::Detail: set_text(v, view_.detail()); break;
        case P::Stacktrace: {
            std::vector<uint64_t>& frames = frames_slot(v);
            // The list is resized to the header's depth, and each frame is read from the buffer at
            // the event's offset.
            frames.resize(h.depth);
            for (int64_t s = 0; s < h.depth; ++s)
                frames[static_cast<size_t>(s)] = stack_frame(src_.buf, src_.buf_len, h.off, s, src_.pvoid_size);
            break;
        }
        case P::None: set_text(v, std::string_view()); break;
    }
}

}  // namespace

// An exception from load or project leaves before finish() runs. Records already projected stay in
// `result`.
void VeskoReader::read_events_batch(const PmlReader& r, const std::vector<int64_t>& indices,
                                    const FieldSelection& fields, int32_t tz_offset_seconds,
                                    std::vector<EventOutput>& result) const {
    if (indices.empty()) {
        result.clear();
        return;
    }
    const GuardedRead guarded(r.mapping_guard());
    EventSource src;
    src.set(r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    RowProjector rows(src, tz_offset_seconds);
    // The result is resized to the number of indices. Records kept from an earlier call reuse
    // their storage.
    result.resize(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        rows.load(r, indices[k]);
        rows.project(fields.fields, result[k]);
    }
    guarded.finish();
}

// Events come from the filter tree if one is given, else from `indices`, else from [lo, hi)
// clamped to the offsets. With 100 events, lo -5 and hi 200 give [0, 100); lo 50 and hi 10 give
// the empty [50, 50).
std::vector<ColumnChunk> VeskoReader::read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                                   const RawFilterNode* filter_tree,
                                                   const std::vector<int64_t>* indices, int64_t lo, int64_t hi,
                                                   int64_t chunk_rows, int num_threads, DetailStyle detail_style,
                                                   bool times_as_text, const CancelFlag* cancel,
                                                   std::vector<SkippedEvent>& skipped, int64_t max_bytes,
                                                   bool split, int64_t* next) const {
    // The field names are checked first, so a bad name is the error even
    // on a closed reader or an empty selection.
    std::vector<ColumnField> columns{{kEventIndex, pml_pre::FID_EVENT_INDEX}};
    for (const FieldSelection::Field& f : resolve_fields(fields).fields) columns.push_back({f.name, f.field_id});
    // The call's own reference keeps the mapping alive through the fill even
    // if close() runs on another thread meanwhile.
    const std::shared_ptr<const PmlReader> r = reader();
    // Unlike read_events_batch, a closed reader is an error here.
    if (!r) throw ReaderClosedError("reader is closed");

    std::vector<int64_t> matches;
    EventSelection events;
    if (filter_tree != nullptr) {
        // `matches` stays a local because events.indices points into it until the fill ends.
        matches = filter_events(filter_tree, tz_offset_seconds, num_threads, cancel, nullptr);
        events.indices = matches.data();
        events.count = static_cast<int64_t>(matches.size());
    } else if (indices != nullptr) {
        events.indices = indices->data();
        events.count = static_cast<int64_t>(indices->size());
    } else {
        const int64_t n = static_cast<int64_t>(r->event_offsets().size());
        events.lo = std::clamp<int64_t>(lo, 0, n);
        events.hi = std::clamp<int64_t>(hi, events.lo, n);
    }

    ColumnSource src;
    src.set(*r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    src.detail_style = detail_style;
    src.times_as_text = times_as_text;
    src.cancel = cancel;
    // A file truncated during the fill reads as zeros there; the check
    // afterwards turns that into FileChangedError.
    const GuardedRead guarded(r->mapping_guard());
    // fill_columns records in `limit` where it stopped when the byte limit ends the fill.
    FillLimit limit;
    limit.max_bytes = max_bytes;
    limit.split = split;
    std::vector<ColumnChunk> chunks = fill_columns(src, columns, events, chunk_rows, num_threads, skipped, &limit);
    guarded.finish();
    if (next != nullptr) {
        *next = (limit.stopped_at < 0 || indices != nullptr) ? limit.stopped_at : events.at(limit.stopped_at);
    }
    return chunks;
}

// ---------------------------------------------------------------------------
// Filtering: rule building, time window and the parallel scan

namespace {

// Process indices below this get a byte each in a process mask; the few
// larger ones a damaged table may hold are listed apart, so a huge index
// cannot make the mask huge.
constexpr uint32_t kMaskDirectLimit = 1u << 20;

// The number a process leaf on `field` compares.
int64_t process_number(const PmlProcessInfo& pi, const pml_pre::FieldMeta& field) {
    // Producers other than the four listed give 0.
    switch (field.produce) {
        case pml_pre::Producer::ProcessNumber: return pi.*field.process_number;
        case pml_pre::Producer::AuthenticationId: return static_cast<int64_t>(pi.authentication_id);
        case pml_pre::Producer::Virtualized: return pi.is_virtualized;
        case pml_pre::Producer::Is64Bit: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

// Integer of a numeric leaf value: exact for an integer text (Python ints
// arrive with their decimal digits), otherwise the number truncated toward
// zero; nothing when it is not finite or outside the signed 64-bit range.
std::optional<int64_t> leaf_integer(const RawFilterNode& node) {
    // "-12" is read exactly as -12. An all-digit text too large for stoll returns nothing. A bare
    // "-" falls through to value_num, where 3.9 gives 3 and -3.9 gives -3.
    const std::string& s = node.value_str;
    const size_t digits_from = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (s.size() > digits_from &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits_from), s.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        try {
            return static_cast<int64_t>(std::stoll(s));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const double t = std::trunc(node.value_num);
    // A NaN fails both comparisons and returns nothing. The upper bound 9223372036854775808.0 is
    // 2^63 and is excluded.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(t);
}

// Plain-substring patterns skip the regular-expression engine.
void set_text_match(TreeRule& rule, const std::string& pattern, const std::shared_ptr<const FilterRegex>& regex) {
    // With a plain substring, the regex is not stored on the rule at all.
    if (auto plain = pml_pre::is_plain_substring(pattern)) {
        rule.is_substr = true;
        rule.plain_substr = std::move(*plain);
    } else {
        rule.regex = regex;
        rule.has_regex = true;
    }
}

}  // namespace

void VeskoReader::ensure_reverse_maps() const {
    // call_once builds both reverse maps exactly once, even when several filter calls arrive on
    // different threads.
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

namespace {

// The registry row of a leaf's field, once the field and the operator are
// known to suit each other; `op` gets the operator.
const pml_pre::FieldMeta& leaf_field(const RawFilterNode& node, std::string& canonical, int& op) {
    using namespace pml_pre;
    // The checks run in this order, so the error reports the first problem found: unknown field,
    // not filterable, unknown operator, then an operator the field does not allow. Operator ids up
    // to OP_ID_GE count as comparisons.
    canonical = normalize_field_name(node.field_name);
    const FieldMeta* meta = canonical.empty() ? nullptr : get_field_meta(canonical);
    if (meta == nullptr) throw FilterError("Unknown field: '" + node.field_name + "'");
    if (!meta->filterable) throw FilterError("Field '" + node.field_name + "' is not filterable");
    op = parse_operator(node.op);
    if (op < 0) throw FilterError("Unknown operator: '" + node.op + "'");
    if ((op <= OP_ID_GE && !meta->allows_comparison) || (op == OP_ID_REGEX && !meta->allows_regex))
        throw FilterError("Operator '" + node.op + "' not supported for '" + node.field_name + "'");
    return *meta;
}

// The leaf's value as text; a number without its text as its digits.
std::string leaf_text(const RawFilterNode& node) {
    // A number without text becomes its integer digits when whole (42.0 gives "42"), else
    // std::to_string's form (2.5 gives "2.500000").
    if (!node.value_is_num || !node.value_str.empty()) return node.value_str;
    const std::optional<int64_t> whole = leaf_integer(node);
    return whole ? std::to_string(*whole) : std::to_string(node.value_num);
}

int64_t leaf_int(const RawFilterNode& node, const std::string& t, const std::string& canonical) {
    std::optional<int64_t> v;
    if (node.value_is_num) {
        v = leaf_integer(node);
    } else {
        const int64_t c = pml_pre::convert_int(t);
        // convert_int uses -1 for failure, so a result of -1 is accepted only when the text is
        // literally "-1"; "abc" therefore throws.
        if (c != -1 || t == "-1") v = c;
    }
    if (!v) throw FilterError("Invalid integer for '" + canonical + "': '" + t + "'");
    return *v;
}

int64_t leaf_bool(const RawFilterNode& node, const std::string& t, const std::string& canonical) {
    // A bool flag wins over a number, and a number over text. For a number, any non-zero value is
    // true.
    int b;
    if (node.value_is_bool) b = node.value_bool ? 1 : 0;
    else if (node.value_is_num) b = node.value_num != 0 ? 1 : 0;
    else b = pml_pre::convert_bool(t);
    if (b < 0) throw FilterError("Invalid bool for '" + canonical + "': '" + t + "'");
    return b;
}

// The converted value of a leaf that compares numbers.
int64_t leaf_number(pml_pre::LeafValue kind, const RawFilterNode& node, const std::string& t,
                    const std::string& canonical, int32_t tz_offset_seconds) {
    using L = pml_pre::LeafValue;
    // Each kind has its own failure value: a negative duration, or a timestamp of 0, raises
    // FilterError.
    switch (kind) {
        case L::EventClass: {
            const int c = pml_pre::convert_event_class(t);
            if (c < 0) throw FilterError("Unknown event_class: '" + t + "'");
            return c;
        }
        case L::Duration: {
            const int64_t ticks = node.value_is_num ? pml_pre::seconds_to_ticks(node.value_num)
                                                    : pml_pre::convert_duration_to_ticks(t);
            if (ticks < 0) throw FilterError("Invalid duration: '" + t + "'");
            return ticks;
        }
        case L::Timestamp: {
            const uint64_t ft = pml_pre::convert_timestamp_to_filetime(t, tz_offset_seconds);
            if (ft == 0) throw FilterError("Invalid timestamp: '" + t + "'");
            return static_cast<int64_t>(ft);
        }
        case L::AuthenticationId:
            // A numeric authentication id outside the 64-bit range becomes -1 without an error.
            return node.value_is_num ? leaf_integer(node).value_or(-1) : pml_pre::convert_authentication_id(t);
        case L::Boolean: return leaf_bool(node, t, canonical);
        default: return leaf_int(node, t, canonical);
    }
}

// An anchored known operation name: its class << 16 | operation.
std::optional<int64_t> exact_operation(const std::string& t,
                                       const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& by_name) {
    // Lookup is by the upper-case name, retried with spaces replaced by underscores: "reg open
    // key" tries "REG OPEN KEY", then "REG_OPEN_KEY". The packed key is later split by
    // add_leaf_rules with >> 16 and & 0xFFFF.
    const auto name = pml_pre::is_exact_regex(t);
    if (!name) return std::nullopt;
    std::string upper = pml_pre::to_upper(*name);
    auto it = by_name.find(upper);
    if (it == by_name.end()) {
        std::replace(upper.begin(), upper.end(), ' ', '_');
        it = by_name.find(upper);
    }
    if (it == by_name.end()) return std::nullopt;
    return static_cast<int64_t>(lut_key(it->second.first, it->second.second));
}

// An anchored known result text: its result code.
std::optional<int64_t> exact_result(const std::string& t, const std::unordered_map<std::string, uint32_t>& by_text) {
    const auto name = pml_pre::is_exact_regex(t);
    if (!name) return std::nullopt;
    // Result texts get a single upper-case lookup, with no underscore retry.
    auto it = by_text.find(pml_pre::to_upper(*name));
    if (it == by_text.end()) return std::nullopt;
    return it->second;
}

// The value is stored as raw 64-bit bits. add_leaf_rules handles a negative value before it
// reaches this function.
TreeRule header_rule(int32_t offset, int32_t size, int32_t op, int64_t value) {
    TreeRule rule;
    rule.type = RT_HEADER_CMP;
    rule.field_offset = offset;
    rule.field_size = size;
    rule.op_id = op;
    rule.int_value = static_cast<uint64_t>(value);
    return rule;
}

// Appends a leaf node testing `rule`; returns its index.
int32_t add_leaf_node(TreeRule rule, std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes) {
    TreeNode n;
    n.type = NT_LEAF;
    // The leaf's rule_idx is the index its rule takes in `rules`.
    n.rule_idx = static_cast<int32_t>(rules.size());
    rules.push_back(std::move(rule));
    nodes.push_back(std::move(n));
    return static_cast<int32_t>(nodes.size()) - 1;
}

}  // namespace

void VeskoReader::preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds,
                                  PreprocessedLeaf& leaf) const {
    using L = pml_pre::LeafValue;
    // The reverse maps must exist before exact_operation and exact_result read them.
    ensure_reverse_maps();
    std::string canonical;
    int op = 0;
    const pml_pre::FieldMeta& field = leaf_field(node, canonical, op);
    // leaf_field throws before this reset, so a leaf with a bad field or operator is left
    // untouched.
    leaf = PreprocessedLeaf();
    leaf.field_id = field.field_id;
    leaf.op_id = op;
    const std::string t = leaf_text(node);
    // A name the log's tables know exactly compares numbers instead of texts.
    std::optional<int64_t> exact;
    if (field.leaf == L::OperationName) exact = exact_operation(t, op_name_to_value_);
    if (field.leaf == L::ResultName) exact = exact_result(t, result_name_to_code_);
    // An anchored known name becomes an equality on its number under a separate field id, so the
    // scan compares integers instead of running a regex.
    if (exact) {
        leaf.field_id = field.leaf == L::OperationName ? pml_pre::FID_OPERATION_EXACT : pml_pre::FID_RESULT_EXACT;
        leaf.op_id = pml_pre::OP_ID_EQ;
        leaf.int_value = *exact;
    } else if (field.leaf == L::OperationName || field.leaf == L::ResultName || field.leaf == L::Pattern ||
               field.leaf == L::None) {
        leaf.str_value = t;
        // The regex is compiled even for a plain substring. set_text_match later decides whether
        // the rule uses it.
        leaf.regex = std::make_shared<const FilterRegex>(t);
        leaf.has_regex = true;
    } else {
        leaf.int_value = leaf_number(field.leaf, node, t, canonical, tz_offset_seconds);
    }
}

// The mask has min(largest index, kMaskDirectLimit - 1) + 1 bytes. A largest index of 300 gives
// 301 bytes; 5,000,000 gives 1,048,576 bytes, with matching indices from 1,048,576 up listed in
// high_matches. A regex tests the field's text; otherwise the field's number is compared with
// int_value.
std::vector<uint8_t> VeskoReader::build_process_mask(const PmlReader& r, const pml_pre::FieldMeta& field, int op_id,
                                                     const FilterRegex* regex, int64_t int_value,
                                                     std::vector<uint32_t>& high_matches,
                                                     FilterReport* report) const {
    high_matches.clear();
    const ProcessTable& table = r.process_table();
    // Without processes no event satisfies a process condition; an empty
    // mask would let every event through.
    std::vector<uint8_t> mask(1, 0);
    if (table.empty()) return mask;
    uint32_t largest = 0;
    for (const auto& entry : table) largest = std::max(largest, entry.first);
    mask.assign(static_cast<size_t>(std::min(largest, kMaskDirectLimit - 1)) + 1, 0);

    const MatchScratch scratch;
    for (const auto& [index, process] : table) {
        const bool hit = regex != nullptr
                             ? regex->search(process.*field.process_text, scratch)
                             : pml_pre::compare_values(process_number(process, field), op_id, int_value, false);
        if (!hit) continue;
        if (index < mask.size()) mask[index] = 1;
        else high_matches.push_back(index);
    }
    std::sort(high_matches.begin(), high_matches.end());
    if (report != nullptr) {
        // Limit hits from process masks are reported with true; those from the event scan in
        // run_filter are reported with false.
        for (const auto& [pattern, count] : scratch.limit_hits())
            report->limit_hits.push_back({pattern->pattern(), true, count});
    }
    return mask;
}

int VeskoReader::convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                                        std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                        std::vector<PreprocessedLeaf>& leaves, bool root_conjunct,
                                        int depth, FilterReport* report) const {
    // The depth check comes before any recursion, so nesting deeper than MAX_FILTER_DEPTH ends in
    // a FilterError.
    if (depth > pml_pre::MAX_FILTER_DEPTH) throw FilterError(std::string(pml_pre::FILTER_TOO_DEEP));
    if (node.type == RawFilterNode::NOT || node.type == RawFilterNode::AND || node.type == RawFilterNode::OR)
        return convert_branch(r, node, tz_offset_seconds, rules, nodes, leaves, root_conjunct, depth, report);
    if (node.type != RawFilterNode::LEAF) throw FilterError("Unknown filter node type");
    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    leaf.root_conjunct = root_conjunct;
    // Leaves are recorded in tree order with their root_conjunct flag. filter_events and
    // filter_events_multi read that flag to narrow the scan.
    leaves.push_back(leaf);
    return add_leaf_rules(r, leaf, rules, nodes, report);
}

int VeskoReader::convert_branch(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                                std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                std::vector<PreprocessedLeaf>& leaves, bool root_conjunct, int depth,
                                FilterReport* report) const {
    // The parent's slot is taken before its children, so the root of any tree built into empty
    // vectors is node 0.
    const int my_index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    std::vector<int32_t> children;
    if (node.type == RawFilterNode::NOT) {
        // A NOT with no children keeps an empty child list. Children after the first are ignored.
        if (!node.children.empty())
            children.push_back(convert_tree_recursive(r, node.children[0], tz_offset_seconds, rules, nodes, leaves,
                                                      false, depth + 1, report));
    } else {
        // root_conjunct survives only a chain of ANDs from the root. In AND(A, OR(B, C)), A keeps
        // it, while B and C lose it.
        const bool conjunct = root_conjunct && node.type == RawFilterNode::AND;
        children.reserve(node.children.size());
        for (const RawFilterNode& child : node.children)
            children.push_back(convert_tree_recursive(r, child, tz_offset_seconds, rules, nodes, leaves, conjunct,
                                                      depth + 1, report));
    }
    // The reference is taken only now, because the children's emplace_back calls may have moved
    // the vector.
    TreeNode& self = nodes[static_cast<size_t>(my_index)];
    self.type = node.type == RawFilterNode::NOT ? NT_NOT : node.type == RawFilterNode::AND ? NT_AND : NT_OR;
    self.rule_idx = 0;
    self.children = std::move(children);
    return my_index;
}

int VeskoReader::add_leaf_rules(const PmlReader& r, const PreprocessedLeaf& leaf, std::vector<TreeRule>& rules,
                                std::vector<TreeNode>& nodes, FilterReport* report) const {
    using Form = pml_pre::RuleForm;
    const pml_pre::FieldMeta& field = *pml_pre::field_meta(leaf.field_id);
    const bool header = field.rule == Form::HeaderCompare || field.rule == Form::ClassAndOperation;
    if (header && leaf.int_value < 0) {
        // Header fields hold unsigned values: a negative bound is below every
        // value, whatever the field's width.
        TreeRule rule;
        // For example, a field = -1 never matches, and a field >= -1 always does.
        rule.type = leaf.op_id == pml_pre::OP_ID_NE || leaf.op_id == pml_pre::OP_ID_GE ? RT_ALWAYS_TRUE : RT_NEVER;
        return add_leaf_node(std::move(rule), rules, nodes);
    }
    if (field.rule == Form::ClassAndOperation) {
        // Class and operation number, as an AND of two header comparisons.
        const int my_index = static_cast<int>(nodes.size());
        nodes.emplace_back();
        const int32_t class_node = add_leaf_node(
            header_rule(pml_event::OFF_EVENT_CLASS, 4, pml_pre::OP_ID_EQ, leaf.int_value >> 16), rules, nodes);
        add_leaf_node(header_rule(pml_event::OFF_OPERATION, 2, pml_pre::OP_ID_EQ, leaf.int_value & 0xFFFF), rules,
                      nodes);
        TreeNode& self = nodes[static_cast<size_t>(my_index)];
        self.type = NT_AND;
        self.children = {class_node, class_node + 1};
        return my_index;
    }
    TreeRule rule;
    if (field.rule == Form::HeaderCompare) {
        rule = header_rule(field.header_offset, field.header_width, leaf.op_id, leaf.int_value);
    } else if (field.rule == Form::ProcessMask) {
        rule.type = RT_PROCESS_MASK;
        rule.proc_mask_data = build_process_mask(r, field, leaf.op_id, leaf.has_regex ? leaf.regex.get() : nullptr,
                                                 leaf.int_value, rule.proc_mask_high, report);
    } else if (field.rule == Form::Text && leaf.has_regex) {
        rule.type = field.text_rule;
        set_text_match(rule, leaf.str_value, leaf.regex);
    }
    return add_leaf_node(std::move(rule), rules, nodes);
}

void VeskoReader::convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                               std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                               std::vector<PreprocessedLeaf>& leaves, FilterReport* report) const {
    // The root starts at depth 1 as a root conjunct. Given empty vectors, it lands at node 0,
    // which run_filter takes as root_index.
    convert_tree_recursive(r, root, tz_offset_seconds, rules, nodes, leaves, true, 1, report);
}

namespace {

// First index of [lo, hi) whose timestamp is >= t (or > t when `strictly`);
// hi when there is none. Timestamps are assumed not to decrease. Unreadable
// events never match, so the search decides by the next readable event; each
// index it walks over is then outside the remaining range, so the walks add
// up to at most hi - lo reads.
int64_t bisect_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t t, bool strictly) {
    // For dates [10, 20, 20, 30] and t 20, the >= search gives 1 and the strict search gives 3.
    // last_start keeps each date read fully inside the mapping.
    const uint8_t* buf = r.mmap_data();
    const int64_t last_start = r.mmap_size() - pml_event::HEADER_SIZE;
    const std::vector<int64_t>& offsets = r.event_offsets();
    hi = std::min(hi, static_cast<int64_t>(offsets.size()));
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t j = mid;
        // The probe walks forward from mid to the first readable event before hi.
        while (j < hi) {
            const int64_t off = offsets[static_cast<size_t>(j)];
            if (off >= 0 && off <= last_start) break;
            ++j;
        }
        if (j == hi) {  // nothing readable from mid on
            hi = mid;
            continue;
        }
        const uint64_t ts = rd_u64(buf + offsets[static_cast<size_t>(j)] + pml_event::OFF_DATE);
        // lo jumps past j, which also drops the unreadable events the walk passed over.
        if (ts < t || (strictly && ts == t)) lo = j + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace

int64_t VeskoReader::bisect_ge_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamp(r, lo, hi, threshold, false);
}

int64_t VeskoReader::bisect_gt_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamp(r, lo, hi, threshold, true);
}

std::vector<int64_t> VeskoReader::run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                             const std::vector<TreeNode>& nodes, int root_index, int64_t lo,
                                             int64_t hi, int num_threads, int32_t tz_offset_seconds,
                                             const CancelFlag* cancel, FilterReport* report) const {
    std::vector<int64_t> out;
    // The range is clamped to the smaller of the header's event count and the offsets length.
    const int64_t n = std::min<int64_t>(r.event_count(), static_cast<int64_t>(r.event_offsets().size()));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, n);
    if (lo >= hi) return out;
    // With no rules, every index in the range matches.
    if (rules.empty()) {
        out.resize(static_cast<size_t>(hi - lo));
        std::iota(out.begin(), out.end(), lo);
        return out;
    }

    ScanContext ctx;
    ctx.set(r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, tz_offset_seconds);
    ctx.offsets = r.event_offsets_data();
    ctx.cancel = cancel;

    // Each worker fills its own result. The results are joined in the order of the workers vector.
    std::vector<WorkerResult> workers = scan_in_chunks<WorkerResult>(
        lo, hi, num_threads, [&](WorkerResult& w) { worker_tree(ctx, nodes, rules, root_index, w); });
    size_t total = 0;
    for (const WorkerResult& w : workers) total += w.results.size();
    if (report != nullptr) {
        for (const auto& [regex, count] : summed_limit_hits(workers))
            report->limit_hits.push_back({regex->pattern(), false, count});
    }
    // A single worker's vector is moved out, with no copy.
    if (workers.size() == 1) return std::move(workers[0].results);
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}

std::vector<int64_t> VeskoReader::filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                                int num_threads) const {
    return filter_events(filter_tree, tz_offset_seconds, num_threads, nullptr, nullptr);
}

// The tree is only converted: the conversion's errors are thrown and its output discarded. Process
// masks are still built. A closed reader returns without checking anything.
void VeskoReader::check_filter(const RawFilterNode& filter_tree, int32_t tz_offset_seconds) const {
    const std::shared_ptr<const PmlReader> r = reader();
    if (!r) return;
    const GuardedRead guarded(r->mapping_guard());
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    convert_tree(*r, filter_tree, tz_offset_seconds, rules, nodes, leaves, nullptr);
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
    if (n == 0) return out;
    // A missing tree selects every event.
    if (filter_tree == nullptr) {
        out.resize(static_cast<size_t>(n));
        std::iota(out.begin(), out.end(), int64_t{0});
        return out;
    }

    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    convert_tree(*r, *filter_tree, tz_offset_seconds, rules, nodes, leaves, report);

    // Bounds that every match must meet narrow the range; they stay in the
    // tree as comparisons, so the narrowing only skips events that fail them.
    int64_t lo = 0, hi = n;
    for (const PreprocessedLeaf& leaf : leaves) {
        // A leaf under an OR or a NOT cannot bound every match, so it is skipped. The loop also
        // stops narrowing once the range is empty.
        if (!leaf.root_conjunct || lo >= hi) continue;
        const uint64_t v = static_cast<uint64_t>(leaf.int_value);
        const bool eq = leaf.op_id == pml_pre::OP_ID_EQ;
        const bool ge = eq || leaf.op_id == pml_pre::OP_ID_GE;
        const bool le = eq || leaf.op_id == pml_pre::OP_ID_LE;
        // Timestamp = T sets both ends; >= sets only lo, and <= only hi.
        if (leaf.field_id == pml_pre::FID_TIMESTAMP) {
            if (ge) lo = bisect_ge_timestamp(*r, lo, hi, v);
            if (le) hi = bisect_gt_timestamp(*r, lo, hi, v);
        } else if (leaf.field_id == pml_pre::FID_EVENT_INDEX) {
            // A negative index bound empties the range for = and <=. It leaves the range as it is
            // for >=.
            if (leaf.int_value < 0) {  // below every index
                if (le) hi = lo;
                continue;
            }
            // With 100 events, index = 5 gives [5, 6), and index >= 200 gives lo = hi, which is
            // empty.
            if (ge) lo = v >= static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(v));
            if (le && v < static_cast<uint64_t>(hi)) hi = std::min(hi, static_cast<int64_t>(v) + 1);
        }
    }
    // The tree is rooted at node 0, as convert_tree leaves it.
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
    for (size_t t = 0; t < trees.size(); ++t) {
        // A null tree keeps a default MultiTree and adds no leaves.
        if (trees[t] == nullptr) continue;
        std::vector<PreprocessedLeaf> leaves;
        convert_tree(*r, *trees[t], tz_offset_seconds, compiled[t].rules, compiled[t].nodes, leaves, report);
        for (const PreprocessedLeaf& leaf : leaves) {
            // Only root-conjunct equality leaves can pin a class. An exact operation sets both
            // class and operation and stops the loop. Otherwise the first event_class leaf sets
            // the class.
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
    ctx.offsets = r->event_offsets_data();
    ctx.cancel = cancel;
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
    // Output is aligned with `indices`. An out-of-range or unreadable index leaves an empty string
    // in its slot.
    std::vector<std::string> out(indices.size());
    if (!r) return out;
    const GuardedRead guarded(r->mapping_guard());
    const int64_t n = std::min<int64_t>(r->event_count(), static_cast<int64_t>(r->event_offsets().size()));
    EventSource src;
    // A time-zone offset of 0 is passed here; the view is loaded with EventUse::Filter, the same
    // use the filter scan has.
    src.set(*r, op_lut_, sub_op_lut_, err_lut_, cat_lut_, 0);
    EventView view(src, EventUse::Filter);
    for (size_t k = 0; k < indices.size(); ++k) {
        // Cancellation is checked at k = 0, 1024, 2048 and so on, and throws Cancelled.
        if ((k & 1023) == 0 && cancel_requested(cancel)) throw Cancelled();
        const int64_t i = indices[k];
        if (i < 0 || i >= n) continue;
        const int64_t off = r->event_offsets()[static_cast<size_t>(i)];
        if (!event_readable(off, src.buf_len)) continue;
        view.load(i, off);
        out[k] = view.path();
    }
    guarded.finish();
    return out;
}
