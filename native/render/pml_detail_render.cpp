#include "render/pml_detail_render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "common/pml_digits.h"
#include "format/pml_records.h"
#include "query/pml_casefold.h"

namespace {

constexpr DisplayLocale kLocales[] = {
    // name     dec  group           D/M    sep  pad    12h
    {"en-US", '.', ",", false, '/', false, true},
    {"en-GB", '.', ",", true, '/', true, false},
    {"de-DE", ',', ".", true, '.', true, false},
    {"fr-FR", ',', "\xC2\xA0", true, '/', true, false},  // a no-break space
    {"it-IT", ',', ".", true, '/', true, false},
};

// ---------------------------------------------------------------------------
// Numbers and times

template <typename Out>
void append_uint(Out& out, uint64_t v) {
    pml_digits::append_decimal(out, v);
}

template <typename Out>
void append_int(Out& out, int64_t v) {
    if (v < 0) {
        out.push_back('-');
        append_uint(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
    } else {
        append_uint(out, static_cast<uint64_t>(v));
    }
}

// Digits in groups of three, separated by `group`.
template <typename Out>
void append_grouped(Out& out, uint64_t v, std::string_view group) {
    char tmp[pml_digits::kMaxDecimal];
    const char* p = pml_digits::decimal_backwards(v, tmp + sizeof tmp);
    const size_t n = static_cast<size_t>(tmp + sizeof tmp - p);
    for (size_t k = 0; k < n; ++k) {
        if (k != 0 && (n - k) % 3 == 0) out.append(group);
        out.push_back(p[k]);
    }
}

template <typename Out>
void append_hex(Out& out, uint64_t v, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    char* p = tmp + sizeof tmp;
    do {
        *--p = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    out.append("0x");
    out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

template <typename Out>
void append_2(Out& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

template <typename Out>
void append_7(Out& out, uint64_t v) {
    char tmp[7];
    for (int k = 6; k >= 0; --k) {
        tmp[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(tmp, 7);
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A FILETIME broken down in a zone east of UTC by `tz` seconds.
struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    uint64_t ticks;  // 100 ns within the second
};

Civil civil(uint64_t ft, int32_t tz) {
    const int64_t rel = static_cast<int64_t>(ft - filetime::UNIX_EPOCH);
    const int64_t per_second = static_cast<int64_t>(filetime::TICKS_PER_SECOND);
    const int64_t secs = floor_div(rel, per_second) + tz;
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = secs - days * 86400;
    // Civil date from days since 1970-01-01 (eras of 400 years, years from March).
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    Civil c;
    c.year = y;
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(sod / 3600);
    c.minute = static_cast<int>(sod / 60 % 60);
    c.second = static_cast<int>(sod % 60);
    c.ticks = ft % filetime::TICKS_PER_SECOND;
    return c;
}

// "h:mm:ss" + `fraction` + " AM" or "HH:mm:ss" + `fraction`.
template <typename Out>
void append_clock(Out& out, const Civil& c, const DisplayLocale& loc, std::string_view fraction) {
    if (loc.clock_12h) {
        int hour = c.hour % 12;
        if (hour == 0) hour = 12;
        append_uint(out, static_cast<uint64_t>(hour));
    } else {
        append_2(out, c.hour);
    }
    out.push_back(':');
    append_2(out, c.minute);
    out.push_back(':');
    append_2(out, c.second);
    out.append(fraction);
    if (loc.clock_12h) out.append(c.hour < 12 ? " AM" : " PM");
}

template <typename Out>
void append_date_part(Out& out, int v, bool pad) {
    if (pad) append_2(out, v);
    else append_uint(out, static_cast<uint64_t>(v));
}

// A time inside a detail: "10/25/2016 9:32:12 AM", "25/10/2016 09:32:12";
// 0 is "n/a" unless `allow_epoch`.
template <typename Out>
void append_local_time(Out& out, uint64_t ft, bool allow_epoch, int32_t tz, const DisplayLocale& loc) {
    if (ft == 0 && !allow_epoch) {
        out.append("n/a");
        return;
    }
    const Civil c = civil(ft, tz);
    append_date_part(out, loc.day_first ? c.day : c.month, loc.pad_date);
    out.push_back(loc.date_sep);
    append_date_part(out, loc.day_first ? c.month : c.day, loc.pad_date);
    out.push_back(loc.date_sep);
    append_int(out, c.year);
    out.push_back(' ');
    append_clock(out, c, loc, {});
}

// "YYYY-MM-DDThh:mm:ss.fffffff" local (typed JSON).
void append_iso_time(std::string& out, uint64_t ft, int32_t tz) {
    const Civil c = civil(ft, tz);
    char tmp[64];
    int n = std::snprintf(tmp, sizeof tmp, "%04lld-%02d-%02dT%02d:%02d:%02d.%07llu", static_cast<long long>(c.year),
                          c.month, c.day, c.hour, c.minute, c.second, static_cast<unsigned long long>(c.ticks));
    if (n > 0) out.append(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
}

template <typename Out>
void append_seconds(Out& out, uint64_t ticks, char decimal) {
    append_uint(out, ticks / filetime::TICKS_PER_SECOND);
    out.push_back(decimal);
    append_7(out, ticks % filetime::TICKS_PER_SECOND);
}

// ---------------------------------------------------------------------------
// Escapes

// Escapes for a JSON string: quote, backslash, \n \r \t (and \b \f when
// `short_bf`), other controls as \u00XX.
void append_escaped(std::string& out, std::string_view s, bool short_bf) {
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (short_bf && c == '\b') {
                    out.append("\\b");
                } else if (short_bf && c == '\f') {
                    out.append("\\f");
                } else if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back("0123456789abcdef"[c >> 4]);
                    out.push_back("0123456789abcdef"[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
}

// The dict's escapes: \b and \f as \u00XX, as its JSON text always had them.
void append_dict_escaped(std::string& out, std::string_view s) { append_escaped(out, s, false); }

// ---------------------------------------------------------------------------
// Member values

// The value as the display shows it (empty: the member is left out).
template <typename Out>
void append_display_value(Out& out, const DetailMembers& ms, const DetailMember& m, const DisplayLocale& loc,
                          int32_t tz) {
    switch (m.type) {
        case MemberType::Unsigned:
            if (m.has(kGrouped)) append_grouped(out, m.u, loc.group);
            else append_uint(out, m.u);
            return;
        case MemberType::Signed:
            if (m.has(kGrouped)) {
                if (m.i() < 0) out.push_back('-');
                append_grouped(out, m.i() < 0 ? 0 - m.u : m.u, loc.group);
            } else {
                append_int(out, m.i());
            }
            return;
        case MemberType::Hex: append_hex(out, m.u); return;
        case MemberType::Flags:
            out.append(ms.text(m));
            if (m.u != 0) {
                if (m.text_len != 0) out.append(", ");
                append_hex(out, m.u);
            }
            return;
        case MemberType::Enum:
            if (m.text_len != 0) out.append(ms.text(m));
            else append_uint(out, m.u);
            return;
        case MemberType::Text: out.append(ms.text(m)); return;
        case MemberType::Bytes: {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            const std::string_view bytes = ms.text(m);
            for (size_t k = 0; k < bytes.size(); ++k) {
                if (k) out.push_back(' ');
                const auto b = static_cast<unsigned char>(bytes[k]);
                out.push_back(kDigits[b >> 4]);
                out.push_back(kDigits[b & 0xF]);
            }
            return;
        }
        case MemberType::Time: append_local_time(out, m.u, m.has(kAllowEpoch), tz, loc); return;
        case MemberType::Duration:
            append_seconds(out, m.u, loc.decimal);
            if (m.has(kSeconds)) out.append(" seconds");
            return;
        case MemberType::List:
            ms.for_each_item(m, [&](std::string_view item) {
                out.append("\r;\t");
                out.append(item);
            });
            return;
        case MemberType::Bool: out.append(m.u ? "True" : "False"); return;
        case MemberType::Missing: out.append("n/a"); return;
    }
}

// The dict's text of a member whose dict form is Default.
void append_dict_default(std::string& out, const DetailMembers& ms, const DetailMember& m, int32_t tz) {
    switch (m.type) {
        case MemberType::Unsigned: append_uint(out, m.u); return;
        case MemberType::Signed: append_int(out, m.i()); return;
        case MemberType::Bytes: {
            static constexpr char kDigits[] = "0123456789abcdef";
            for (char ch : ms.text(m)) {
                const auto b = static_cast<unsigned char>(ch);
                out.push_back(kDigits[b >> 4]);
                out.push_back(kDigits[b & 0xF]);
            }
            return;
        }
        case MemberType::Flags: out.append(ms.text(m)); return;
        case MemberType::Time: append_local_time(out, m.u, m.has(kAllowEpoch), tz, default_locale()); return;
        case MemberType::List:
            ms.for_each_item(m, [&](std::string_view item) {
                out.append("\n\n\t");
                out.append(item);
            });
            return;
        default: append_display_value(out, ms, m, default_locale(), tz); return;
    }
}

bool dict_is_number(const DetailMember& m) { return m.dict == DictForm::Number || m.dict == DictForm::Number32; }

// One member's value as the display shows it, made in `value` (empty: the
// member is left out).
std::string_view shown_value(const DetailMembers& members, const DetailMember& m, const DisplayLocale& locale,
                             int32_t tz_offset_seconds, std::string& value) {
    value.clear();
    append_display_value(value, members, m, locale, tz_offset_seconds);
    return value;
}

// Whether a (folded) needle's letters are all ones that a number, a time, a
// duration or bytes may show: hexadecimal digits and "0x", "n/a", "AM" and
// "PM", " seconds".
bool numbers_may_show(std::string_view needle) {
    constexpr auto bit = [](char c) { return uint32_t{1} << (c - 'a'); };
    constexpr uint32_t kShown = bit('a') | bit('b') | bit('c') | bit('d') | bit('e') | bit('f') | bit('m') |
                                bit('n') | bit('o') | bit('p') | bit('s') | bit('x');
    for (const char c : needle) {
        if (c >= 'a' && c <= 'z' && (kShown & bit(c)) == 0) return false;
    }
    return true;
}

// Whether a needle without ": " may take in a separator of members (", ") or
// of a key and its value (": "): a ',' or ':' last or before a blank.
bool may_take_separator(std::string_view needle) {
    for (size_t k = needle.find_first_of(",:"); k != std::string_view::npos; k = needle.find_first_of(",:", k + 1)) {
        if (k + 1 == needle.size() || needle[k + 1] == ' ') return true;
    }
    return false;
}

// Whether `needle` (folded, not empty) occurs in `piece`, a key or a value of
// a few bytes: Yes or No, Maybe at the first byte past ASCII it meets (the
// letters of such a piece may fold into the needle's, or out of it: a needle
// may end inside a character). One pass, no call.
TextAnswer piece_holds(std::string_view piece, std::string_view needle) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const size_t n = piece.size();
    const size_t m = needle.size();
    const auto first = static_cast<unsigned char>(needle[0]);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x80) return TextAnswer::Maybe;
        if (pml_fold::ascii_lower(p[i]) != first || n - i < m) continue;
        size_t k = 1;
        for (; k < m; ++k) {
            const unsigned char c = p[i + k];
            if (c >= 0x80) return TextAnswer::Maybe;
            if (pml_fold::ascii_lower(c) != static_cast<unsigned char>(needle[k])) break;
        }
        if (k == m) return TextAnswer::Yes;
    }
    return TextAnswer::No;
}

// The answer for a needle that takes in no separator (see may_take_separator)
// and does not begin with a blank. An occurrence then takes in no ", "
// between members or ": " after a key, and does not begin at their blank, so
// it lies inside one shown key or one shown value, each tested alone: Yes at
// the first that holds the needle. A value is rendered only when its type may
// show the needle's letters; a key or value past ASCII leaves the answer open.
TextAnswer one_piece_answer(const DetailMembers& members, const DisplayNeedle& needle, const DisplayLocale& locale,
                            int32_t tz_offset_seconds, std::string& value) {
    const std::string_view text = needle.text;
    bool open = false;
    // Whether the piece holds the needle; a piece past ASCII counts as not, and leaves the answer open.
    auto holds = [&](std::string_view piece) {
        switch (piece_holds(piece, text)) {
            case TextAnswer::Yes: return true;
            case TextAnswer::Maybe: open = true; return false;
            case TextAnswer::No: return false;
        }
        return false;
    };
    auto rendered_holds = [&](const DetailMember& m) {
        return holds(shown_value(members, m, locale, tz_offset_seconds, value));
    };
    for (const DetailMember& m : members) {
        const std::string_view key = members.key(m);
        switch (m.type) {
            case MemberType::Text:
                if (m.text_len == 0) continue;  // an empty value is not shown, nor its key
                if (holds(key) || holds(members.text(m))) return TextAnswer::Yes;
                continue;
            case MemberType::Enum:
                if (m.text_len == 0) break;  // shown as its number
                if (holds(key) || holds(members.text(m))) return TextAnswer::Yes;
                continue;
            case MemberType::Flags:
                if (m.text_len == 0 && m.u == 0) continue;
                if (holds(key) || holds(members.text(m))) return TextAnswer::Yes;
                // The bits without a name follow the names, in hexadecimal.
                if (m.u != 0 && needle.numbers && rendered_holds(m)) return TextAnswer::Yes;
                continue;
            case MemberType::Bytes:
                if (m.text_len == 0) continue;
                break;
            case MemberType::List:
            case MemberType::Bool:
            case MemberType::Missing: {
                const std::string_view shown = shown_value(members, m, locale, tz_offset_seconds, value);
                if (shown.empty()) continue;
                if (holds(key) || holds(shown)) return TextAnswer::Yes;
                continue;
            }
            case MemberType::Unsigned:
            case MemberType::Signed:
            case MemberType::Hex:
            case MemberType::Time:
            case MemberType::Duration: break;
        }
        // A number, a time, a duration or bytes: always shown.
        if (holds(key) || (needle.numbers && rendered_holds(m))) return TextAnswer::Yes;
    }
    return open ? TextAnswer::Maybe : TextAnswer::No;
}

}  // namespace

// ---------------------------------------------------------------------------

const DisplayLocale& default_locale() { return kLocales[0]; }

const DisplayLocale* find_locale(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            char x = a[k] == '_' ? '-' : a[k];
            char y = b[k];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    };
    for (const DisplayLocale& loc : kLocales)
        if (same(name, loc.name)) return &loc;
    return nullptr;
}

std::vector<std::string_view> locale_names() {
    std::vector<std::string_view> out;
    for (const DisplayLocale& loc : kLocales) out.push_back(loc.name);
    return out;
}

void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        std::string& text) {
    StringStore store(text);
    render_detail_text(members, locale, tz_offset_seconds, store, text.size());
}

void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        TextStore& text, size_t used) {
    // Room for the usual text at once: the keys and values with their separators.
    size_t expected = 0;
    for (const DetailMember& m : members) expected += m.key_len + m.text_len + 32;
    TextOut out(text, used, expected);
    render_detail_text(members, locale, tz_offset_seconds, out);
}

void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        TextOut& out) {
    bool first = true;
    for (const DetailMember& m : members) {
        const size_t mark = out.size();
        if (!first) out.append(", ");
        out.append(members.key(m));
        out.append(": ");
        const size_t value_at = out.size();
        append_display_value(out, members, m, locale, tz_offset_seconds);
        if (out.size() == value_at) {
            out.resize(mark);  // an empty member is left out
            continue;
        }
        first = false;
    }
}

DisplayNeedle::DisplayNeedle(std::string folded) : text(std::move(folded)) {
    const std::string_view t = text;
    sep = t.find(": ");
    if (sep != std::string_view::npos) {
        if (t.substr(0, sep).find(',') == std::string_view::npos) kind = Kind::Keyed;
    } else if (!t.empty() && t[0] != ' ' && !may_take_separator(t)) {
        kind = Kind::OnePiece;
        numbers = numbers_may_show(t);
    }
}

TextAnswer display_text_holds(const DetailMembers& members, const DisplayNeedle& needle, const DisplayLocale& locale,
                              int32_t tz_offset_seconds, std::string& value) {
    if (needle.kind == DisplayNeedle::Kind::OnePiece)
        return one_piece_answer(members, needle, locale, tz_offset_seconds, value);
    if (needle.kind != DisplayNeedle::Kind::Keyed) return TextAnswer::Maybe;
    const std::string_view head = std::string_view(needle.text).substr(0, needle.sep);
    const std::string_view rest = std::string_view(needle.text).substr(needle.sep + 2);
    // `head` ends where a key does: it is a suffix of the key, or of the
    // key with the blank of the ", " before it.
    auto ends_key = [&](std::string_view key) {
        if (head.size() > key.size() + 1) return false;
        size_t k = key.size(), h = head.size();
        while (h > 0 && k > 0) {
            if (pml_fold::ascii_lower(static_cast<unsigned char>(key[--k])) != static_cast<unsigned char>(head[--h]))
                return false;
        }
        return h == 0 || (h == 1 && head[0] == ' ');
    };
    // A key past ASCII (which may fold into the needle's letters) or holding ": ".
    auto odd_key = [](std::string_view key) {
        // Words of eight bytes, the last one overlapping the one before,
        // up to one that may hold a byte past ASCII or a ':' (the test may
        // also stop at an ordinary word; its bytes decide).
        auto plain = [&](size_t at) {
            uint64_t word;
            std::memcpy(&word, key.data() + at, sizeof word);
            const uint64_t colons = word ^ 0x3A3A3A3A3A3A3A3Aull;
            return ((word | ((colons - 0x0101010101010101ull) & ~colons)) & 0x8080808080808080ull) == 0;
        };
        size_t k = 0;
        if (key.size() >= 8) {
            while (k + 8 <= key.size() && plain(k)) k += 8;
            if (k + 8 > key.size()) {
                if (k == key.size() || plain(key.size() - 8)) return false;
                k = key.size() - 8;
            }
        }
        for (; k < key.size(); ++k) {
            const auto c = static_cast<unsigned char>(key[k]);
            if (c >= 0x80 || (c == ':' && k + 1 < key.size() && key[k + 1] == ' ')) return true;
        }
        return false;
    };
    // Whether the member's shown value may begin the needle's rest (an empty
    // value is not shown, nor its key).
    auto value_may_begin = [&](const DetailMember& m) {
        const std::string_view shown = shown_value(members, m, locale, tz_offset_seconds, value);
        if (shown.empty()) return false;
        if (rest.size() > shown.size()) return true;  // the rest runs on past the value
        for (size_t k = 0; k < rest.size(); ++k) {
            const auto c = static_cast<unsigned char>(shown[k]);
            if (c >= 0x80) return true;  // may fold into the needle's letters
            if (pml_fold::ascii_lower(c) != static_cast<unsigned char>(rest[k])) return false;
        }
        return true;
    };
    for (const DetailMember& m : members) {
        const std::string_view key = members.key(m);
        if (odd_key(key)) return TextAnswer::Maybe;
        switch (m.type) {  // the types whose shown value holds a text of the log
            case MemberType::Text:
            case MemberType::Flags:
            case MemberType::Enum:
            case MemberType::List:
                if (members.text(m).find(": ") != std::string_view::npos) return TextAnswer::Maybe;
                break;
            default: break;
        }
        if (ends_key(key) && value_may_begin(m)) return TextAnswer::Maybe;
    }
    return TextAnswer::No;
}

void render_detail_typed_json(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out) {
    thread_local std::vector<std::pair<size_t, size_t>> order;
    thread_local std::string value;
    detail_render::unique_members(members, false, order);
    out.push_back('{');
    bool first = true;
    for (const auto& [key_at, value_at] : order) {
        if (!first) out.append(", ");
        first = false;
        append_json_string(members.key(members[key_at]), out);
        out.append(": ");
        const DetailMember& m = members[value_at];
        switch (m.type) {
            case MemberType::Unsigned: append_uint(out, m.u); break;
            case MemberType::Signed: append_int(out, m.i()); break;
            case MemberType::Duration: append_seconds(out, m.u, '.'); break;
            case MemberType::Bool: out.append(m.u ? "true" : "false"); break;
            case MemberType::Missing: out.append("null"); break;
            case MemberType::Time:
                if (m.u == 0 && !m.has(kAllowEpoch)) {
                    out.append("null");
                } else {
                    out.push_back('"');
                    append_iso_time(out, m.u, tz_offset_seconds);
                    out.push_back('"');
                }
                break;
            case MemberType::List: {
                out.push_back('[');
                bool first_item = true;
                members.for_each_item(m, [&](std::string_view item) {
                    if (!first_item) out.append(", ");
                    first_item = false;
                    append_json_string(item, out);
                });
                out.push_back(']');
                break;
            }
            default:
                value.clear();
                append_display_value(value, members, m, default_locale(), tz_offset_seconds);
                append_json_string(value, out);
                break;
        }
    }
    out.push_back('}');
}

void render_detail_dict_json(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out) {
    thread_local std::string scratch;
    out.push_back('{');
    bool first = true;
    for (const DetailMember& m : members) {
        if (m.dict == DictForm::Absent) continue;
        if (!first) out.append(", ");
        first = false;
        out.push_back('"');
        append_dict_escaped(out, members.key(m));
        out.append("\": ");
        bool is_number = false;
        scratch.clear();
        std::string_view value = detail_render::dict_value(members, m, tz_offset_seconds, scratch, is_number);
        if (is_number) {
            out.append(value);
        } else {
            out.push_back('"');
            append_dict_escaped(out, value);
            out.push_back('"');
        }
    }
    out.push_back('}');
}

void render_detail_dict_object(const DetailMembers& members, int32_t tz_offset_seconds, std::string_view item_sep,
                               std::string_view key_sep, std::string& out) {
    thread_local std::vector<std::pair<size_t, size_t>> order;
    thread_local std::string scratch;
    detail_render::unique_members(members, true, order);
    out.push_back('{');
    bool first = true;
    for (const auto& [key_at, value_at] : order) {
        if (!first) out.append(item_sep);
        first = false;
        append_json_string(members.key(members[key_at]), out);
        out.append(key_sep);
        bool is_number = false;
        scratch.clear();
        std::string_view value =
            detail_render::dict_value(members, members[value_at], tz_offset_seconds, scratch, is_number);
        if (is_number) out.append(value);
        else append_json_string(value, out);
    }
    out.push_back('}');
}

void render_detail_dict_pairs(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out) {
    bool first = true;
    for_each_dict_entry(members, tz_offset_seconds, [&](std::string_view key, std::string_view value, bool) {
        if (!first) out.append(", ");
        first = false;
        out.append(key);
        out.append(": ");
        out.append(value);
    });
}

void render_time_of_day(uint64_t filetime, int32_t tz_offset_seconds, const DisplayLocale& locale, std::string& out) {
    if (filetime <= filetime::UNIX_EPOCH) {  // as the timestamp text shows such a time: its number
        append_uint(out, filetime);
        return;
    }
    const Civil c = civil(filetime, tz_offset_seconds);
    char fraction[8];
    fraction[0] = locale.decimal;
    uint64_t t = c.ticks;
    for (int k = 7; k >= 1; --k) {
        fraction[k] = static_cast<char>('0' + t % 10);
        t /= 10;
    }
    append_clock(out, c, locale, std::string_view(fraction, 8));
}

void append_json_string(std::string_view s, std::string& out) {
    out.push_back('"');
    append_escaped(out, s, true);
    out.push_back('"');
}

namespace detail_render {

void unique_members(const DetailMembers& members, bool dict, std::vector<std::pair<size_t, size_t>>& order) {
    order.clear();
    const size_t n = members.size();
    if (n <= 32) {
        for (size_t i = 0; i < n; ++i) {
            if (dict && members[i].dict == DictForm::Absent) continue;
            const std::string_view key = members.key(members[i]);
            bool seen = false;
            for (auto& [key_at, value_at] : order) {
                if (members.key(members[key_at]) == key) {
                    value_at = i;
                    seen = true;
                    break;
                }
            }
            if (!seen) order.emplace_back(i, i);
        }
        return;
    }
    // Many members (a crafted network detail): find repeats by hash.
    thread_local std::unordered_map<std::string_view, size_t> position;
    position.clear();
    for (size_t i = 0; i < n; ++i) {
        if (dict && members[i].dict == DictForm::Absent) continue;
        auto [it, fresh] = position.emplace(members.key(members[i]), order.size());
        if (fresh) order.emplace_back(i, i);
        else order[it->second].second = i;
    }
}

void display_value(const DetailMembers& members, const DetailMember& m, const DisplayLocale& locale,
                   int32_t tz_offset_seconds, std::string& out) {
    append_display_value(out, members, m, locale, tz_offset_seconds);
}

std::string_view dict_value(const DetailMembers& members, const DetailMember& m, int32_t tz_offset_seconds,
                            std::string& scratch, bool& is_number) {
    is_number = dict_is_number(m);
    switch (m.dict) {
        case DictForm::Number: append_uint(scratch, m.u); return scratch;
        case DictForm::Number32: append_uint(scratch, m.u & 0xFFFFFFFFu); return scratch;
        case DictForm::Own: return members.dict_text(m);
        case DictForm::Default:
        case DictForm::Absent: break;
    }
    if (m.type == MemberType::Text || m.type == MemberType::Flags) return members.text(m);
    append_dict_default(scratch, members, m, tz_offset_seconds);
    return scratch;
}

}  // namespace detail_render
