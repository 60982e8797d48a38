// Case-insensitive comparison of texts as the pattern engine's caseless mode
// does it: two characters are equal when their Unicode simple case foldings
// are (KELVIN SIGN folds to 'k', final sigma to sigma, 'É' to 'é'; the
// Turkish dotted and dotless I fold only to themselves). ASCII texts take a
// fast path; a text with another byte is folded into a scratch buffer first.
// Bytes that are not UTF-8 (a lone surrogate in its 3-byte form) stay as
// they are and compare byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pml_fold {

// A literal relation between a text and a folded needle.
enum class Relation : uint8_t { Is, BeginsWith, EndsWith, Contains };

constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Whether every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// The simple case folding of a code point (itself when it does not fold).
uint32_t fold_code_point(uint32_t cp);

// `out` becomes `text` folded character by character; bytes that do not form
// UTF-8 are copied unchanged.
void fold_into(std::string_view text, std::string& out);

inline std::string folded(std::string_view text) {
    std::string out;
    fold_into(text, out);
    return out;
}

// Whether `relation` holds between `text` and `needle`, which must be folded
// (see folded()). `scratch` holds the folded text when it is not ASCII.
bool holds(Relation relation, std::string_view text, std::string_view needle, std::string& scratch);

// The same on a text that is folded already.
bool holds_folded(Relation relation, std::string_view text, std::string_view needle);

}  // namespace pml_fold
