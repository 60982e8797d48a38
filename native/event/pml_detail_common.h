// Toolkit shared by the detail decoders: a bounds-checked cursor over a detail
// block and counted-string reading. All pure; safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "format/pml_bytes.h"
#include "format/pml_layout.h"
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

inline bool path_info_is_ascii(uint16_t info) { return (info & pml_layout::path_info::ASCII_FLAG) != 0; }
inline int path_info_chars(uint16_t info) { return info & pml_layout::path_info::CHARS_MASK; }

// Appends 8-bit text as Latin-1: each byte becomes the code point of the same
// value, so the result is always valid UTF-8.
template <typename Out>
inline void append_latin1(Out& out, const uint8_t* p, size_t n) {
    const size_t start = out.size();
    out.resize(start + 2 * n);
    char* q = out.data() + start;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        if (b < 0x80) {
            *q++ = static_cast<char>(b);
        } else {
            *q++ = static_cast<char>(0xC0 | (b >> 6));
            *q++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    out.resize(static_cast<size_t>(q - out.data()));
}

// Reads a counted string of `char_count` characters at `offset` of a block of
// `max_bytes` bytes; empty when it would run past the block. Trailing NULs are
// dropped; UTF-16 text also stops at the first NUL unit.
// append_pml_string appends it to `out` instead.
template <typename Out>
inline void append_pml_string(Out& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                              int64_t char_count) {
    if (char_count <= 0 || offset < 0 || char_count > max_bytes) return;
    int64_t needed = is_ascii ? char_count : char_count * 2;
    if (offset + needed > max_bytes) return;
    const uint8_t* p = data + offset;
    if (is_ascii) {
        size_t n = static_cast<size_t>(char_count);
        while (n > 0 && p[n - 1] == 0) --n;
        append_latin1(out, p, n);
        return;
    }
    append_utf16le_as_utf8(out, p, static_cast<int>(char_count));  // stops at a NUL unit
}

inline std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes,
                                   bool is_ascii, int64_t char_count) {
    std::string out;
    append_pml_string(out, data, offset, max_bytes, is_ascii, char_count);
    return out;
}
