// Little-endian loads and UTF-16LE to UTF-8 conversion shared by every reader of
// the mapped log. None of these check bounds: callers check before calling.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/pml_layout.h"
#include "format/pml_records.h"

inline uint16_t rd_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;  // little-endian host only (x86-64, aarch64)
}

inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Appends at most `char_count` UTF-16LE units to `out` as UTF-8, stopping at
// the first zero unit. Surrogate pairs become 4-byte sequences; an unpaired
// surrogate is kept in its 3-byte form so the original unit can be recovered
// ('surrogatepass'). Writes through a pointer into room made once; runs of
// ASCII go eight or four units at a time. `out` is a std::string or a writer
// with its size, resize and data.
template <typename Out>
inline void append_utf16le_as_utf8(Out& out, const uint8_t* data, int char_count) {
    if (char_count <= 0) return;
    const size_t start = out.size();
    out.resize(start + 3 * static_cast<size_t>(char_count));
    char* p = out.data() + start;
    for (int i = 0; i < char_count; ++i) {
#if defined(__SSE2__)
        // Eight ASCII units at a time: no unit past 0x7F and none zero.
        while (i + 8 <= char_count) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * static_cast<size_t>(i)));
            const __m128i none = _mm_setzero_si128();
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), none);
            const __m128i zero = _mm_cmpeq_epi16(units, none);
            if (_mm_movemask_epi8(_mm_andnot_si128(zero, ascii)) != 0xFFFF) break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(units, units));
            p += 8;
            i += 8;
        }
#endif
        while (i + 4 <= char_count) {
            const uint64_t units = rd_u64(data + 2 * static_cast<size_t>(i));
            if ((units & 0xFF80FF80FF80FF80ull) != 0) break;  // a unit past ASCII
            const uint32_t bytes = static_cast<uint32_t>((units & 0xFF) | ((units >> 8) & 0xFF00) |
                                                         ((units >> 16) & 0xFF0000) | ((units >> 24) & 0xFF000000));
            if (((bytes - 0x01010101u) & ~bytes & 0x80808080u) != 0) break;  // a zero unit
            std::memcpy(p, &bytes, 4);
            p += 4;
            i += 4;
        }
        if (i >= char_count) break;
        uint32_t c = rd_u16(data + 2 * static_cast<size_t>(i));
        if (c == 0) break;
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count) {
                uint32_t c2 = rd_u16(data + 2 * static_cast<size_t>(i + 1));
                if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                    // Two units (6 bytes of room) make 4 bytes.
                    uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                    *p++ = static_cast<char>(0xF0 | (cp >> 18));
                    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                    ++i;
                    continue;
                }
            }
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

// Converts at most `char_count` UTF-16LE units, as append_utf16le_as_utf8.
inline std::string utf16le_to_utf8(const uint8_t* data, int char_count) {
    std::string out;
    append_utf16le_as_utf8(out, data, char_count);
    return out;
}

// Fixed-width UTF-16LE field of `max_bytes` bytes, ending at the first zero unit.
inline std::string read_utf16le_fixed(const uint8_t* data, int max_bytes) {
    return utf16le_to_utf8(data, max_bytes / 2);
}

// Length-prefixed UTF-16LE text of `byte_count` bytes (an odd last byte is dropped).
inline std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count) {
    if (byte_count <= 0) return std::string();
    int64_t chars = byte_count / 2;
    if (chars > INT32_MAX) chars = INT32_MAX;
    return utf16le_to_utf8(data, static_cast<int>(chars));
}

// Reads a header field of an event record by offset and width (2, 4 or 8 bytes);
// any other width yields 0.
inline uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    switch (sz) {
        case 2: return rd_u16(evt + off);
        case 4: return rd_u32(evt + off);
        case 8: return rd_u64(evt + off);
        default: return 0;
    }
}

// The variable parts of one event record, located with the bounds rules every
// reader applies. `detail` is null when the details block is absent (size 0 or
// not wholly inside the file); `extra` is null (size 0, avail -1) when the
// extra-details block is absent, and is only looked for when `detail` is present.
struct EventBlocks {
    const uint8_t* detail = nullptr;
    int32_t detail_size = 0;
    const uint8_t* extra = nullptr;
    int32_t extra_size = 0;
    int32_t extra_avail = -1;  // file bytes from `extra` to the end of the file
};

inline EventBlocks locate_event_blocks(const uint8_t* buf, int64_t buf_len, int64_t off,
                                       uint16_t stacktrace_depth, uint32_t details_size,
                                       uint32_t extra_det_off, int pvoid_size) {
    EventBlocks b;
    if (details_size == 0 || off < 0) return b;
    int64_t start = pml_layout::event::detail_start(off, stacktrace_depth, pvoid_size);
    if (start < 0 || start + static_cast<int64_t>(details_size) > buf_len) return b;
    b.detail = buf + start;
    b.detail_size = details_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(details_size);
    if (extra_det_off == 0) return b;
    int64_t abs_extra = off + static_cast<int64_t>(extra_det_off);
    namespace extra = pml_layout::extra;
    if (abs_extra < 0 || abs_extra + extra::LENGTH.end() > buf_len) return b;
    uint16_t extra_size = rd_u16(buf + abs_extra + extra::LENGTH.offset);
    if (extra_size == 0 || abs_extra + extra::DATA.offset + extra_size > buf_len) return b;
    b.extra = buf + abs_extra + extra::DATA.offset;
    b.extra_size = extra_size;
    int64_t avail = buf_len - abs_extra - extra::DATA.offset;
    b.extra_avail = avail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avail);
    return b;
}
