// Toolkit shared by the detail decoders: a bounds-checked cursor over a detail
// block, counted-string reading, a flat JSON object builder and the display
// forms of FILETIMEs and tick counts. All pure; safe on any number of threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "format/pml_bytes.h"
#include "format/pml_records.h"

// Cursor over one block. Reads past the end yield 0 and do not move the cursor;
// `pos` never exceeds `size` (a missing block has size <= 0 and reads nothing).
struct DetailReader {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t pos = 0;

    DetailReader(const uint8_t* d, int32_t s) : data(d), size(s) {}

    bool has(int64_t n) const { return n >= 0 && n <= static_cast<int64_t>(size) - pos; }

    void skip(int64_t n) {
        if (n <= 0) {
            if (pos > size) pos = size;
            return;
        }
        const int64_t left = static_cast<int64_t>(size) - pos;
        pos = n < left ? static_cast<int32_t>(pos + n) : size;
    }

    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        uint16_t v = rd_u16(data + pos);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        uint32_t v = rd_u32(data + pos);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        uint64_t v = rd_u64(data + pos);
        pos += 8;
        return v;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }

    // A copy moved `n` bytes on from the current position (clamped at the end).
    DetailReader ahead(int64_t n) const {
        DetailReader r = *this;
        r.skip(n);
        return r;
    }
    // A copy at position `p` of the block; at its end (every read yields 0)
    // when `p` lies outside it.
    DetailReader at(int64_t p) const {
        DetailReader r(data, size);
        r.skip(r.has(p) ? p : static_cast<int64_t>(r.size));
        return r;
    }
    // Positioned reads: the value at `p` of the block, 0 past its end.
    uint8_t u8_at(int64_t p) const { return at(p).u8(); }
    uint16_t u16_at(int64_t p) const { return at(p).u16(); }
    uint32_t u32_at(int64_t p) const { return at(p).u32(); }
    uint64_t u64_at(int64_t p) const { return at(p).u64(); }

    // Path-information word: bit 15 set = 8-bit characters, bits 0-14 = count.
    void read_path_info(uint16_t& out_info) { out_info = u16(); }
};

inline bool path_info_is_ascii(uint16_t info) { return (info & 0x8000) != 0; }
inline int path_info_chars(uint16_t info) { return info & 0x7FFF; }

// Appends 8-bit text as Latin-1: each byte becomes the code point of the same
// value, so the result is always valid UTF-8.
inline void append_latin1(std::string& out, const uint8_t* p, size_t n) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
}

// Reads a counted string of `char_count` characters at `offset` of a block of
// `max_bytes` bytes; empty when it would run past the block. Trailing NULs are
// dropped; UTF-16 text also stops at the first NUL unit.
inline std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes,
                                   bool is_ascii, int64_t char_count) {
    if (char_count <= 0 || offset < 0 || char_count > max_bytes) return std::string();
    int64_t needed = is_ascii ? char_count : char_count * 2;
    if (offset + needed > max_bytes) return std::string();
    const uint8_t* p = data + offset;
    if (is_ascii) {
        size_t n = static_cast<size_t>(char_count);
        while (n > 0 && p[n - 1] == 0) --n;
        std::string out;
        append_latin1(out, p, n);
        return out;
    }
    std::string out = utf16le_to_utf8(p, static_cast<int>(char_count));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// Builds a one-level JSON object: `"key": value` members separated by ", ".
// Keys and string values are escaped alike.
class JsonBuilder {
public:
    void add_str(std::string_view key, std::string_view value) {
        key_(key);
        buf_.push_back('"');
        esc_(value);
        buf_.push_back('"');
    }
    void add_uint(std::string_view key, uint64_t value) {
        key_(key);
        char tmp[24];
        int n = std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(value));
        buf_.append(tmp, static_cast<size_t>(n));
    }
    void add_hex(std::string_view key, uint64_t value) {
        key_(key);
        char tmp[24];
        int n = std::snprintf(tmp, sizeof tmp, "\"0x%llx\"", static_cast<unsigned long long>(value));
        buf_.append(tmp, static_cast<size_t>(n));
    }
    void add_bool_str(std::string_view key, bool value) {
        add_str(key, value ? "True" : "False");
    }
    int count() const { return count_; }
    std::string build() const {
        std::string out;
        out.reserve(buf_.size() + 2);
        out.push_back('{');
        out += buf_;
        out.push_back('}');
        return out;
    }

private:
    void key_(std::string_view key) {
        if (count_++ > 0) buf_.append(", ");
        buf_.push_back('"');
        esc_(key);
        buf_.append("\": ");
    }
    void esc_(std::string_view s) {
        for (unsigned char c : s) {
            switch (c) {
                case '"': buf_.append("\\\""); break;
                case '\\': buf_.append("\\\\"); break;
                case '\n': buf_.append("\\n"); break;
                case '\r': buf_.append("\\r"); break;
                case '\t': buf_.append("\\t"); break;
                default:
                    if (c < 0x20) {
                        char tmp[8];
                        std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
                        buf_.append(tmp);
                    } else {
                        buf_.push_back(static_cast<char>(c));
                    }
            }
        }
    }

    std::string buf_;
    int count_ = 0;
};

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
