// Display texts of Windows access masks, file attributes and security identifiers.
#pragma once

#include <cstdint>
#include <string>

std::string format_file_desired_access(uint32_t mask);
// The same into `out` (replaced), whose storage is reused from call to call.
void format_file_desired_access_into(uint32_t mask, std::string& out);
// The registry access mask's text into `out` (replaced).
void reg_access_mask_into(uint32_t mask, std::string& out);
std::string format_file_attributes(uint32_t attr);
// `sid` points at a SID of at most `sid_len` bytes.
std::string format_sid_name(const uint8_t* sid, int32_t sid_len);
