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
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_multiscan.h"
#include "pml_preprocess.h"
#include "pml_threads.h"
#include "pml_utils.h"

VeskoReader::VeskoReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<const PmlReader>(file_path);
}

void VeskoReader::close() {
    std::atomic_store(&reader_, std::shared_ptr<const PmlReader>());
}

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
    static const ProcessTable empty;
    // Callers hold the interpreter lock, as does close(), so the table outlives
    // the reference for as long as the caller uses it.
    const PmlReader* r = reader_.get();
    return r ? r->process_table() : empty;
}

uint64_t VeskoReader::get_event_timestamp(int64_t index) const {
    auto r = reader();
    if (!r || index < 0 || index >= static_cast<int64_t>(r->event_count())) return 0;
    const int64_t off = r->event_offsets()[static_cast<size_t>(index)];
    if (off < 0 || off + pml_event::HEADER_SIZE > r->mmap_size()) return 0;
    return rd_u64(r->mmap_data() + off + pml_event::OFF_DATE);
}

namespace {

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

std::string memory_text(uint64_t bytes) {
    double gb = static_cast<double>(bytes) * std::ldexp(1.0, -30);
    gb = std::trunc(gb * 100) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", gb);
    return buf;
}

}  // namespace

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

constexpr std::string_view kEventIndex = "event_index";

// Values are written into the records in place: a record reused from an
// earlier call keeps the storage of its texts and lists, so a caller that
// projects batch after batch into the same records allocates almost nothing
// per event.
std::string& text_slot(OutputValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return v.emplace<std::string>();
}

void set_text(OutputValue& v, std::string_view text) { text_slot(v).assign(text.data(), text.size()); }

void set_int(OutputValue& v, int64_t x) { v.emplace<int64_t>(x); }

void set_bool(OutputValue& v, bool x) { v.emplace<bool>(x); }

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
    if (!r || indices.empty()) {
        result.clear();
        return;
    }
    read_events_batch(*r, indices, resolve_fields(select_fields), tz_offset_seconds, result);
}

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
        if (id == pml_pre::FID_EVENT_INDEX) continue;  // always first anyway
        if (id < 0) continue;
        if (static_cast<size_t>(id) >= seen_ids.size()) seen_ids.resize(static_cast<size_t>(id) + 1, false);
        if (seen_ids[static_cast<size_t>(id)]) continue;
        seen_ids[static_cast<size_t>(id)] = true;
        out.fields.push_back({it->first, id});
    }
    return out;
}

