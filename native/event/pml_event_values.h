// Values of one event record that the row projection and the column
// projection both produce beyond what the event view resolves: stack frames,
// the process's virtualization flag and event times as text. Both
// projections call these, so a row and a column of the same event agree.
#pragma once

#include <cstdint>
#include <string>

#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "format/pml_reader.h"
#include "format/pml_records.h"
#include "render/pml_display.h"

// Stack frame `s` of the event; 0 for a frame past the end of the file.
inline uint64_t stack_frame(const uint8_t* buf, int64_t buf_len, int64_t off, int64_t s, int pvsz) {
    constexpr pml_layout::Field frame = pml_layout::event::STACK_FRAME;
    const int64_t end = off + frame.at(pvsz) + (s + 1) * frame.bytes(pvsz);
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
