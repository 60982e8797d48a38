// Values of one event record that the row projection and the column
// projection both produce: the fixed header, the sub-operation and protocol
// that name the operation, the path, stack frames and process flags. Both
// projections call these, so a row and a column of the same event agree.
#pragma once

#include <cstdint>
#include <string>

#include "pml_consts.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_reader.h"
#include "pml_types.h"
#include "pml_utils.h"

// The fixed 52-byte header of an event at `off`; the caller has checked that
// it lies inside the mapping.
struct EventHeaderValues {
    int64_t off = 0;
    uint32_t process_index = 0;
    uint32_t tid = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t date = 0;
    uint32_t result_code = 0;
    uint16_t depth = 0;
    uint32_t details_size = 0;
    uint32_t extra_det_off = 0;
    int32_t sub_operation = -1;  // first detail byte of a file-system event, -1 without one
    int protocol = 0;            // network events: 1 TCP, 2 UDP; 0 otherwise
    int64_t detail_start = 0;    // file offset of the details block
};

// False when the event's offset is unusable (negative, or its header would
// extend past the mapping).
inline bool event_readable(int64_t off, int64_t buf_len) {
    return off >= 0 && off + pml_event::HEADER_SIZE <= buf_len;
}

inline EventHeaderValues read_event_header(const uint8_t* buf, int64_t buf_len, int64_t off, int pvsz) {
    EventHeaderValues h;
    const uint8_t* evt = buf + off;
    h.off = off;
    h.process_index = rd_u32(evt + pml_event::OFF_PROCESS_INDEX);
    h.tid = rd_u32(evt + pml_event::OFF_TID);
    h.event_class = rd_u32(evt + pml_event::OFF_EVENT_CLASS);
    h.operation = rd_u16(evt + pml_event::OFF_OPERATION);
    h.duration = rd_u64(evt + pml_event::OFF_DURATION);
    h.date = rd_u64(evt + pml_event::OFF_DATE);
    h.result_code = rd_u32(evt + pml_event::OFF_RESULT);
    h.depth = rd_u16(evt + pml_event::OFF_STACK_DEPTH);
    h.details_size = rd_u32(evt + pml_event::OFF_DETAILS_SIZE);
    h.extra_det_off = rd_u32(evt + pml_event::OFF_EXTRA_DETAILS);
    h.detail_start = off + pml_event::HEADER_SIZE + static_cast<int64_t>(h.depth) * pvsz;
    if (h.event_class == EVENT_CLASS_FILESYSTEM && h.details_size != 0 && h.detail_start < buf_len)
        h.sub_operation = buf[h.detail_start];
    else if (h.event_class == EVENT_CLASS_NETWORK && h.details_size > 1 && h.detail_start + 2 <= buf_len)
        h.protocol = (buf[h.detail_start] & 0x4) ? 1 : 2;
    return h;
}

// Key of an operation text: event class, operation, sub-operation (-1 to
// 255) and protocol (0 none, 1 TCP, 2 UDP), which are all it depends on.
inline uint64_t operation_key(const EventHeaderValues& h) {
    return static_cast<uint64_t>(h.event_class) << 32 | static_cast<uint64_t>(h.operation) << 16 |
           static_cast<uint64_t>(h.sub_operation + 1) << 2 | static_cast<uint64_t>(h.protocol);
}

inline std::string operation_text(const EventHeaderValues& h, const NameLut& op_lut, const NameLut& sub_op_lut) {
    static const char* const kProtocols[] = {nullptr, "TCP", "UDP"};
    const bool has_sub_ops = h.event_class == EVENT_CLASS_FILESYSTEM && fs_has_sub_op(h.operation);
    return pml_fmt::format_operation(h.event_class, h.operation, h.sub_operation, has_sub_ops,
                                     kProtocols[h.protocol], op_lut, sub_op_lut);
}

// The path of an event; network events show their endpoints with host and
// port names resolved.
inline std::string event_path(const PmlReader& r, const EventHeaderValues& h) {
    const uint8_t* buf = r.mmap_data();
    const int64_t buf_len = r.mmap_size();
    if (h.event_class == EVENT_CLASS_NETWORK) {
        if (h.details_size != 0 && h.detail_start + static_cast<int64_t>(h.details_size) <= buf_len)
            return extract_network_path_resolved(buf + h.detail_start, h.details_size, &r.hostnames(), &r.ports());
        return std::string();
    }
    return extract_path(buf, buf_len, h.off, h.event_class, h.operation, h.depth, h.details_size, r.pvoid_size());
}

// Stack frame `s` of the event; 0 for a frame past the end of the file.
inline uint64_t stack_frame(const uint8_t* buf, int64_t buf_len, int64_t off, int64_t s, int pvsz) {
    const int64_t end = off + pml_event::HEADER_SIZE + (s + 1) * pvsz;
    if (end > buf_len) return 0;
    const uint8_t* p = buf + end - pvsz;
    return pvsz == 8 ? rd_u64(p) : rd_u32(p);
}

// The process's virtualization flag: 0 or 1, or -1 for any other stored
// value (shown as "n/a"). No process counts as not virtualized.
inline int virtualized_state(const PmlProcessInfo* proc) {
    if (!proc || proc->is_virtualized == 0) return 0;
    return proc->is_virtualized == 1 ? 1 : -1;
}

// Event times of one call, as pml_fmt::format_timestamp writes them. Events of
// a log come in time order, many within one second, so the text up to the
// decimal point is kept from the previous event and only the seven tick digits
// are written while the second repeats; the calendar breakdown and printf
// would otherwise be the largest cost of a projected event.
class TimestampFormatter {
public:
    explicit TimestampFormatter(int32_t tz_offset_seconds) : tz_offset_seconds_(tz_offset_seconds) {}

    void format(uint64_t ft, std::string& out) {
        if (ft > pml_fmt::FILETIME_UNIX_EPOCH && !prefix_.empty() &&
            (ft - pml_fmt::FILETIME_UNIX_EPOCH) / pml_fmt::FILETIME_TICKS_PER_SECOND == secs_) {
            uint64_t ticks = ft % pml_fmt::FILETIME_TICKS_PER_SECOND;
            char digits[kTickDigits];
            for (int i = kTickDigits - 1; i >= 0; --i, ticks /= 10)
                digits[i] = static_cast<char>('0' + ticks % 10);
            out.assign(prefix_);
            out.append(digits, kTickDigits);
            return;
        }
        out = pml_fmt::format_timestamp(ft, tz_offset_seconds_);
        // Only the calendar form ("...:ss.fffffff") is kept; the plain number
        // shown up to the epoch (or for a time the C library cannot break
        // down) is not.
        const size_t n = out.size();
        if (ft > pml_fmt::FILETIME_UNIX_EPOCH && n > kTickDigits && out[n - kTickDigits - 1] == '.') {
            prefix_.assign(out, 0, n - kTickDigits);
            secs_ = (ft - pml_fmt::FILETIME_UNIX_EPOCH) / pml_fmt::FILETIME_TICKS_PER_SECOND;
        } else {
            prefix_.clear();
        }
    }

private:
    static constexpr int kTickDigits = 7;
    int32_t tz_offset_seconds_;
    uint64_t secs_ = 0;
    std::string prefix_;  // "YYYY-MM-DDThh:mm:ss." of second secs_, or empty
};
