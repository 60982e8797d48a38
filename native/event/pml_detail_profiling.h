// Detail members of Profiling events: CPU times and memory of a process.
#pragma once

#include <cstdint>

#include "event/pml_detail_members.h"

// `detail` points at the event's detail block of `details_size` bytes; a block
// shorter than its 32 bytes gives no member.
void decode_profiling_detail(const uint8_t* detail, int32_t details_size, DetailMembers& members);
