// Display texts of event values: times, event classes, operations, results,
// durations and logon ids of the header. Pure functions over read-only tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

#include "event/pml_names.h"
#include "format/pml_records.h"

namespace pml_fmt {

constexpr uint64_t FILETIME_UNIX_EPOCH = filetime::UNIX_EPOCH;
constexpr uint64_t FILETIME_TICKS_PER_SECOND = filetime::TICKS_PER_SECOND;

// "YYYY-MM-DDThh:mm:ss.fffffff" of `ft` shifted by `tz_offset_seconds`, no
// zone suffix. Values up to the Unix epoch (including 0) are shown as the
// plain decimal number, and so is a time the C library cannot break down.
inline std::string format_timestamp(uint64_t ft, int32_t tz_offset_seconds) {
    if (ft > FILETIME_UNIX_EPOCH) {
        uint64_t since_epoch = ft - FILETIME_UNIX_EPOCH;
        // At most about 1.8e12 seconds: no overflow with any 32-bit offset.
        int64_t t = static_cast<int64_t>(since_epoch / FILETIME_TICKS_PER_SECOND) +
                    static_cast<int64_t>(tz_offset_seconds);
        long long ticks = static_cast<long long>(ft % FILETIME_TICKS_PER_SECOND);
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        if (static_cast<int64_t>(tt) == t && gmtime_r(&tt, &tm) != nullptr) {
            char buf[96];
            int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, ticks);
            if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
        }
    }
    return std::to_string(ft);
}

inline std::string format_event_class(uint32_t event_class) {
    if (event_class < std::size(EVENT_CLASS_NAMES)) return EVENT_CLASS_NAMES[event_class].name;
    return std::to_string(event_class);
}

// Display name of an event's operation, into `name` (reusing its storage).
// For an operation that has sub-operations (the only ones the sub-operation
// table names), a known sub-operation name replaces the operation name and
// an unknown non-zero sub-operation shows "<Unknown>"; otherwise the
// operation name, or "<Unknown: N>". A non-empty `network_protocol`
// ("TCP"/"UDP") is prefixed. `sub_operation` is -1 when the event has none.
inline void format_operation_into(std::string& name, uint32_t event_class, uint16_t operation,
                                  int32_t sub_operation, bool op_has_sub_ops, const char* network_protocol,
                                  const NameLut& op_lut, const NameLut& sub_op_lut) {
    name.clear();
    if (sub_operation >= 0 && op_has_sub_ops) {
        // Sub-operation keys hold 16 bits; a larger value can have no entry.
        auto it = sub_operation <= 0xFFFF
                      ? sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)))
                      : sub_op_lut.end();
        if (it != sub_op_lut.end())
            name.assign(it->second);
        else if (sub_operation != 0)
            name.assign("<Unknown>");
    }
    if (name.empty()) {
        auto it = op_lut.find(lut_key(event_class, operation));
        if (it != op_lut.end()) {
            name.assign(it->second);
        } else {
            char tmp[32];
            std::snprintf(tmp, sizeof tmp, "<Unknown: %u>", static_cast<unsigned>(operation));
            name.assign(tmp);
        }
    }
    if (network_protocol != nullptr && network_protocol[0] != '\0') {
        name.insert(0, 1, ' ');
        name.insert(0, network_protocol);
    }
}

// Text of an NT status code; a code without an entry is shown as "0x%X".
// An entry may be the empty text (0x103, pending).
inline void format_result_into(std::string& text, uint32_t code, const NameLut& err_lut) {
    auto it = err_lut.find(code);
    if (it != err_lut.end()) {
        text.assign(it->second);
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", code);
    text.assign(buf);
}

// False for a result whose text is empty: an operation still pending has no
// meaningful duration.
inline bool duration_shown(uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    return it == err_lut.end() || !it->second.empty();
}

// Seconds with seven decimals; empty when the duration is not shown.
inline std::string format_duration(uint64_t duration, uint32_t result_code,
                                   const NameLut& err_lut) {
    if (!duration_shown(result_code, err_lut)) return std::string();
    char buf[64];
    double seconds = static_cast<double>(duration) / 10000000.0;
    int n = std::snprintf(buf, sizeof buf, "%.7f", seconds);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// High and low 32 bits of a logon id, "%08x:%08x".
inline std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
