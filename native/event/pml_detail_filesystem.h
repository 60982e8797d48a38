// Detail objects of File System events.
#pragma once

#include <cstdint>
#include <string>

// `extra` is the extra-details block (null and size 0 when absent).
std::string extract_filesystem_detail_json(const uint8_t* detail, int32_t details_size,
                                           uint16_t operation, const uint8_t* extra,
                                           int32_t extra_size, int pvoid_size,
                                           int32_t tz_offset_seconds);
