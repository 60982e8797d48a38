// Detail objects of Network and Profiling events.
#pragma once

#include <cstdint>
#include <string>

std::string extract_network_detail_json(const uint8_t* detail, int32_t details_size,
                                        uint16_t operation);
std::string extract_profiling_detail_json(const uint8_t* detail, int32_t details_size);
