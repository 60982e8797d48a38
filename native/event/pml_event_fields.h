// Event field resolution: the path of an event (registry key, file, image or
// network endpoints), its access category, and the dispatch of its detail block
// to the decoder of its class. Every function is pure, never throws and is safe
// on any number of threads; unusable input yields empty text, the base
// category or no detail member.
#pragma once

#include <cstdint>
#include <string>

#include "common/pml_text_out.h"
#include "event/pml_detail_members.h"
#include "event/pml_names.h"
#include "format/pml_records.h"

// Path of any event, with network endpoints as numeric addresses and ports,
// appended to `out`. `buf`/`buf_len` are the mapped file; the rest come from
// the event header.
void append_path(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                 uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);
void append_path(TextOut& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                 uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// Endpoints of a network detail block with the host and service names the log
// recorded, appended to `out`; either table may be null. `detail` must hold
// `detail_size` bytes.
void append_network_path_resolved(std::string& out, const uint8_t* detail, int64_t detail_size,
                                  const HostnameTable* hostnames, const PortTable* ports);
void append_network_path_resolved(TextOut& out, const uint8_t* detail, int64_t detail_size,
                                  const HostnameTable* hostnames, const PortTable* ports);

// Category refined by the detail and extra-details blocks of registry and
// file-system events (creations, deletions, renames, directory queries and
// file-system control codes).
std::string resolve_category_detailed(const NameLut& cat_lut, const NameLut& sub_op_lut, int pvoid_size,
                                      const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                      uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_det_off);

// The typed members of the event's detail blocks, decoded by its class's
// decoder into `members` (cleared first). The extra-details offset is read
// from the event header at `event_offset`.
void decode_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                   uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                   DetailMembers& members);