void VeskoReader::read_events_batch(const PmlReader& reader, const std::vector<int64_t>& indices,
                                    const FieldSelection& fields, int32_t tz_offset_seconds,
                                    std::vector<EventOutput>& result) const {
    const PmlReader* r = &reader;
    const std::vector<FieldSelection::Field>& selected = fields.fields;
    if (indices.empty()) {
        result.clear();
        return;
    }
    const GuardedRead guarded(r->mapping_guard());

    const uint8_t* buf = r->mmap_data();
    const int64_t buf_len = r->mmap_size();
    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const int pvsz = r->pvoid_size();
    TimestampFormatter timestamps(tz_offset_seconds);
    TextMemo<uint64_t> operation_texts;
    TextMemo<uint32_t> result_texts;
    TextMemo<uint64_t> auth_id_texts;

    result.resize(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        const int64_t index = indices[k];
        if (index < 0 || index >= count)
            throw EventIndexError("event index " + std::to_string(index) + " out of range [0, " +
                                      std::to_string(count) + ")",
                                  index);
        const int64_t off = offsets[static_cast<size_t>(index)];
        if (!event_readable(off, buf_len))
            throw UnreadableEventError("event " + std::to_string(index) + " has invalid offset", index);
        const EventHeaderValues h = read_event_header(buf, buf_len, off, pvsz);
        const uint32_t process_index = h.process_index;
        const uint32_t tid = h.tid;
        const uint32_t event_class = h.event_class;
        const uint64_t duration = h.duration;
        const uint64_t date = h.date;
        const uint32_t result_code = h.result_code;
        const uint16_t depth = h.depth;

        const PmlProcessInfo* proc = r->get_process(process_index);

        std::string path_str, category_str, detail_str;
        bool path_done = false, category_done = false, detail_done = false;
        auto get_path = [&]() -> const std::string& {
            if (!path_done) {
                path_done = true;
                path_str = event_path(*r, h);
            }
            return path_str;
        };
        auto get_category = [&]() -> const std::string& {
            if (!category_done) {
                category_done = true;
                category_str = resolve_category_detailed(cat_lut_, sub_op_lut_, pvsz, buf, buf_len, off,
                                                         event_class, h.operation, depth, h.details_size,
                                                         h.extra_det_off);
            }
            return category_str;
        };
        auto get_detail = [&]() -> const std::string& {
            if (!detail_done) {
                detail_done = true;
                detail_str = extract_detail_json(buf, buf_len, off, event_class, h.operation, tid, depth,
                                                 h.details_size, pvsz, tz_offset_seconds);
            }
            return detail_str;
        };
        auto proc_text = [&](std::string PmlProcessInfo::*member) -> std::string_view {
            return proc ? std::string_view(proc->*member) : std::string_view();
        };

        EventOutput& out = result[k];
        out.resize(selected.size() + 1);
        out[0].first = kEventIndex;
        set_int(out[0].second, index);
        for (size_t j = 0; j < selected.size(); ++j) {
            const FieldSelection::Field& f = selected[j];
            out[j + 1].first = f.name;
            OutputValue& v = out[j + 1].second;
            switch (f.field_id) {
                case pml_pre::FID_EVENT_CLASS: text_slot(v) = pml_fmt::format_event_class(event_class); break;
                case pml_pre::FID_OPERATION_EXACT:
                case pml_pre::FID_OPERATION_REGEX:
                    set_text(v, operation_texts.get(operation_key(h),
                                                    [&] { return operation_text(h, op_lut_, sub_op_lut_); }));
                    break;
                case pml_pre::FID_RESULT_EXACT:
                case pml_pre::FID_RESULT_REGEX:
                    set_text(v, result_texts.get(result_code,
                                                 [&] { return pml_fmt::format_result(result_code, err_lut_); }));
                    break;
                case pml_pre::FID_DURATION:
                    text_slot(v) = pml_fmt::format_duration(duration, result_code, err_lut_);
                    break;
                case pml_pre::FID_TIMESTAMP: timestamps.format(date, text_slot(v)); break;
                case pml_pre::FID_TID: set_int(v, tid); break;
                case pml_pre::FID_PROCESS_INDEX: set_int(v, process_index); break;
                case pml_pre::FID_PROCESS_NAME: set_text(v, proc_text(&PmlProcessInfo::process_name)); break;
                case pml_pre::FID_PID: set_int(v, proc ? proc->process_id : 0); break;
                case pml_pre::FID_PARENT_PID: set_int(v, proc ? proc->parent_process_id : 0); break;
                case pml_pre::FID_IMAGE_PATH: set_text(v, proc_text(&PmlProcessInfo::image_path)); break;
                case pml_pre::FID_COMMAND_LINE: set_text(v, proc_text(&PmlProcessInfo::command_line)); break;
                case pml_pre::FID_USER: set_text(v, proc_text(&PmlProcessInfo::user)); break;
                case pml_pre::FID_COMPANY: set_text(v, proc_text(&PmlProcessInfo::company)); break;
                case pml_pre::FID_VERSION: set_text(v, proc_text(&PmlProcessInfo::version)); break;
                case pml_pre::FID_DESCRIPTION: set_text(v, proc_text(&PmlProcessInfo::description)); break;
                case pml_pre::FID_INTEGRITY: set_text(v, proc_text(&PmlProcessInfo::integrity)); break;
                case pml_pre::FID_SESSION: set_int(v, proc ? proc->session_number : 0); break;
                case pml_pre::FID_AUTHENTICATION_ID: {
                    const uint64_t auth_id = proc ? proc->authentication_id : 0;
                    set_text(v, auth_id_texts.get(auth_id, [&] { return pml_fmt::format_auth_id(auth_id); }));
                    break;
                }
                case pml_pre::FID_VIRTUALIZED:
                    switch (virtualized_state(proc)) {
                        case 0: set_bool(v, false); break;
                        case 1: set_bool(v, true); break;
                        default: set_text(v, "n/a"); break;
                    }
                    break;
                case pml_pre::FID_IS_64_BIT: set_bool(v, proc && proc->is_64bit); break;
                case pml_pre::FID_PATH: set_text(v, get_path()); break;
                case pml_pre::FID_CATEGORY: set_text(v, get_category()); break;
                case pml_pre::FID_DETAIL: set_text(v, get_detail()); break;
                case pml_pre::FID_STACKTRACE: {
                    std::vector<uint64_t>& frames = frames_slot(v);
                    frames.resize(depth);
                    for (int64_t s = 0; s < depth; ++s)
                        frames[static_cast<size_t>(s)] = stack_frame(buf, buf_len, off, s, pvsz);
                    break;
                }
                default: set_text(v, std::string_view()); break;  // ids without a value give the empty text
            }
        }
    }
    guarded.finish();
}

