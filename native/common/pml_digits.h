// Decimal digits of unsigned numbers, written without printf or temporaries
// (details and paths format many of them per event).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pml_digits {

constexpr size_t kMaxDecimal = 20;  // digits of the largest uint64_t

// Writes the digits of v backwards so that they end at `end`; returns where
// they begin.
inline char* decimal_backwards(uint64_t v, char* end) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

// Appends the digits of v to `out` (anything with append(const char*, size_t)).
template <typename Out>
void append_decimal(Out& out, uint64_t v) {
    char tmp[kMaxDecimal];
    const char* p = decimal_backwards(v, tmp + sizeof tmp);
    out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

}  // namespace pml_digits
