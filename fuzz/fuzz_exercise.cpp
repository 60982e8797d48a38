/*
 * Runs the checks that the fuzz targets apply to an opened log and to decoder output. `valid_text`
 * and the `JsonCheck` parser decide whether a text would decode in Python and whether it is one
 * JSON object. `exercise_reader` drives a fixed order: list metadata, project events by batch,
 * project columns in every detail style, run the filters, then close the reader and repeat the
 * metadata and filter queries against the closed reader. Every projection shares the one field
 * list built by `all_fields`. Any broken rule ends in `fail`, which aborts.
 */
#include "fuzz_exercise.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "facade/vesko_reader.h"
#include "query/pml_vocabulary.h"
#include "render/pml_display.h"

namespace fuzz {

// Prints at most 512 bytes of the offending text. Printable ASCII goes out as is and every other
// byte as an escape, so 0xC3 prints as \xc3. It then aborts, which libFuzzer reports as a crash.
void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "\n*** robustness check failed: %s\n*** text (%zu bytes): ", what, text.size());
    for (size_t i = 0; i < text.size() && i < 512; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
    std::abort();
}

// Walks the string one sequence at a time. An ASCII byte stands alone. A lead byte sets the
// sequence length and the first payload bits, then each continuation byte adds six bits.
bool valid_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        uint32_t cp;
        // 110xxxxx starts 2 bytes, 1110xxxx starts 3 and 11110xxx starts 4. A stray continuation
        // byte or 0xF8..0xFF in lead position fails.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut short by the end of the string fails here, before any byte past n is
        // read.
        if (i + static_cast<size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Rejects overlong forms and values past Unicode. E0 80 80 decodes to 0, which is below
        // 0x800, and F4 90 80 80 decodes to 0x110000, which is above 0x10FFFF.
        const uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min_cp || cp > 0x10FFFF) return false;  // surrogates pass
        i += static_cast<size_t>(len);
    }
    return true;
}