std::vector<ColumnChunk> VeskoReader::read_columns(const std::vector<std::string>& fields, int32_t tz_offset_seconds,
                                                   const RawFilterNode* filter_tree,
                                                   const std::vector<int64_t>* indices, int64_t lo, int64_t hi,
                                                   int64_t chunk_rows, int num_threads, DetailStyle detail_style,
                                                   bool times_as_text, const CancelFlag* cancel,
                                                   std::vector<SkippedEvent>& skipped) const {
    // The field names are checked first, so a bad name is the error even
    // on a closed reader or an empty selection.
    std::vector<ColumnField> columns{{kEventIndex, pml_pre::FID_EVENT_INDEX}};
    for (const FieldSelection::Field& f : resolve_fields(fields).fields) columns.push_back({f.name, f.field_id});
    // The call's own reference keeps the mapping alive through the fill even
    // if close() runs on another thread meanwhile.
    const std::shared_ptr<const PmlReader> r = reader();
    if (!r) throw ReaderClosedError("reader is closed");

    std::vector<int64_t> matches;
    EventSelection events;
    if (filter_tree != nullptr) {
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
    src.reader = r.get();
    src.op_lut = &op_lut_;
    src.sub_op_lut = &sub_op_lut_;
    src.err_lut = &err_lut_;
    src.cat_lut = &cat_lut_;
    src.tz_offset_seconds = tz_offset_seconds;
    src.detail_style = detail_style;
    src.times_as_text = times_as_text;
    src.cancel = cancel;
    // A file truncated during the fill reads as zeros there; the check
    // afterwards turns that into FileChangedError.
    const GuardedRead guarded(r->mapping_guard());
    std::vector<ColumnChunk> chunks = fill_columns(src, columns, events, chunk_rows, num_threads, skipped);
    guarded.finish();
    return chunks;
}

// ---------------------------------------------------------------------------
// Filtering: rule building, time window and the parallel scan

namespace {

// Event header fields a rule compares in place, as unsigned little-endian
// integers: field id, offset in the event record, width.
struct HeaderFieldRow {
    int32_t field_id;
    int32_t offset;
    int32_t width;
};

constexpr HeaderFieldRow kHeaderFields[] = {
    {pml_pre::FID_TID, pml_event::OFF_TID, 4},
    {pml_pre::FID_EVENT_CLASS, pml_event::OFF_EVENT_CLASS, 4},
    {pml_pre::FID_OPERATION_EXACT, pml_event::OFF_OPERATION, 2},
    {pml_pre::FID_DURATION, pml_event::OFF_DURATION, 8},
    {pml_pre::FID_TIMESTAMP, pml_event::OFF_DATE, 8},
    {pml_pre::FID_RESULT_EXACT, pml_event::OFF_RESULT, 4},
};

const HeaderFieldRow* header_field_spec(int32_t field_id) {
    for (const HeaderFieldRow& row : kHeaderFields) {
        if (row.field_id == field_id) return &row;
    }
    return nullptr;
}

// Process indices below this get a byte each in a process mask; the few
// larger ones a damaged table may hold are listed apart, so a huge index
// cannot make the mask huge.
constexpr uint32_t kMaskDirectLimit = 1u << 20;

int64_t get_proc_int(const PmlProcessInfo& pi, int fid) {
    switch (fid) {
        case pml_pre::FID_PID: return pi.process_id;
        case pml_pre::FID_PARENT_PID: return pi.parent_process_id;
        case pml_pre::FID_SESSION: return pi.session_number;
        case pml_pre::FID_AUTHENTICATION_ID: return static_cast<int64_t>(pi.authentication_id);
        case pml_pre::FID_VIRTUALIZED: return pi.is_virtualized;
        case pml_pre::FID_IS_64_BIT: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

std::string_view get_proc_str(const PmlProcessInfo& pi, int fid) {
    switch (fid) {
        case pml_pre::FID_PROCESS_NAME: return pi.process_name;
        case pml_pre::FID_IMAGE_PATH: return pi.image_path;
        case pml_pre::FID_COMMAND_LINE: return pi.command_line;
        case pml_pre::FID_USER: return pi.user;
        case pml_pre::FID_COMPANY: return pi.company;
        case pml_pre::FID_VERSION: return pi.version;
        case pml_pre::FID_DESCRIPTION: return pi.description;
        case pml_pre::FID_INTEGRITY: return pi.integrity;
        default: return std::string_view();
    }
}

bool compare_signed(int64_t v, int op, int64_t value) {
    switch (op) {
        case pml_pre::OP_ID_EQ: return v == value;
        case pml_pre::OP_ID_NE: return v != value;
        case pml_pre::OP_ID_LE: return v <= value;
        case pml_pre::OP_ID_GE: return v >= value;
        default: return false;
    }
}

// Integer of a numeric leaf value: exact for an integer text (Python ints
// arrive with their decimal digits), otherwise the number truncated toward
// zero; nothing when it is not finite or outside the signed 64-bit range.
std::optional<int64_t> leaf_integer(const RawFilterNode& node) {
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
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(t);
}

// Plain-substring patterns skip the regular-expression engine.
void set_text_match(TreeRule& rule, const std::string& pattern, const std::shared_ptr<const FilterRegex>& regex) {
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
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

void VeskoReader::preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds,
                                  PreprocessedLeaf& leaf) const {
    using namespace pml_pre;
    ensure_reverse_maps();

    const std::string canonical = normalize_field_name(node.field_name);
    const FieldMeta* meta = canonical.empty() ? nullptr : get_field_meta(canonical);
    if (meta == nullptr) throw FilterError("Unknown field: '" + node.field_name + "'");
    if (!meta->filterable) throw FilterError("Field '" + node.field_name + "' is not filterable");
    const int op = parse_operator(node.op);
    if (op < 0) throw FilterError("Unknown operator: '" + node.op + "'");
    if ((op <= OP_ID_GE && !meta->allows_comparison) || (op == OP_ID_REGEX && !meta->allows_regex))
        throw FilterError("Operator '" + node.op + "' not supported for '" + node.field_name + "'");

    leaf = PreprocessedLeaf();
    leaf.field_id = meta->field_id;
    leaf.op_id = op;
    std::string t = node.value_str;
    if (node.value_is_num && t.empty()) {
        const std::optional<int64_t> whole = leaf_integer(node);
        t = whole ? std::to_string(*whole) : std::to_string(node.value_num);
    }

    auto compile = [&](int32_t field_id) {
        leaf.field_id = field_id;
        leaf.str_value = t;
        leaf.regex = std::make_shared<const FilterRegex>(t);
        leaf.has_regex = true;
    };
    auto integer = [&]() -> int64_t {
        std::optional<int64_t> v;
        if (node.value_is_num) {
            v = leaf_integer(node);
        } else {
            const int64_t c = convert_int(t);
            if (c != -1 || t == "-1") v = c;
        }
        if (!v) throw FilterError("Invalid integer for '" + canonical + "': '" + t + "'");
        return *v;
    };

    switch (meta->field_id) {
        case FID_EVENT_CLASS: {
            const int c = convert_event_class(t);
            if (c < 0) throw FilterError("Unknown event_class: '" + t + "'");
            leaf.int_value = c;
            break;
        }
        case FID_DURATION: {
            const int64_t ticks = node.value_is_num ? seconds_to_ticks(node.value_num) : convert_duration_to_ticks(t);
            if (ticks < 0) throw FilterError("Invalid duration: '" + t + "'");
            leaf.int_value = ticks;
            break;
        }
        case FID_TIMESTAMP: {
            const uint64_t ft = convert_timestamp_to_filetime(t, tz_offset_seconds);
            if (ft == 0) throw FilterError("Invalid timestamp: '" + t + "'");
            leaf.int_value = static_cast<int64_t>(ft);
            break;
        }
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION: leaf.int_value = integer(); break;
        case FID_AUTHENTICATION_ID:
            leaf.int_value = node.value_is_num ? leaf_integer(node).value_or(-1) : convert_authentication_id(t);
            break;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: {
            int b;
            if (node.value_is_bool) b = node.value_bool ? 1 : 0;
            else if (node.value_is_num) b = node.value_num != 0 ? 1 : 0;
            else b = convert_bool(t);
            if (b < 0) throw FilterError("Invalid bool for '" + canonical + "': '" + t + "'");
            leaf.int_value = b;
            break;
        }
        case FID_OPERATION_REGEX: {
            // An anchored known name compares class and operation numbers.
            if (auto name = is_exact_regex(t)) {
                std::string upper = to_upper(*name);
                auto it = op_name_to_value_.find(upper);
                if (it == op_name_to_value_.end()) {
                    std::replace(upper.begin(), upper.end(), ' ', '_');
                    it = op_name_to_value_.find(upper);
                }
                if (it != op_name_to_value_.end()) {
                    leaf.field_id = FID_OPERATION_EXACT;
                    leaf.op_id = OP_ID_EQ;
                    leaf.int_value = static_cast<int64_t>(lut_key(it->second.first, it->second.second));
                    break;
                }
            }
            compile(FID_OPERATION_REGEX);
            break;
        }
        case FID_RESULT_REGEX: {
            if (auto name = is_exact_regex(t)) {
                auto it = result_name_to_code_.find(to_upper(*name));
                if (it != result_name_to_code_.end()) {
                    leaf.field_id = FID_RESULT_EXACT;
                    leaf.op_id = OP_ID_EQ;
                    leaf.int_value = it->second;
                    break;
                }
            }
            compile(FID_RESULT_REGEX);
            break;
        }
        default: compile(meta->field_id); break;
    }
}

std::vector<uint8_t> VeskoReader::build_process_mask(const PmlReader& r, int field_id, int op_id,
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
        const bool hit = regex != nullptr ? regex->search(get_proc_str(process, field_id), scratch)
                                          : compare_signed(get_proc_int(process, field_id), op_id, int_value);
        if (!hit) continue;
        if (index < mask.size()) mask[index] = 1;
        else high_matches.push_back(index);
    }
    std::sort(high_matches.begin(), high_matches.end());
    if (report != nullptr) {
        for (const auto& [pattern, count] : scratch.limit_hits())
            report->limit_hits.push_back({pattern->pattern(), true, count});
    }
    return mask;
}

int VeskoReader::convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                                        std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                        std::vector<PreprocessedLeaf>& leaves, bool root_conjunct,
                                        int depth, FilterReport* report) const {
    using namespace pml_pre;
    if (depth > MAX_FILTER_DEPTH) throw FilterError(std::string(FILTER_TOO_DEEP));
    const int my_index = static_cast<int>(nodes.size());

    if (node.type == RawFilterNode::NOT || node.type == RawFilterNode::AND || node.type == RawFilterNode::OR) {
        nodes.emplace_back();
        std::vector<int32_t> children;
        if (node.type == RawFilterNode::NOT) {
            if (!node.children.empty())
                children.push_back(convert_tree_recursive(r, node.children[0], tz_offset_seconds, rules, nodes,
                                                          leaves, false, depth + 1, report));
        } else {
            const bool conjunct = root_conjunct && node.type == RawFilterNode::AND;
            children.reserve(node.children.size());
            for (const RawFilterNode& child : node.children)
                children.push_back(convert_tree_recursive(r, child, tz_offset_seconds, rules, nodes, leaves,
                                                          conjunct, depth + 1, report));
        }
        TreeNode& self = nodes[static_cast<size_t>(my_index)];
        self.type = node.type == RawFilterNode::NOT ? NT_NOT : node.type == RawFilterNode::AND ? NT_AND : NT_OR;
        self.rule_idx = 0;
        self.children = std::move(children);
        return my_index;
    }
    if (node.type != RawFilterNode::LEAF) throw FilterError("Unknown filter node type");

    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    leaf.root_conjunct = root_conjunct;
    leaves.push_back(leaf);

    auto add_leaf_node = [&](TreeRule rule) {
        const int32_t rule_idx = static_cast<int32_t>(rules.size());
        rules.push_back(std::move(rule));
        TreeNode n;
        n.type = NT_LEAF;
        n.rule_idx = rule_idx;
        nodes.push_back(std::move(n));
    };
    auto header_rule = [](int32_t offset, int32_t size, int32_t op, int64_t value) {
        TreeRule rule;
        rule.type = RT_HEADER_CMP;
        rule.field_offset = offset;
        rule.field_size = size;
        rule.op_id = op;
        rule.int_value = static_cast<uint64_t>(value);
        return rule;
    };

    TreeRule rule;
    const FieldCategory category = get_field_category(leaf.field_id);
    if (category == CAT_DIRECT_HEADER && !leaf.has_regex && leaf.int_value < 0) {
        // Header fields hold unsigned values: a negative bound is below every
        // value, whatever the field's width.
        const bool holds = leaf.op_id == OP_ID_NE || leaf.op_id == OP_ID_GE;
        rule.type = holds ? RT_ALWAYS_TRUE : RT_NEVER;
    } else if (category == CAT_DIRECT_HEADER && leaf.has_regex) {
        rule.type = leaf.field_id == FID_OPERATION_REGEX ? RT_OP_REGEX : RT_RESULT_REGEX;
        set_text_match(rule, leaf.str_value, leaf.regex);
    } else if (category == CAT_DIRECT_HEADER && leaf.field_id == FID_EVENT_INDEX) {
        rule = header_rule(-1, 8, leaf.op_id, leaf.int_value);
    } else if (category == CAT_DIRECT_HEADER && leaf.field_id == FID_OPERATION_EXACT) {
        // Class and operation number, as an AND of two header comparisons.
        nodes.emplace_back();
        const int32_t class_node = static_cast<int32_t>(nodes.size());
        add_leaf_node(header_rule(pml_event::OFF_EVENT_CLASS, 4, OP_ID_EQ, leaf.int_value >> 16));
        add_leaf_node(header_rule(pml_event::OFF_OPERATION, 2, OP_ID_EQ, leaf.int_value & 0xFFFF));
        TreeNode& self = nodes[static_cast<size_t>(my_index)];
        self.type = NT_AND;
        self.children = {class_node, class_node + 1};
        return my_index;
    } else if (category == CAT_DIRECT_HEADER) {
        if (const HeaderFieldRow* loc = header_field_spec(leaf.field_id))
            rule = header_rule(loc->offset, loc->width, leaf.op_id, leaf.int_value);
    } else if (category == CAT_PROCESS) {
        rule.type = RT_PROCESS_MASK;
        rule.proc_mask_data = build_process_mask(r, leaf.field_id, leaf.op_id, leaf.has_regex ? leaf.regex.get() : nullptr,
                                                 leaf.int_value, rule.proc_mask_high, report);
    } else if (category == CAT_DETAIL && leaf.has_regex) {
        rule.type = leaf.field_id == FID_PATH       ? RT_PATH_REGEX
                    : leaf.field_id == FID_CATEGORY ? RT_CATEGORY_REGEX
                                                    : RT_DETAIL_REGEX;
        set_text_match(rule, leaf.str_value, leaf.regex);
    }
    add_leaf_node(std::move(rule));
    return my_index;
}

void VeskoReader::convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                               std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                               std::vector<PreprocessedLeaf>& leaves, FilterReport* report) const {
    convert_tree_recursive(r, root, tz_offset_seconds, rules, nodes, leaves, true, 1, report);
}

namespace {

// First index of [lo, hi) whose timestamp is >= t (or > t when `strictly`);
// hi when there is none. Timestamps are assumed not to decrease. Unreadable
// events never match, so the search decides by the next readable event; each
// index it walks over is then outside the remaining range, so the walks add
// up to at most hi - lo reads.
int64_t bisect_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t t, bool strictly) {
    const uint8_t* buf = r.mmap_data();
    const int64_t last_start = r.mmap_size() - pml_event::HEADER_SIZE;
    const std::vector<int64_t>& offsets = r.event_offsets();
    hi = std::min(hi, static_cast<int64_t>(offsets.size()));
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t j = mid;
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
    const int64_t n = std::min<int64_t>(r.event_count(), static_cast<int64_t>(r.event_offsets().size()));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, n);
    if (lo >= hi) return out;
    if (rules.empty()) {
        out.resize(static_cast<size_t>(hi - lo));
        std::iota(out.begin(), out.end(), lo);
        return out;
    }

    ScanContext ctx;
    ctx.buf = r.mmap_data();
    ctx.buf_len = r.mmap_size();
    ctx.offsets = r.event_offsets_data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = r.pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
    ctx.cancel = cancel;

    const int threads = compute_thread_count(hi - lo, num_threads);
    std::vector<WorkerResult> workers(static_cast<size_t>(threads));
    const int64_t chunk = (hi - lo) / threads;
    for (int t = 0; t < threads; ++t) {
        workers[static_cast<size_t>(t)].lo = lo + t * chunk;
        workers[static_cast<size_t>(t)].hi = t + 1 == threads ? hi : lo + (t + 1) * chunk;
    }

    if (threads == 1) {
        worker_tree(ctx, nodes, rules, root_index, workers[0]);
    } else {
        pml_threads::run_workers(workers.size(), "filter worker",
                                 [&](size_t t) { worker_tree(ctx, nodes, rules, root_index, workers[t]); });
    }

    size_t total = 0;
    for (const WorkerResult& w : workers) {
        if (w.error) std::rethrow_exception(w.error);
        total += w.results.size();
    }
    for (const WorkerResult& w : workers) {
        if (w.cancelled) throw Cancelled();
    }
    if (report != nullptr) {
        // Per pattern, summed over the workers, in the order first hit.
        std::vector<std::pair<const FilterRegex*, uint64_t>> sums;
        for (const WorkerResult& w : workers) {
            for (const auto& hit : w.limit_hits) {
                auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == hit.first; });
                if (it == sums.end()) sums.push_back(hit);
                else it->second += hit.second;
            }
        }
        for (const auto& [regex, count] : sums) report->limit_hits.push_back({regex->pattern(), false, count});
    }
    if (workers.size() == 1) return std::move(workers[0].results);
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}

