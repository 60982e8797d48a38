// Detail members of Network events.
#pragma once

#include <cstdint>

#include "event/pml_detail_members.h"

void decode_network_detail(const uint8_t* detail, int32_t details_size, uint16_t operation,
                           DetailMembers& members);
