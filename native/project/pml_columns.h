// Column projection: the values of a set of events, one typed column per
// field, laid out as Arrow buffers (validity bits, offsets, values) so they
// can be handed over without a per-event object. Large sets are split into
// chunks that are filled on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/pml_event_view.h"
#include "event/pml_names.h"
#include "format/pml_reader.h"
#include "query/pml_cancel.h"

// Layout of one column; the Arrow type each stands for is in brackets.
enum class ColumnType : int32_t {
    Int64,        // [int64] values
    UInt32,       // [uint32] values
    Bool,         // [bool] values as bits, validity bits when nullable
    Dictionary,   // [dictionary<int32, string>] codes; dict_offsets (int32) and dict_data
    LargeString,  // [large_string] offsets (int64) and values
    Timestamp,    // [timestamp[ns, UTC]] int64 values, validity bits
    Duration,     // [duration[ns]] int64 values, validity bits
    Frames,       // [large_list<uint64>] offsets (int64) and values (uint64)
    StringMap,    // [map<string, string>] offsets (int32) of entries; keys and items as strings
};

// Bytes owned by a shared holder, so a buffer can outlive the chunk that
// filled it (the binding hands the holder to Python).
struct OwnedBytes {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct ColumnData {
    std::string_view name;  // canonical field name, static storage
    ColumnType type = ColumnType::Int64;
    int64_t length = 0;
    int64_t null_count = 0;
    OwnedBytes validity;  // empty when no value is null
    OwnedBytes values;
    OwnedBytes offsets;
    // Dictionary: the distinct texts. StringMap: the keys.
    OwnedBytes dict_offsets;
    OwnedBytes dict_data;
    int64_t dict_length = 0;
    // StringMap: the items.
    OwnedBytes item_offsets;
    OwnedBytes item_data;
};

struct ColumnChunk {
    int64_t rows = 0;
    int64_t replaced_surrogates = 0;  // lone surrogates the texts held (now U+FFFD)
    std::vector<ColumnData> columns;
};

// An event left out of the columns, with the reason (the texts the row
// projection raises for the same event).
struct SkippedEvent {
    int64_t index;
    std::string message;
};

// A column of one detail member: dictionary<int32, string> of the value the
// dict holds under `key` (its last value), null where the event's dict lacks
// it or the event's operation is not among `operations` (when given; those
// events' details are not even decoded).
struct MemberRequest {
    std::string key;
    bool every_operation = true;
    std::vector<std::string> operations;
};

struct ColumnField {
    std::string_view name;  // canonical, static storage (a member column: the request's key)
    int32_t field_id;
    const MemberRequest* member = nullptr;  // set: a member column; field_id is then the detail's
};

// Forms of the "detail" column.
enum class DetailStyle : int32_t {
    Json,     // the dict's JSON object text, as read_events_batch parses it
    Map,      // map<string, string> of the dict's members
    Compact,  // the dict re-written without blanks: {"Key":"value","Size":5}
    Pairs,    // the dict's members as "Key: value" joined with ", "
    Python,   // the dict as Python's json writes it: ", " and ": "
    Typed,    // typed JSON: one JSON type per key
    Text,     // the display text in the source's locale
    TextMap,  // map<string, string> of the members the display text shows, their values as it shows them
};

// Everything a fill reads; the tables belong to the reader facade.
// Its event source's tz_offset_seconds shifts the times inside detail texts
// only (and the texts of times_as_text).
struct ColumnSource : EventSource {
    DetailStyle detail_style = DetailStyle::Json;
    // "timestamp" and "duration" as the row projection's texts (times shifted
    // by tz_offset_seconds) instead of a timestamp and a duration.
    bool times_as_text = false;
    // With times_as_text: "timestamp" as the locale's time of day ("6:11:37.4666062 PM").
    bool time_of_day = false;
    const CancelFlag* cancel = nullptr;  // polled between blocks of events; may be null
};

// The events to project: indices[0..count) when `indices` is set, otherwise
// the range [lo, hi).
struct EventSelection {
    const int64_t* indices = nullptr;
    int64_t count = 0;
    int64_t lo = 0;
    int64_t hi = 0;
    int64_t size() const { return indices ? count : hi - lo; }
    int64_t at(int64_t k) const { return indices ? indices[k] : lo + k; }
};

// The Arrow type of a field's column.
ColumnType column_type(int32_t field_id, const ColumnSource& src);

// A bound on the memory of one fill, and where it made the fill stop.
struct FillLimit {
    // The bytes a chunk may hold: the first event that brings a chunk's
    // buffers to this many ends the chunk (a chunk holds at least one
    // event). 0: no bound.
    int64_t max_bytes = 0;
    // What follows a full chunk: the next events go to a new chunk (true),
    // or the fill ends with it (false).
    bool split = false;
    // Set by the fill: the position in the selection of the first event it
    // left for a later call, or -1 when it filled them all.
    int64_t stopped_at = -1;
};

// Fills the columns of `events`, `chunk_rows` events per chunk (fewer when
// a `limit` ends a chunk early), using up to
// `num_threads` threads (0: as many as the machine has). Unreadable events
// and indices past the end are left out and listed in `skipped`, in order.
// With a `limit` that ends the fill, the chunks end where it stopped, and
// `skipped` lists only the events before that. Throws Cancelled once src.cancel is
// requested.
std::vector<ColumnChunk> fill_columns(const ColumnSource& src, const std::vector<ColumnField>& fields,
                                      const EventSelection& events, int64_t chunk_rows, int num_threads,
                                      std::vector<SkippedEvent>& skipped, FillLimit* limit = nullptr);

// Replaces each lone UTF-16 surrogate kept in its 3-byte form (ED A0-BF xx)
// with U+FFFD (also 3 bytes), leaving valid UTF-8. In place; returns the
// number replaced.
int64_t replace_lone_surrogates(std::string& text);
int64_t replace_lone_surrogates(char* text, size_t size);