std::vector<int64_t> VeskoReader::filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                                int num_threads) const {
    return filter_events(filter_tree, tz_offset_seconds, num_threads, nullptr, nullptr);
}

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
        if (!leaf.root_conjunct || lo >= hi) continue;
        const uint64_t v = static_cast<uint64_t>(leaf.int_value);
        const bool eq = leaf.op_id == pml_pre::OP_ID_EQ;
        const bool ge = eq || leaf.op_id == pml_pre::OP_ID_GE;
        const bool le = eq || leaf.op_id == pml_pre::OP_ID_LE;
        if (leaf.field_id == pml_pre::FID_TIMESTAMP) {
            if (ge) lo = bisect_ge_timestamp(*r, lo, hi, v);
            if (le) hi = bisect_gt_timestamp(*r, lo, hi, v);
        } else if (leaf.field_id == pml_pre::FID_EVENT_INDEX) {
            if (leaf.int_value < 0) {  // below every index
                if (le) hi = lo;
                continue;
            }
            if (ge) lo = v >= static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(v));
            if (le && v < static_cast<uint64_t>(hi)) hi = std::min(hi, static_cast<int64_t>(v) + 1);
        }
    }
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
        if (trees[t] == nullptr) continue;
        std::vector<PreprocessedLeaf> leaves;
        convert_tree(*r, *trees[t], tz_offset_seconds, compiled[t].rules, compiled[t].nodes, leaves, report);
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
    ctx.buf = r->mmap_data();
    ctx.buf_len = r->mmap_size();
    ctx.offsets = r->event_offsets_data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = r->pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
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
    std::vector<std::string> out(indices.size());
    if (!r) return out;
    const GuardedRead guarded(r->mapping_guard());
    const int64_t n = std::min<int64_t>(r->event_count(), static_cast<int64_t>(r->event_offsets().size()));
    const uint8_t* buf = r->mmap_data();
    const int64_t last_start = r->mmap_size() - pml_event::HEADER_SIZE;
    for (size_t k = 0; k < indices.size(); ++k) {
        if ((k & 1023) == 0 && cancel_requested(cancel)) throw Cancelled();
        const int64_t i = indices[k];
        if (i < 0 || i >= n) continue;
        const int64_t off = r->event_offsets()[static_cast<size_t>(i)];
        if (off < 0 || off > last_start) continue;
        const uint8_t* evt = buf + off;
        out[k] = extract_path(buf, r->mmap_size(), off, rd_u32(evt + pml_event::OFF_EVENT_CLASS),
                              rd_u16(evt + pml_event::OFF_OPERATION), rd_u16(evt + pml_event::OFF_STACK_DEPTH),
                              rd_u32(evt + pml_event::OFF_DETAILS_SIZE), r->pvoid_size());
    }
    guarded.finish();
    return out;
}
