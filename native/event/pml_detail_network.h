// Detail objects of Network events.
#pragma once

#include <cstdint>
#include <string>

std::string extract_network_detail_json(const uint8_t* detail, int32_t details_size,
                                        uint16_t operation);
