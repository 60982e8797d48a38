/*
 * Case-insensitive literal matching against a needle the caller has already folded. holds takes an
 * ASCII text through checks that lower its letters on the fly. Any other text is first folded into
 * the caller's scratch: each UTF-8 sequence is decoded, mapped through the sorted kFoldRows table
 * and re-encoded. The text is then compared byte for byte by holds_folded. Ill-formed bytes pass
 * through unchanged.
 */
#include "query/pml_casefold.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "query/pml_casefold_table.h"

namespace pml_fold {

namespace {

// The code point of the UTF-8 sequence at p[0..n) and its length; length 0
// when the bytes there are no well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF are not).
struct Decoded {
    uint32_t cp;
    size_t length;
};

// The lead byte sets the length, its payload bits and the range the second byte must fall in. E0
// needs A0 or more (no overlongs), ED at most 9F (no surrogates), F0 at least 90, and F4 at most
// 8F (caps at U+10FFFF); C0, C1, continuation bytes and F5 or more are refused. For example, E2 82
// AC gives 2, then 0x82, then 0x20AC.
Decoded decode(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1Fu;
    else if (c == 0xE0) len = 3, lo = 0xA0, cp = c & 0x0Fu;
    else if (c >= 0xE1 && c <= 0xEC) len = 3, cp = c & 0x0Fu;
    else if (c == 0xED) len = 3, hi = 0x9F, cp = c & 0x0Fu;
    else if (c >= 0xEE && c <= 0xEF) len = 3, cp = c & 0x0Fu;
    else if (c == 0xF0) len = 4, lo = 0x90, cp = c & 0x07u;
    else if (c >= 0xF1 && c <= 0xF3) len = 4, cp = c & 0x07u;
    else if (c == 0xF4) len = 4, hi = 0x8F, cp = c & 0x07u;
    else return {0, 0};
    // The `len > n` test runs first, so p[1] is read only when the whole sequence fits.
    if (len > n || p[1] < lo || p[1] > hi) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) return {0, 0};
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    return {cp, len};
}

// The inverse of decode, for code points up to U+10FFFF.
void append_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Only the text is lowered, since the needle is already folded. It reads needle.size() bytes of
// `text`, so callers check lengths, and a longer text makes this a prefix test.
bool ascii_equal(std::string_view text, std::string_view needle) {
    for (size_t i = 0; i < needle.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(needle[i])) return false;
    }
    return true;
}

// Whether `needle` occurs in `text`, the text's ASCII letters lowered. The
// places where the needle's first byte occurs (in either case) are found with
// memchr, each case's search going on from its last find, so a text is
// scanned once per case whatever it holds.
bool ascii_contains(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    constexpr size_t kNone = static_cast<size_t>(-1);
    const size_t last = text.size() - needle.size();  // the last possible start
    auto next = [&](unsigned char c, size_t from) -> size_t {
        if (from > last) return kNone;
        const void* hit = std::memchr(text.data() + from, c, last - from + 1);
        return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : kNone;
    };
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    // The uppercase twin of the needle's first byte, when that byte is a lowercase letter;
    // otherwise the same byte, and no second search runs.
    const unsigned char other = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 'a' + 'A') : first;
    size_t lower_at = next(first, 0);
    size_t upper_at = other != first ? next(other, 0) : kNone;
    while (true) {
        // kNone is the largest size_t, so min picks the nearer real find, and candidates are tried
        // in text order. For example, with text "xAbc" and needle "ab", the only find is 'A' at 1,
        // and "b" equals "b".
        const size_t at = std::min(lower_at, upper_at);
        if (at == kNone) return false;
        if (ascii_equal(text.substr(at + 1, needle.size() - 1), needle.substr(1))) return true;
        if (at == lower_at) lower_at = next(first, at + 1);
        else upper_at = next(other, at + 1);
    }
}

}  // namespace

// Tests eight bytes at once against their high bits, then checks the tail byte by byte.
bool is_ascii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL) return false;
        p += 8;
        n -= 8;
    }
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    }
    return true;
}

// A binary search of kFoldRows by `from`, which needs the table sorted by `from`; a code point
// without a row folds to itself.
uint32_t fold_code_point(uint32_t cp) {
    if (cp < 0x80) return ascii_lower(static_cast<unsigned char>(cp));
    const auto* end = std::end(detail::kFoldRows);
    const auto* it = std::lower_bound(std::begin(detail::kFoldRows), end, cp,
                                      [](const detail::FoldRow& row, uint32_t v) { return row.from < v; });
    return it != end && it->from == cp ? it->to : cp;
}

// The folded length can differ from the input's: KELVIN SIGN (3 bytes) becomes 'k' (1 byte), so
// the reserve is only a hint.
void fold_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(ascii_lower(c)));
            ++i;
            continue;
        }
        const Decoded d = decode(p + i, n - i);
        // An ill-formed byte is copied alone, and decoding resumes at the next byte.
        if (d.length == 0) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        append_utf8(fold_code_point(d.cp), out);
        i += d.length;
    }
}

// substr clamps, so BeginsWith fails on a text shorter than the needle. An empty needle holds for
// every relation except Is on a non-empty text.
bool holds_folded(Relation relation, std::string_view text, std::string_view needle) {
    switch (relation) {
        case Relation::Is: return text == needle;
        case Relation::BeginsWith: return text.substr(0, needle.size()) == needle;
        case Relation::EndsWith:
            return text.size() >= needle.size() && text.substr(text.size() - needle.size()) == needle;
        case Relation::Contains: return text.find(needle) != std::string_view::npos;
    }
    return false;
}

// `scratch` is overwritten on each non-ASCII call.
bool holds(Relation relation, std::string_view text, std::string_view needle, std::string& scratch) {
    if (!is_ascii(text)) {
        fold_into(text, scratch);
        return holds_folded(relation, scratch, needle);
    }
    switch (relation) {
        case Relation::Is: return text.size() == needle.size() && ascii_equal(text, needle);
        case Relation::BeginsWith: return text.size() >= needle.size() && ascii_equal(text, needle);
        case Relation::EndsWith:
            return text.size() >= needle.size() && ascii_equal(text.substr(text.size() - needle.size()), needle);
        case Relation::Contains: return ascii_contains(text, needle);
    }
    return false;
}

}  // namespace pml_fold
