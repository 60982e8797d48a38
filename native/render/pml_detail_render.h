// Every text form of an event's typed detail (event/pml_detail_members.h),
// each made here and nowhere else:
//  - the display text, as the capture tool's Detail column shows it, in a
//    locale (date order, clock, decimal and grouping separators);
//  - typed JSON: one JSON type per key (numbers as numbers, lists as lists);
//  - the dict: the JSON object text that read_events_batch turns into its
//    "detail" dict, and the forms of it the columns take (compact, Python's
//    spacing, "Key: value" pairs, map entries).
// Also the locale's time of day of an event. Pure; safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/pml_text_out.h"
#include "event/pml_detail_members.h"

// How a locale writes numbers, dates and times.
struct DisplayLocale {
    std::string_view name;   // "en-US"
    char decimal;            // decimal separator
    std::string_view group;  // thousands separator (UTF-8)
    bool day_first;          // D/M/Y rather than M/D/Y
    char date_sep;           // between day, month and year
    bool pad_date;           // day and month with two digits
    bool clock_12h;          // "9:32:12 AM" rather than "09:32:12"
};

// en-US, the default.
const DisplayLocale& default_locale();
// The locale of a name ("it-IT", any case, '_' for '-'); null when unknown.
const DisplayLocale* find_locale(std::string_view name);
// The names of every locale, default first.
std::vector<std::string_view> locale_names();

// The display text: "Key: value" for each member with a non-empty value,
// joined by ", ". Times are shifted by `tz_offset_seconds`. Appends to `out`.
void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        std::string& out);
// The same, appended to the `used` bytes of `out`.
void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        TextStore& out, size_t used);
// The same through a writer that stays open over many texts.
void render_detail_text(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                        TextOut& out);

// What the members of an event say of its display text holding a needle.
enum class TextAnswer : uint8_t {
    No,     // it cannot hold it
    Maybe,  // the text must be rendered to tell
    Yes,    // it holds it
};

// A needle of a display-text filter (folded, as the caseless filters fold
// it), read once: how the members decide whether a text may hold it.
//  - Keyed, "... Key: rest": a ": " in the text is a key's separator unless a
//    key or a text value holds one, so the text needs a member whose key ends
//    with the part before the first ": " (which must hold no ','), and whose
//    value begins with `rest` (only that value is rendered).
//  - OnePiece, no blank first and no ',' or ':' last or before a blank (so
//    that it takes in no separator): an occurrence lies inside one key or one
//    value, each tested alone (numbers rendered only when they may spell it);
//    Yes when one of them holds it.
//  - Open: the members cannot tell.
struct DisplayNeedle {
    enum class Kind : uint8_t { Open, Keyed, OnePiece };
    DisplayNeedle() = default;
    explicit DisplayNeedle(std::string folded);
    bool empty() const { return text.empty(); }

    std::string text;
    Kind kind = Kind::Open;
    size_t sep = 0;        // Keyed: where the first ": " is
    bool numbers = false;  // OnePiece: whether numbers, times or bytes may show its letters
};

// The answer for the display text of `members` (in `locale`, times shifted
// by `tz_offset_seconds`), without rendering it: Maybe when the members cannot
// tell (a key or value past ASCII, `rest` running past the value...).
// `scratch` holds a value rendered for this.
TextAnswer display_text_holds(const DetailMembers& members, const DisplayNeedle& needle, const DisplayLocale& locale,
                              int32_t tz_offset_seconds, std::string& scratch);

// Typed JSON: an object of every member (a repeated key once, at its first
// place, with its last value), strings escaped as Python's json module
// writes them with non-ASCII kept. Appends to `out`.
void render_detail_typed_json(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out);

// The dict's JSON object text, as the module has always written it. Appends.
void render_detail_dict_json(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out);
// The dict re-written as Python's json module writes it (a repeated key once,
// at its first place, with its last value), with the given separators.
void render_detail_dict_object(const DetailMembers& members, int32_t tz_offset_seconds, std::string_view item_sep,
                               std::string_view key_sep, std::string& out);
// The dict as "Key: value" joined by ", ", a repeated key as above.
void render_detail_dict_pairs(const DetailMembers& members, int32_t tz_offset_seconds, std::string& out);

// The (key, value text) pairs the display text shows, in order: f(key, value).
template <typename F>
void for_each_shown_member(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                           F&& f);

// The dict's (key, value text) pairs, a repeated key as above: f(key, value, is_number), `is_number`
// telling a value the dict holds as a number.
template <typename F>
void for_each_dict_entry(const DetailMembers& members, int32_t tz_offset_seconds, F&& f);

// The time of day of `filetime` shifted by `tz_offset_seconds`, as the
// locale shows it with seven decimals: "6:11:37.4666062 PM", "18:11:37,4666062";
// a time up to 1970 as its number, as the timestamp text shows it.
void render_time_of_day(uint64_t filetime, int32_t tz_offset_seconds, const DisplayLocale& locale, std::string& out);

// Appends `text` as a JSON string escaped as Python's json module writes it.
void append_json_string(std::string_view text, std::string& out);

namespace detail_render {
// The positions of the members (those of the dict when `dict`) with repeated
// keys folded: each key at its first place, with the position of its last value.
void unique_members(const DetailMembers& members, bool dict, std::vector<std::pair<size_t, size_t>>& order);
// The display value of a member (empty: the display leaves it out). Appends.
void display_value(const DetailMembers& members, const DetailMember& m, const DisplayLocale& locale,
                   int32_t tz_offset_seconds, std::string& out);
// The dict's value text of a member; `is_number` tells a JSON number.
std::string_view dict_value(const DetailMembers& members, const DetailMember& m, int32_t tz_offset_seconds,
                            std::string& scratch, bool& is_number);
}  // namespace detail_render

template <typename F>
void for_each_dict_entry(const DetailMembers& members, int32_t tz_offset_seconds, F&& f) {
    thread_local std::vector<std::pair<size_t, size_t>> order;
    thread_local std::string scratch;
    detail_render::unique_members(members, true, order);
    for (const auto& [key_at, value_at] : order) {
        bool is_number = false;
        scratch.clear();
        std::string_view value =
            detail_render::dict_value(members, members[value_at], tz_offset_seconds, scratch, is_number);
        f(members.key(members[key_at]), value, is_number);
    }
}

template <typename F>
void for_each_shown_member(const DetailMembers& members, const DisplayLocale& locale, int32_t tz_offset_seconds,
                           F&& f) {
    thread_local std::string value;
    for (const DetailMember& m : members) {
        value.clear();
        detail_render::display_value(members, m, locale, tz_offset_seconds, value);
        if (!value.empty()) f(members.key(m), std::string_view(value));
    }
}
