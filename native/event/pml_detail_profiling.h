// Detail objects of Profiling events: CPU times and memory of a process.
#pragma once

#include <cstdint>
#include <string>

// `detail` points at the event's detail block of `details_size` bytes; a block
// shorter than its 32 bytes gives "{}".
std::string extract_profiling_detail_json(const uint8_t* detail, int32_t details_size);