namespace {

// Minimal strict JSON syntax check (RFC 8259, as json.loads with strict=True).
class JsonCheck {
public:
    explicit JsonCheck(std::string_view s) : s_(s) {}
    // The top level must open with '{', and only whitespace may follow the closing brace. "{} x"
    // fails at the final position test.
    bool object_document() {
        ws();
        if (peek() != '{' || !value(0)) return false;
        ws();
        return i_ == s_.size();
    }

private:
    // Past the end this yields '\0', which matches no token the parser accepts, so truncated input
    // fails instead of reading out of range.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // `substr` is cut short at the end of the text, so a truncated "tru" compares unequal and
    // fails.
    bool lit(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool string() {
        if (peek() != '"') return false;
        ++i_;
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                char e = s_[i_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k) {
                        if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
                        ++i_;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
        }
        // The text ended before a closing quote.
        return false;
    }
    // Follows the JSON number grammar. "-" alone fails, "1." fails for want of a fraction digit,
    // and "1e" fails for want of an exponent digit.
    bool number() {
        size_t start = i_;
        if (peek() == '-') ++i_;
        // A leading 0 takes no further digits. In "01" the number ends after the 0, and the stray
        // 1 then fails wherever the caller expects ',' or a closing bracket.
        if (peek() == '0') ++i_;
        else if (peek() >= '1' && peek() <= '9') while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
        else return false;
        if (peek() == '.') {
            ++i_;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
        }
        return i_ > start;
    }
    bool value(int depth) {
        // Nesting deeper than 64 levels is refused, which bounds the recursion on hostile input.
        if (depth > 64) return false;
        ws();
        switch (peek()) {
            case '{': {
                ++i_;
                ws();
                if (peek() == '}') { ++i_; return true; }
                for (;;) {
                    ws();
                    // Object keys must be strings, so {a:1} fails.
                    if (!string()) return false;
                    ws();
                    if (peek() != ':') return false;
                    ++i_;
                    if (!value(depth + 1)) return false;
                    ws();
                    if (peek() == ',') { ++i_; continue; }
                    if (peek() == '}') { ++i_; return true; }
                    return false;
                }
            }
            case '[': {
                ++i_;
                ws();
                if (peek() == ']') { ++i_; return true; }
                for (;;) {
                    // A trailing comma such as [1,] fails here, because `value` sees ']' and falls
                    // through to `number`, which rejects it.
                    if (!value(depth + 1)) return false;
                    ws();
                    if (peek() == ',') { ++i_; continue; }
                    if (peek() == ']') { ++i_; return true; }
                    return false;
                }
            }
            case '"': return string();
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            // Any character that starts no other value ends up in `number`, which fails on it.
            default: return number();
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

void check_text(const std::string& s, const char* what) {
    if (!valid_text(s)) fail(what, s);
}

// Built once from the names in the field registry. Every projection of every input asks for this
// same list.
const std::vector<std::string>& all_fields() {
    static const std::vector<std::string> fields = [] {
        std::vector<std::string> v;
        for (const auto& [name, meta] : pml_pre::field_registry()) v.push_back(name);
        return v;
    }();
    return fields;
}

// Each detail entry must have UTF-8 key and value. An entry flagged as a number needs a non-empty
// value of decimal digits only, so "" and "-1" both fail.
void check_events(const std::vector<EventOutput>& events) {
    for (const EventOutput& ev : events) {
        for (const auto& [name, value] : ev) {
            if (const auto* detail = std::get_if<DetailEntries>(&value)) {
                for (const DetailEntries::Entry& e : detail->entries) {
                    check_text(std::string(detail->key(e)), "detail key is not valid UTF-8");
                    check_text(std::string(detail->value(e)), "detail value is not valid UTF-8");
                    if (e.number && (e.value_len == 0 || detail->value(e).find_first_not_of("0123456789") !=
                                                             std::string_view::npos))
                        fail("detail number is not digits", std::string(detail->value(e)));
                }
                continue;
            }
            // Alternative 0 of the value holds the std::string that `std::get` reads. Values of
            // the other alternatives are not checked.
            if (value.index() != 0) continue;
            check_text(std::get<std::string>(value), "field text is not valid UTF-8");
        }
    }
}

// Reads the first 4096 events in batches of 64, plus the last event when the count goes past the
// limit.
void project_events(const VeskoReader& r, int32_t tz) {
    const int64_t n = r.event_count();
    // Inputs are small; a count this large comes from a damaged header and
    // its events are mostly unreadable, so a sample is enough.
    const int64_t limit = 4096;
    std::vector<int64_t> indices;
    for (int64_t i = 0; i < n && i < limit; ++i) indices.push_back(i);
    // With n = 10000 the indices are 0..4095 and 9999, so the tail of a large count is still read
    // once.
    if (n > limit) indices.push_back(n - 1);
    const size_t batch = 64;
    for (size_t b = 0; b < indices.size(); b += batch) {
        std::vector<int64_t> part(indices.begin() + static_cast<long>(b),
                                  indices.begin() + static_cast<long>(std::min(indices.size(), b + batch)));
        try {
            check_events(read_batch(r, part, all_fields(), tz));
        } catch (const std::runtime_error&) {
            // An event with an unreadable header fails the whole batch; take
            // the others one at a time.
            for (int64_t i : part) {
                // Single-event failures are swallowed, because the point is only that readable
                // events pass `check_events`.
                try {
                    check_events(read_batch(r, {i}, all_fields(), tz));
                } catch (const std::runtime_error&) {
                }
            }
        }
    }
    // Out-of-range indices are refused, never read.
    for (int64_t i : {int64_t{-1}, n, INT64_MAX, INT64_MIN}) {
        // Each of -1, n, INT64_MAX and INT64_MIN must throw. If `read_batch` returns normally for
        // one of them, the check fails.
        try {
            (void)read_batch(r, {i}, {"detail"}, tz);
            if (i < 0 || i >= n) fail("out-of-range index accepted", std::to_string(i));
        } catch (const std::out_of_range&) {
        } catch (const std::runtime_error&) {
        }
    }
}

// Offsets that start at 0, never decrease and end at the data size.
template <typename Offset>
void check_offsets(const OwnedBytes& offsets, int64_t count, size_t data_size, const char* what) {
    // The offsets buffer holds count + 1 entries. Three rows of int32 offsets must take exactly 16
    // bytes.
    if (offsets.size != static_cast<size_t>(count + 1) * sizeof(Offset)) fail("offsets size", what);
    const auto* o = reinterpret_cast<const Offset*>(offsets.data);
    // The first offset must be 0 and the last must equal the data size in the caller's unit, which
    // for Frames is 8-byte entries.
    if (o[0] != 0 || static_cast<size_t>(o[count]) != data_size) fail("offsets ends", what);
    for (int64_t i = 0; i < count; ++i) {
        if (o[i + 1] < o[i]) fail("offsets decrease", what);
    }
}

// Valid UTF-8 with no surrogate at all: what Arrow strings must hold.
void check_strict_text(const OwnedBytes& data, const char* what) {
    // Surrogates that `valid_text` lets through are caught by the scan below. They encode as 0xED
    // followed by a byte in 0xA0..0xBF.
    const std::string_view s(reinterpret_cast<const char*>(data.data), data.size);
    if (!valid_text(s)) fail("column text is not valid UTF-8", what);
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
            fail("column text holds a surrogate", what);
    }
}

void check_column(const ColumnData& c) {
    const int64_t n = c.length;
    const char* what = c.name.data();
    // The validity bitmap is only required when nulls exist. It needs one bit per row rounded up,
    // so 9 rows need 2 bytes.
    if (c.null_count > 0 && c.validity.size < static_cast<size_t>((n + 7) / 8)) fail("validity size", what);
    switch (c.type) {
        case ColumnType::Int64:
        case ColumnType::Timestamp:
        case ColumnType::Duration:
            // Int64, Timestamp and Duration are 8 bytes per row. UInt32 and dictionary codes are 4
            // bytes per row.
            if (c.values.size != static_cast<size_t>(n) * 8) fail("values size", what);
            break;
        case ColumnType::UInt32:
            if (c.values.size != static_cast<size_t>(n) * 4) fail("values size", what);
            break;
        case ColumnType::Bool:
            if (c.values.size < static_cast<size_t>((n + 7) / 8)) fail("bits size", what);
            break;
        case ColumnType::Dictionary: {
            if (c.values.size != static_cast<size_t>(n) * 4) fail("codes size", what);
            check_offsets<int32_t>(c.dict_offsets, c.dict_length, c.dict_data.size, what);
            check_strict_text(c.dict_data, what);
            const auto* codes = reinterpret_cast<const int32_t*>(c.values.data);
            for (int64_t i = 0; i < n; ++i) {
                // Each dictionary code must index an existing entry, that is, lie in [0,
                // dict_length).
                if (codes[i] < 0 || codes[i] >= c.dict_length) fail("code out of range", what);
            }
            break;
        }
        case ColumnType::LargeString:
            check_offsets<int64_t>(c.offsets, n, c.values.size, what);
            check_strict_text(c.values, what);
            break;
        case ColumnType::Frames:
            // Frame offsets count 8-byte values, so the final offset is compared with the byte
            // size divided by 8.
            check_offsets<int64_t>(c.offsets, n, c.values.size / 8, what);
            break;
        case ColumnType::StringMap:
            // Row offsets point into the map entries, whose count is dict_length. Each entry then
            // has a key range in dict_data and a value range in item_data.
            check_offsets<int32_t>(c.offsets, n, static_cast<size_t>(c.dict_length), what);
            check_offsets<int32_t>(c.dict_offsets, c.dict_length, c.dict_data.size, what);
            check_offsets<int32_t>(c.item_offsets, c.dict_length, c.item_data.size, what);
            check_strict_text(c.dict_data, what);
            check_strict_text(c.item_data, what);
            break;
    }
}

// The column projection of the first events in every form, on two threads
// in small chunks: each index is either a row or skipped, and every buffer is
// what Arrow needs.
void project_columns(const VeskoReader& r, int32_t tz) {
    // Only the first 4096 events are projected, the same cap as `project_events`.
    const int64_t n = std::min<int64_t>(r.event_count(), 4096);
    const DetailStyle styles[] = {DetailStyle::Json,  DetailStyle::Map,   DetailStyle::Compact,
                                  DetailStyle::Pairs, DetailStyle::Python, DetailStyle::Typed,
                                  DetailStyle::Text,  DetailStyle::TextMap};
    for (DetailStyle style : styles) {
        std::vector<SkippedEvent> skipped;
        const std::vector<ColumnChunk> chunks = r.read_columns(all_fields(), tz, nullptr, nullptr, 0, n, 97, 2,
                                                               style, style == DetailStyle::Pairs, nullptr,
                                                               skipped);
        int64_t rows = 0;
        for (const ColumnChunk& chunk : chunks) {
            rows += chunk.rows;
            for (const ColumnData& c : chunk.columns) {
                if (c.length != chunk.rows) fail("column length", c.name);
                check_column(c);
            }
        }
        // Every requested index must come back as either a row or a skipped event. A total below n
        // means events were dropped.
        if (rows + static_cast<int64_t>(skipped.size()) != n) fail("rows and skipped events miss some", "");
    }
    // Bounded in bytes: chunks that split at the bound, and fills that stop
    // there and go on from where they stopped.
    for (const bool split : {true, false}) {
        int64_t rows = 0, skipped_events = 0;
        for (int64_t from = 0; from < n;) {
            std::vector<SkippedEvent> skipped;
            int64_t next = -1;
            const std::vector<ColumnChunk> chunks =
                r.read_columns(all_fields(), tz, nullptr, nullptr, from, n, 97, 2, DetailStyle::Json, false, nullptr,
                               skipped, false, nullptr, 16384, split, &next);
            for (const ColumnChunk& chunk : chunks) {
                rows += chunk.rows;
                for (const ColumnData& c : chunk.columns) {
                    if (c.length != chunk.rows) fail("column length", c.name);
                    check_column(c);
                }
            }
            skipped_events += static_cast<int64_t>(skipped.size());
            // A negative `next` means the range was completed.
            if (next < 0) break;
            // A resumable fill must move forward, or the loop would never end. A split fill must
            // never ask to resume.
            if (split || next <= from) fail("a fill bounded in bytes went nowhere", "");
            from = next;
        }
        if (rows + skipped_events != n) fail("rows and skipped events of bounded fills miss some", "");
    }
}

void list_metadata(const VeskoReader& r, int32_t tz) {
    for (const auto& [key, value] : r.system_details()) {
        check_text(key, "system detail key");
        check_text(value, "system detail value");
    }
    static const ProcessTable no_processes;
    const std::shared_ptr<const PmlReader> reader = r.reader();
    // After close `reader()` is null, and the loop then walks the empty static table instead.
    for (const auto& [index, p] : reader ? reader->process_table() : no_processes) {
        for (const std::string* s : {&p.integrity, &p.user, &p.process_name, &p.image_path,
                                     &p.command_line, &p.company, &p.version, &p.description})
            check_text(*s, "process text");
        // Start and end times go through the timestamp formatter with the fuzzed zone offset, so
        // out-of-range times are exercised too.
        check_text(pml_fmt::format_timestamp(p.start_time, tz), "process start time");
        check_text(pml_fmt::format_timestamp(p.end_time, tz), "process end time");
        for (const PmlModuleInfo& m : p.modules) {
            for (const std::string* s : {&m.path, &m.version, &m.company, &m.description})
                check_text(*s, "module text");
        }
    }
    (void)r.event_count();
}

}  // namespace

bool valid_json_object(std::string_view s) { return JsonCheck(s).object_document(); }

// A null reader, which `exercise_reader` relies on after close, or an empty index list gives an
// empty result without calling into the facade.
std::vector<EventOutput> read_batch(const VeskoReader& reader, const std::vector<int64_t>& indices,
                                    const std::vector<std::string>& fields, int32_t tz_offset_seconds) {
    std::vector<EventOutput> out;
    const std::shared_ptr<const PmlReader> r = reader.reader();
    if (!r || indices.empty()) return out;
    reader.read_events_batch(*r, indices, VeskoReader::resolve_fields(fields), tz_offset_seconds, out);
    return out;
}

// The order matters. Everything is queried while open, then `close` is called and the same queries
// are repeated, so the closed state is exercised too.
void exercise_reader(VeskoReader& reader, int32_t tz, bool all_filters) {
    list_metadata(reader, tz);
    project_events(reader, tz);
    project_columns(reader, tz);
    run_filters(reader, tz, all_filters);
    reader.close();
    list_metadata(reader, tz);
    // A closed reader must report zero events and return nothing even for index 0.
    if (reader.event_count() != 0 || !read_batch(reader, {0}, {"path"}, tz).empty())
        fail("closed reader is not empty", "");
    run_filters(reader, tz, all_filters);
}

}  // namespace fuzz
