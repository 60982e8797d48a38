#include "project/pml_rows.h"

#include <unordered_map>
#include <unordered_set>

#include "common/pml_errors.h"
#include "event/pml_event_values.h"
#include "query/pml_vocabulary.h"
#include "render/pml_detail_render.h"
#include "render/pml_display.h"

namespace {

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

void set_detail_entries(OutputValue& v, const DetailMembers& members, int32_t tz_offset_seconds) {
    auto* slot = std::get_if<DetailEntries>(&v);
    DetailEntries& out = slot != nullptr ? *slot : v.emplace<DetailEntries>();
    out.text.clear();
    out.entries.clear();
    for_each_dict_entry(members, tz_offset_seconds, [&](std::string_view key, std::string_view value, bool number) {
        DetailEntries::Entry& e = out.entries.emplace_back();
        e.key_off = static_cast<uint32_t>(out.text.size());
        e.key_len = static_cast<uint32_t>(key.size());
        out.text.append(key);
        e.value_off = static_cast<uint32_t>(out.text.size());
        e.value_len = static_cast<uint32_t>(value.size());
        out.text.append(value);
        e.number = number;
    });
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

FieldSelection resolve_fields(const std::vector<std::string>& names) {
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
        out.fields.push_back({it->first, id, &it->second});
    }
    return out;
}

namespace {

// One call's projection of events into records: the event view, read for
// display, and the texts made once per distinct key.
class RowProjector {
public:
    RowProjector(const EventSource& src, int32_t tz_offset_seconds)
        : src_(src), view_(src, EventUse::Display), timestamps_(tz_offset_seconds) {}

    // Moves to event `index`; throws the errors a caller sees for an index
    // out of range or an unreadable event.
    void load(const PmlReader& r, int64_t index) {
        const int64_t count = static_cast<int64_t>(r.event_offsets().size());
        if (index < 0 || index >= count)
            throw EventIndexError("event index " + std::to_string(index) + " out of range [0, " +
                                      std::to_string(count) + ")",
                                  index);
        const int64_t off = r.event_offsets()[static_cast<size_t>(index)];
        if (!event_readable(off, src_.buf_len))
            throw UnreadableEventError("event " + std::to_string(index) + " has invalid offset", index);
        view_.load(index, off);
    }

    // The record of the current event: "event_index", then the fields.
    void project(const std::vector<FieldSelection::Field>& fields, EventOutput& out) {
        out.resize(fields.size() + 1);
        out[0].first = EVENT_INDEX_FIELD;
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

void RowProjector::project_field(const pml_pre::FieldMeta& field, OutputValue& v) {
    using P = pml_pre::Producer;
    const EventHeader& h = view_.header();
    switch (field.produce) {
        case P::EventIndex: set_int(v, h.index); break;
        case P::EventClass: text_slot(v) = pml_fmt::format_event_class(h.event_class); break;
        case P::Operation:
            set_text(v, operation_texts_.get(view_.operation_key(), [&] { return view_.operation(); }));
            break;
        case P::Result: set_text(v, result_texts_.get(h.result_code, [&] { return view_.result(); })); break;
        case P::Duration: text_slot(v) = pml_fmt::format_duration(h.duration, h.result_code, *src_.err_lut); break;
        case P::Timestamp: timestamps_.format(h.date, text_slot(v)); break;
        case P::HeaderNumber: set_int(v, h.*field.header_number); break;
        case P::ProcessText: {
            const PmlProcessInfo* proc = view_.process();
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
        case P::Detail: set_detail_entries(v, view_.detail_members(), src_.tz_offset_seconds); break;
        case P::DetailText: set_text(v, view_.detail_text()); break;
        case P::Stacktrace: {
            std::vector<uint64_t>& frames = frames_slot(v);
            frames.resize(h.depth);
            for (int64_t s = 0; s < h.depth; ++s)
                frames[static_cast<size_t>(s)] = stack_frame(src_.buf, src_.buf_len, h.off, s, src_.pvoid_size);
            break;
        }
        case P::None: set_text(v, std::string_view()); break;
    }
}

}  // namespace

void project_rows(const EventSource& src, const PmlReader& r, const std::vector<int64_t>& indices,
                  const FieldSelection& fields, int32_t tz_offset_seconds, std::vector<EventOutput>& out) {
    RowProjector rows(src, tz_offset_seconds);
    out.resize(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        rows.load(r, indices[k]);
        rows.project(fields.fields, out[k]);
    }
}
