// The date parser of filter values: a local date and time to a FILETIME.
#pragma once

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

#include "format/pml_records.h"
#include "query/pml_convert.h"

namespace pml_pre {

namespace detail {

// Skips one separator between two numbers of a date and time text: the next
// non-blank character, or the blanks themselves when a digit follows them
// ("2024-01-15 10:30:00").
inline bool skip_separator(std::istringstream& in) {
    bool blanks = false;
    while (is_blank(static_cast<char>(in.peek()))) {
        in.get();
        blanks = true;
    }
    if (blanks && is_ascii_digit(static_cast<char>(in.peek()))) return true;
    char c;
    return static_cast<bool>(in.get(c));
}

// Ticks of a fraction of a second written as ".ddddddd"; digits past the
// seventh are dropped, fewer digits are scaled (".5" is 5000000).
inline int64_t fraction_ticks(std::string_view rest) {
    if (rest.empty() || rest[0] != '.') return 0;
    int64_t ticks = 0;
    int digits = 0;
    for (std::size_t i = 1; i < rest.size() && is_ascii_digit(rest[i]); ++i) {
        if (digits < 7) {
            ticks = ticks * 10 + (rest[i] - '0');
            ++digits;
        }
    }
    for (; digits < 7; ++digits) ticks *= 10;
    return ticks;
}

}  // namespace detail

// FILETIME of a local date and time "Y-M-D h:m:s[.fffffff]" (any single
// separators, 'T' or a blank between date and time) in the zone
// `tz_offset_seconds` east of UTC; a zone suffix is ignored. 0 on failure.
inline uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds) {
    std::istringstream in(value);
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!(in >> year) || !detail::skip_separator(in) || !(in >> month) || !detail::skip_separator(in) ||
        !(in >> day) || !detail::skip_separator(in) || !(in >> hour) || !detail::skip_separator(in) ||
        !(in >> minute) || !detail::skip_separator(in) || !(in >> second))
        return 0;
    std::string rest;
    std::getline(in, rest, '\0');
    const int64_t fraction = detail::fraction_ticks(rest);

    // Keep every field within int so timegm sees what was written.
    auto fits = [](long long v) { return v >= -1000000 && v <= 1000000; };
    if (!fits(year) || !fits(month) || !fits(day) || !fits(hour) || !fits(minute) || !fits(second)) return 0;
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    const std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return 0;

    constexpr int64_t kTicksPerSecond = static_cast<int64_t>(filetime::TICKS_PER_SECOND);
    constexpr int64_t kUnixEpoch = static_cast<int64_t>(filetime::UNIX_EPOCH);
    const int64_t seconds = static_cast<int64_t>(t) - tz_offset_seconds;
    int64_t ticks = 0;
    if (__builtin_mul_overflow(seconds, kTicksPerSecond, &ticks) || __builtin_add_overflow(ticks, fraction, &ticks) ||
        __builtin_add_overflow(ticks, kUnixEpoch, &ticks) || ticks <= 0)
        return 0;  // before 1601 or beyond the 64-bit range
    return static_cast<uint64_t>(ticks);
}

}  // namespace pml_pre
