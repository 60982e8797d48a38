// Detail members of Registry events.
#pragma once

#include <cstdint>

#include "event/pml_detail_members.h"

// `extra` is the extra-details block (null, size 0 and extra_buf_avail -1 when
// absent); extra_buf_avail counts the file bytes from `extra` to the end of the file.
void decode_registry_detail(const uint8_t* detail, int32_t details_size, uint16_t operation, const uint8_t* extra,
                            int32_t extra_size, int32_t extra_buf_avail, DetailMembers& members);
