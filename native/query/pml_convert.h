// Converters of filter values: a value's text to a class number, an
// integer, a logon id, a flag or 100 ns ticks. Converters report failure
// only through their sentinel results; the filter compiler turns those into
// errors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "query/pml_name_maps.h"

namespace pml_pre {

namespace detail {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whole-text parses with the C library's rules (leading blanks, optional
// sign, trailing garbage ignored); nullopt when no digit is read or the
// number is out of range.
inline std::optional<long long> parse_ll(const std::string& s, int base) {
    try {
        return std::stoll(s, nullptr, base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::optional<unsigned long long> parse_ull(const std::string& s, int base) {
    try {
        return std::stoull(s, nullptr, base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace detail

// Class number of a class name or decimal number ("3abc" gives 3), or -1.
inline int convert_event_class(const std::string& value) {
    const CIMap& table = event_class_name_to_value();
    auto it = table.find(trim(value));
    if (it != table.end()) return it->second;
    try {
        return std::stoi(value, nullptr, 10);
    } catch (const std::exception&) {
        return -1;
    }
}

// Decimal, or hexadecimal with a 0x prefix (bits taken as signed); -1 on failure.
inline int64_t convert_int(const std::string& value) {
    const std::string t = trim(value);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        auto v = detail::parse_ull(t, 16);
        return v ? static_cast<int64_t>(*v) : -1;
    }
    auto v = detail::parse_ll(t, 10);
    return v ? static_cast<int64_t>(*v) : -1;
}

// "high:low" in hexadecimal (the projection's "%08x:%08x"), or a number as
// convert_int reads it; -1 on failure.
inline int64_t convert_authentication_id(const std::string& value) {
    const std::string t = trim(value);
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos) return convert_int(t);
    auto high = detail::parse_ull(t.substr(0, colon), 16);
    auto low = detail::parse_ull(t.substr(colon + 1), 16);
    if (!high || !low) return -1;
    return static_cast<int64_t>((*high << 32) | *low);
}

// 1 for TRUE or 1, 0 for FALSE or 0 (any case), -1 otherwise.
inline int convert_bool(const std::string& value) {
    const std::string v = to_upper(trim(value));
    if (v == "TRUE" || v == "1") return 1;
    if (v == "FALSE" || v == "0") return 0;
    return -1;
}

// Seconds as 100 ns ticks, truncated toward zero; -1 when the text is not a
// number or the result does not fit (callers refuse every negative result).
inline int64_t seconds_to_ticks(double seconds) {
    const double ticks = std::trunc(seconds * 10000000.0);
    if (!(ticks >= -9.2e18 && ticks <= 9.2e18)) return -1;  // also NaN
    return static_cast<int64_t>(ticks);
}

inline int64_t convert_duration_to_ticks(const std::string& value) {
    try {
        return seconds_to_ticks(std::stod(value));
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace pml_pre
