// What the fuzz targets do with a log that opened: every query of the facade,
// with every result checked for what Python will need from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/pml_rows.h"

class VeskoReader;

namespace fuzz {

// Lists the metadata, projects every event with every field, runs the
// filters, closes the reader and queries it again. Traps when a text is not
// decodable by Python or a detail text is not a JSON object.
void exercise_reader(VeskoReader& reader, int32_t tz_offset_seconds, bool all_filters);

// The filters of exercise_reader(): all of them with two thread counts, or
// one tree over the resolved fields. A no-op while the filter engine is absent.
void run_filters(const VeskoReader& reader, int32_t tz_offset_seconds, bool all_filters);

// The records of the events of `indices` with `fields`, read as the
// binding's read_events_batch reads them: through the reader the call holds,
// none once closed or for no index.
std::vector<EventOutput> read_batch(const VeskoReader& reader, const std::vector<int64_t>& indices,
                                    const std::vector<std::string>& fields, int32_t tz_offset_seconds);

// UTF-8 as Python's 'surrogatepass' decoder accepts it.
bool valid_text(std::string_view s);
// One JSON object, as Python's json.loads accepts it.
bool valid_json_object(std::string_view s);

// Aborts with a message naming the check (libFuzzer reports it as a crash).
[[noreturn]] void fail(const char* what, std::string_view text);

}  // namespace fuzz
