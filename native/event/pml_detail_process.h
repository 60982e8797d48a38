// Detail members of Process-class events (process create/start/exit, threads, images).
#pragma once

#include <cstdint>

#include "event/pml_detail_members.h"

// `detail` points at the event's detail block of `details_size` bytes (already
// known to lie inside the file; sizes are clamped to INT32_MAX by the caller).
void decode_process_detail(const uint8_t* detail, int32_t details_size, uint16_t operation, uint32_t tid,
                           int pvoid_size, DetailMembers& members);
