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

// False only when the display text of `members` (in `locale`, times shifted by
// `tz_offset_seconds`) cannot contain `needle` (folded, as the caseless
// filters fold it), decided from the members without rendering the text: a
// ": " in the text is a key's separator unless a key or a text value holds
// one, so a needle "… Key: rest" needs a member whose key ends with the
// needle's part before its first ": " (which must hold no ','), and whose
// value begins with `rest` (only that value is rendered). True when that
// cannot be decided (the needle has no ": ", a key or value is not ASCII,
// `rest` runs past the value...). `scratch` holds a value rendered for this.
bool display_text_may_contain(const DetailMembers& members, std::string_view needle, const DisplayLocale& locale,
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
