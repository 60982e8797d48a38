// Display texts of event values: times, event classes, operations, results,
// durations and logon ids of the header, and the local times and tick counts
// inside details. Pure functions over read-only tables.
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

// FILETIME as local "M/D/YYYY h:mm:ss AM" text; 0 gives "n/a" unless allow_epoch.
inline std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    auto floor_div = [](int64_t a, int64_t b) {
        int64_t q = a / b;
        return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
    };
    int64_t rel = static_cast<int64_t>(ft - filetime::UNIX_EPOCH);
    int64_t secs = floor_div(rel, static_cast<int64_t>(filetime::TICKS_PER_SECOND)) + tz_offset_seconds;
    int64_t days = floor_div(secs, 86400);
    int64_t sod = secs - days * 86400;
    // Civil date from days since 1970-01-01 (eras of 400 years, years from March).
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    int64_t hour = (sod / 3600) % 12;
    if (hour == 0) hour = 12;
    char tmp[64];  // room for any int the compiler cannot bound
    std::snprintf(tmp, sizeof tmp, "%d/%d/%d %d:%02d:%02d %s", static_cast<int>(m),
                  static_cast<int>(d), static_cast<int>(y), static_cast<int>(hour),
                  static_cast<int>((sod / 60) % 60), static_cast<int>(sod % 60),
                  sod < 43200 ? "AM" : "PM");
    return tmp;
}

// Duration in 100 ns ticks as "seconds.fffffff".
inline std::string format_cpu_ticks(uint64_t ticks) {
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "%llu.%07llu", static_cast<unsigned long long>(ticks / 10000000),
                  static_cast<unsigned long long>(ticks % 10000000));
    return tmp;
}

inline std::string format_profiling_ticks(uint64_t ticks) {
    return format_cpu_ticks(ticks) + " seconds";
}
