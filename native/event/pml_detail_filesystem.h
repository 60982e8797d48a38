// Detail members of File System events.
#pragma once

#include <cstdint>

#include "event/pml_detail_members.h"

// `extra` is the extra-details block (null and size 0 when absent).
void decode_filesystem_detail(const uint8_t* detail, int32_t details_size, uint16_t operation,
                              const uint8_t* extra, int32_t extra_size, int pvoid_size, DetailMembers& members);
