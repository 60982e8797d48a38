// The row projection: the fields of a call resolved once, and events
// projected into records of (name, value) pairs, one record per event, as
// read_events_batch returns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "event/pml_event_view.h"
#include "format/pml_reader.h"

namespace pml_pre {
struct FieldMeta;
}

// The name of the event's position, the first value of every record and column.
inline constexpr std::string_view EVENT_INDEX_FIELD = "event_index";

// The entries of the "detail" dict in order: keys and value texts in one
// buffer, each value a text or, where `number` is set, an unsigned number's digits.
struct DetailEntries {
    struct Entry {
        uint32_t key_off, key_len, value_off, value_len;
        bool number;
    };
    std::string text;
    std::vector<Entry> entries;

    std::string_view key(const Entry& e) const { return std::string_view(text).substr(e.key_off, e.key_len); }
    std::string_view value(const Entry& e) const { return std::string_view(text).substr(e.value_off, e.value_len); }
};

// One projected value: text, signed integer, flag, list of addresses or the detail's entries.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>, DetailEntries>;
// One projected event: (canonical field name, value) pairs in output order. The
// names point at static storage (the field registry), never at temporaries.
using EventOutput = std::vector<std::pair<std::string_view, OutputValue>>;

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

// Resolves field names once per call; throws FieldError
// "Unknown field: '...'" at the first unknown name.
FieldSelection resolve_fields(const std::vector<std::string>& names);

// Projects the events of `indices` of `r` (read through `src`, set from `r`)
// into `out`, which ends with one record per index: "event_index", then the
// fields. Records already in `out` are overwritten in place and keep their
// storage. Throws EventIndexError for an index outside the log and
// UnreadableEventError for an event whose offset lies outside the file; the
// caller guards the reads (GuardedRead).
void project_rows(const EventSource& src, const PmlReader& r, const std::vector<int64_t>& indices,
                  const FieldSelection& fields, int32_t tz_offset_seconds, std::vector<EventOutput>& out);
