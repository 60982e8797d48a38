// Field and filter vocabulary: the field identifiers, the registry of
// projectable and filterable fields, the accepted field names and their
// normalisation. Tables are built on first use and never change afterwards.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "event/pml_event_view.h"
#include "event/pml_names.h"
#include "format/pml_records.h"
#include "query/pml_filter_engine.h"

namespace pml_pre {

// Every field that can be projected or filtered, grouped by where its value
// comes from (see get_field_category).
enum FieldId : int32_t {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,  // no name; produced by rule building only
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,  // no name; produced by rule building only
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_STACKTRACE = 50,
};

enum FieldCategory : int32_t {
    CAT_DIRECT_HEADER = 0,
    CAT_PROCESS = 1,
    CAT_DETAIL = 2,
    CAT_STACKTRACE = 3,
};

// What a field's value is. Records show "timestamp" and "duration" as texts
// and columns as typed times; "event_class" and "authentication_id" are
// texts that filters compare as numbers; "detail" is an object of named
// values (a JSON object text in the core and in filters).
enum class FieldKind : uint8_t { Integer, Text, Boolean, Timestamp, Duration, Object, Frames };

// How a filter value for the field is read.
enum class LeafValue : uint8_t {
    None,              // not filterable
    Integer,           // decimal or 0x hexadecimal
    EventClass,        // class name or number
    Duration,          // seconds
    Timestamp,         // local date and time
    AuthenticationId,  // "high:low" hexadecimal or a number
    Boolean,           // true/false, 1/0
    OperationName,     // pattern; an anchored known name compares numbers
    ResultName,        // pattern; an anchored known text compares the code
    Pattern,           // pattern
};

// What a filter leaf on the field compiles to.
enum class RuleForm : uint8_t {
    None,
    HeaderCompare,      // header_offset/header_width of the record (-1: the event index)
    ClassAndOperation,  // class and operation numbers of an operation name
    ProcessMask,        // the processes that satisfy the leaf
    Text,               // text_rule, a text of the event view
};

// How a projection produces the field's value.
enum class Producer : uint8_t {
    None,  // the empty text
    EventIndex,
    EventClass,
    Operation,
    Result,
    Duration,
    Timestamp,
    HeaderNumber,   // header_number of the event header
    ProcessText,    // process_text of the event's process ("" without one)
    ProcessNumber,  // process_number of the event's process (0 without one)
    AuthenticationId,
    Virtualized,
    Is64Bit,
    Path,
    Category,
    Detail,
    Stacktrace,
};

// One registry row: everything the code does with a field. A filterable
// field admits either the comparison operators or the regex operator, never
// both.
struct FieldMeta {
    int32_t field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
    FieldKind kind;
    FieldCategory category;  // where the value comes from
    LeafValue leaf;
    RuleForm rule;
    int32_t text_rule;      // RuleForm::Text: the RT_* kind
    int32_t header_offset;  // RuleForm::HeaderCompare
    int32_t header_width;
    Producer produce;
    uint32_t EventHeader::*header_number;
    std::string PmlProcessInfo::*process_text;
    uint32_t PmlProcessInfo::*process_number;
};

namespace detail {

// Row makers by the kind of field, so each row reads as one line.
constexpr FieldMeta header_row(int32_t id, FieldKind kind, LeafValue leaf, int32_t offset, int32_t width,
                               Producer produce, uint32_t EventHeader::*number = nullptr) {
    return {id,     true,  true,   false, kind,    CAT_DIRECT_HEADER, leaf, RuleForm::HeaderCompare, 0,
            offset, width, produce, number, nullptr, nullptr};
}
constexpr FieldMeta text_row(int32_t id, FieldCategory category, LeafValue leaf, int32_t text_rule,
                             Producer produce, FieldKind kind = FieldKind::Text) {
    return {id, true, false, true, kind, category, leaf, RuleForm::Text, text_rule, 0, 0, produce,
            nullptr, nullptr, nullptr};
}
constexpr FieldMeta process_text_row(int32_t id, std::string PmlProcessInfo::*member) {
    return {id, true, false, true, FieldKind::Text, CAT_PROCESS, LeafValue::Pattern, RuleForm::ProcessMask, 0, 0, 0,
            Producer::ProcessText, nullptr, member, nullptr};
}
constexpr FieldMeta process_number_row(int32_t id, FieldKind kind, LeafValue leaf, Producer produce,
                                       uint32_t PmlProcessInfo::*member = nullptr) {
    return {id, true, true, false, kind, CAT_PROCESS, leaf, RuleForm::ProcessMask, 0, 0, 0, produce, nullptr,
            nullptr, member};
}
constexpr FieldMeta unfiltered_row(int32_t id, FieldKind kind, FieldCategory category, Producer produce,
                                   uint32_t EventHeader::*number = nullptr) {
    return {id,   false, false, false, kind, category, LeafValue::None, RuleForm::None, 0, 0, 0, produce,
            number, nullptr, nullptr};
}

}  // namespace detail

constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive hash: h = h * 31 + lower(byte), from 0, mod 2^64.
struct CaseInsensitiveHash {
    std::size_t operator()(std::string_view key) const {
        uint64_t h = 0;
        for (char c : key) h = h * 31 + ascii_lower(static_cast<unsigned char>(c));
        return static_cast<std::size_t>(h);
    }
};

struct CaseInsensitiveEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (ascii_lower(static_cast<unsigned char>(a[i])) !=
                ascii_lower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
};

using CIMap = std::unordered_map<std::string, int32_t, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIMetaMap =
    std::unordered_map<std::string, FieldMeta, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIStrMap =
    std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

namespace detail {

struct RegistryRow {
    std::string_view name;  // empty: a field that rule building alone produces
    FieldMeta meta;
};

using K = FieldKind;
using L = LeafValue;
using P = Producer;

// Every field, in canonical order; adding a field is adding its row (and
// its names below).
constexpr RegistryRow field_rows[] = {
    {"event_index", header_row(FID_EVENT_INDEX, K::Integer, L::Integer, -1, 8, P::EventIndex)},
    {"event_class", header_row(FID_EVENT_CLASS, K::Text, L::EventClass, pml_event::OFF_EVENT_CLASS, 4, P::EventClass)},
    {"operation", text_row(FID_OPERATION_REGEX, CAT_DIRECT_HEADER, L::OperationName, RT_OP_REGEX, P::Operation)},
    {"duration", header_row(FID_DURATION, K::Duration, L::Duration, pml_event::OFF_DURATION, 8, P::Duration)},
    {"timestamp", header_row(FID_TIMESTAMP, K::Timestamp, L::Timestamp, pml_event::OFF_DATE, 8, P::Timestamp)},
    {"result", text_row(FID_RESULT_REGEX, CAT_DIRECT_HEADER, L::ResultName, RT_RESULT_REGEX, P::Result)},
    {"tid", header_row(FID_TID, K::Integer, L::Integer, pml_event::OFF_TID, 4, P::HeaderNumber, &EventHeader::tid)},
    {"process_index",
     unfiltered_row(FID_PROCESS_INDEX, K::Integer, CAT_PROCESS, P::HeaderNumber, &EventHeader::process_index)},
    {"process_name", process_text_row(FID_PROCESS_NAME, &PmlProcessInfo::process_name)},
    {"pid", process_number_row(FID_PID, K::Integer, L::Integer, P::ProcessNumber, &PmlProcessInfo::process_id)},
    {"parent_pid",
     process_number_row(FID_PARENT_PID, K::Integer, L::Integer, P::ProcessNumber, &PmlProcessInfo::parent_process_id)},
    {"image_path", process_text_row(FID_IMAGE_PATH, &PmlProcessInfo::image_path)},
    {"command_line", process_text_row(FID_COMMAND_LINE, &PmlProcessInfo::command_line)},
    {"user", process_text_row(FID_USER, &PmlProcessInfo::user)},
    {"company", process_text_row(FID_COMPANY, &PmlProcessInfo::company)},
    {"version", process_text_row(FID_VERSION, &PmlProcessInfo::version)},
    {"description", process_text_row(FID_DESCRIPTION, &PmlProcessInfo::description)},
    {"integrity", process_text_row(FID_INTEGRITY, &PmlProcessInfo::integrity)},
    {"session",
     process_number_row(FID_SESSION, K::Integer, L::Integer, P::ProcessNumber, &PmlProcessInfo::session_number)},
    {"authentication_id", process_number_row(FID_AUTHENTICATION_ID, K::Text, L::AuthenticationId, P::AuthenticationId)},
    {"virtualized", process_number_row(FID_VIRTUALIZED, K::Boolean, L::Boolean, P::Virtualized)},
    {"is_64_bit", process_number_row(FID_IS_64_BIT, K::Boolean, L::Boolean, P::Is64Bit)},
    {"path", text_row(FID_PATH, CAT_DETAIL, L::Pattern, RT_PATH_REGEX, P::Path)},
    {"category", text_row(FID_CATEGORY, CAT_DETAIL, L::Pattern, RT_CATEGORY_REGEX, P::Category)},
    {"detail", text_row(FID_DETAIL, CAT_DETAIL, L::Pattern, RT_DETAIL_REGEX, P::Detail, K::Object)},
    {"stacktrace", unfiltered_row(FID_STACKTRACE, K::Frames, CAT_STACKTRACE, P::Stacktrace)},
    // What an anchored known operation name or result text becomes.
    {"", {FID_OPERATION_EXACT, true, true, false, K::Text, CAT_DIRECT_HEADER, L::None, RuleForm::ClassAndOperation,
          0, 0, 0, P::Operation, nullptr, nullptr, nullptr}},
    {"", header_row(FID_RESULT_EXACT, K::Text, L::None, pml_event::OFF_RESULT, 4, P::Result)},
};

struct AliasRow {
    std::string_view alias;
    std::string_view canonical;
};

// Accepted field names; every canonical name is also an alias of itself.
constexpr AliasRow alias_rows[] = {
    {"event_index", "event_index"},
    {"event class", "event_class"},
    {"eventclass", "event_class"},
    {"event_class", "event_class"},
    {"operation", "operation"},
    {"duration", "duration"},
    {"timestamp", "timestamp"},
    {"date_filetime", "timestamp"},
    {"date", "timestamp"},
    {"time", "timestamp"},
    {"datetime", "timestamp"},
    {"date and time", "timestamp"},
    {"date_and_time", "timestamp"},
    {"result", "result"},
    {"tid", "tid"},
    {"thread_id", "tid"},
    {"thread id", "tid"},
    {"process_index", "process_index"},
    {"process_name", "process_name"},
    {"processname", "process_name"},
    {"process name", "process_name"},
    {"pid", "pid"},
    {"process_id", "pid"},
    {"parent_pid", "parent_pid"},
    {"parent pid", "parent_pid"},
    {"parentpid", "parent_pid"},
    {"image_path", "image_path"},
    {"imagepath", "image_path"},
    {"image path", "image_path"},
    {"command_line", "command_line"},
    {"commandline", "command_line"},
    {"command line", "command_line"},
    {"user", "user"},
    {"company", "company"},
    {"version", "version"},
    {"description", "description"},
    {"integrity", "integrity"},
    {"session", "session"},
    {"authentication_id", "authentication_id"},
    {"authenticationid", "authentication_id"},
    {"authentication id", "authentication_id"},
    {"virtualized", "virtualized"},
    {"is_64_bit", "is_64_bit"},
    {"is_process_64bit", "is_64_bit"},
    {"architecture", "is_64_bit"},
    {"path", "path"},
    {"category", "category"},
    {"detail", "detail"},
    {"details", "detail"},
    {"stacktrace", "stacktrace"},
    {"stack trace", "stacktrace"},
};

static_assert(std::size(field_rows) == 28);
static_assert(std::size(alias_rows) == 51);

}  // namespace detail

// Canonical name -> registry row (26 named rows).
inline const CIMetaMap& field_registry() {
    static const CIMetaMap registry = [] {
        CIMetaMap m;
        m.reserve(std::size(detail::field_rows));
        for (const auto& row : detail::field_rows)
            if (!row.name.empty()) m.emplace(std::string(row.name), row.meta);
        return m;
    }();
    return registry;
}

// Registry row of a field id, named or not; null for an unknown id.
inline const FieldMeta* field_meta(int32_t field_id) {
    for (const auto& row : detail::field_rows)
        if (row.meta.field_id == field_id) return &row.meta;
    return nullptr;
}

// Accepted name -> canonical name (51 rows).
inline const CIStrMap& field_name_aliases() {
    static const CIStrMap aliases = [] {
        CIStrMap m;
        m.reserve(std::size(detail::alias_rows));
        for (const auto& row : detail::alias_rows)
            m.emplace(std::string(row.alias), std::string(row.canonical));
        return m;
    }();
    return aliases;
}

// `s` without leading and trailing spaces, tabs, CRs and LFs.
inline std::string trim(const std::string& s) {
    constexpr const char* blanks = " \t\r\n";
    std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Canonical name of an accepted field name (any case, blanks around it
// ignored), or the empty string. Inner blanks must match exactly.
inline std::string normalize_field_name(const std::string& name) {
    std::string key = trim(name);
    for (char& c : key) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    const CIStrMap& aliases = field_name_aliases();
    auto it = aliases.find(key);
    return it != aliases.end() ? it->second : std::string();
}

// Registry row of a canonical name, or null.
inline const FieldMeta* get_field_meta(const std::string& canonical) {
    const CIMetaMap& registry = field_registry();
    auto it = registry.find(canonical);
    return it != registry.end() ? &it->second : nullptr;
}

// One field as callers may learn it: canonical name, the other names it
// takes, whether filters may test it, the operators they may use on it
// (canonical spellings) and where its value comes from.
struct FieldVocabulary {
    std::string_view name;
    std::vector<std::string_view> aliases;
    bool filterable = false;
    std::vector<std::string_view> operators;
    std::string_view source;  // "header", "process", "detail" or "stack"
    std::string_view kind;    // see kind_name
};

// Where a field's value comes from; unknown ids count as stack trace.
inline FieldCategory get_field_category(int field_id) {
    const FieldMeta* meta = field_meta(field_id);
    return meta ? meta->category : CAT_STACKTRACE;
}

// The name fields() reports for a value kind.
constexpr std::string_view kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::Integer: return "integer";
        case FieldKind::Text: return "text";
        case FieldKind::Boolean: return "boolean";
        case FieldKind::Timestamp: return "timestamp";
        case FieldKind::Duration: return "duration";
        case FieldKind::Object: return "object";
        case FieldKind::Frames: return "frames";
    }
    return "text";
}

// Every field in registry order.
inline std::vector<FieldVocabulary> field_vocabulary() {
    static constexpr std::string_view kSources[] = {"header", "process", "detail", "stack"};
    std::vector<FieldVocabulary> out;
    out.reserve(std::size(detail::field_rows));
    for (const detail::RegistryRow& row : detail::field_rows) {
        if (row.name.empty()) continue;
        FieldVocabulary f;
        f.name = row.name;
        for (const detail::AliasRow& alias : detail::alias_rows)
            if (alias.canonical == row.name && alias.alias != row.name) f.aliases.push_back(alias.alias);
        f.filterable = row.meta.filterable;
        if (f.filterable && row.meta.allows_comparison) f.operators = {"==", "!=", "<=", ">="};
        if (f.filterable && row.meta.allows_regex) f.operators.push_back("regex");
        f.source = kSources[row.meta.category];
        f.kind = kind_name(row.meta.kind);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace pml_pre

// ---------------------------------------------------------------------------
// Filter vocabulary: operators, event class names, value converters and the
// text predicates used around regular expressions. Converters report failure
// only through their sentinel results; rule building turns those into errors.

namespace pml_pre {

// Deepest filter tree accepted, counting the root as level 1; deeper trees
// are refused before anything recurses that far.
constexpr int MAX_FILTER_DEPTH = 1000;
constexpr std::string_view FILTER_TOO_DEEP = "Filter tree nested too deeply (more than 1000 levels)";

enum OpId : int32_t {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LE = 2,
    OP_ID_GE = 3,
    OP_ID_REGEX = 4,
};

// Whether `v op value` holds for a comparison operator; `otherwise` for
// any other operator.
template <typename T>
constexpr bool compare_values(T v, int32_t op, T value, bool otherwise) {
    switch (op) {
        case OP_ID_EQ: return v == value;
        case OP_ID_NE: return v != value;
        case OP_ID_LE: return v <= value;
        case OP_ID_GE: return v >= value;
        default: return otherwise;
    }
}

namespace detail {

struct NameValueRow {
    std::string_view name;
    int32_t value;
};

constexpr NameValueRow operator_rows[] = {
    {"==", OP_ID_EQ},     {"is", OP_ID_EQ},         {"equals", OP_ID_EQ},
    {"!=", OP_ID_NE},     {"is_not", OP_ID_NE},     {"not_equals", OP_ID_NE},
    {"<=", OP_ID_LE},     {"le", OP_ID_LE},         {"less_equal", OP_ID_LE},
    {">=", OP_ID_GE},     {"ge", OP_ID_GE},         {"more_equal", OP_ID_GE},
    {"regex", OP_ID_REGEX},
};

static_assert(std::size(operator_rows) == 13);

template <std::size_t N>
CIMap build_ci_map(const NameValueRow (&rows)[N]) {
    CIMap m;
    m.reserve(N);
    for (const auto& row : rows) m.emplace(std::string(row.name), row.value);
    return m;
}

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whole-text parses with the C library's rules (leading blanks, optional
// sign, trailing garbage ignored); nullopt when no digit is read or the
// number is out of range.
inline std::optional<long long> parse_ll(const std::string& s, int base) {
    try {
        return std::stoll(s, nullptr, base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::optional<unsigned long long> parse_ull(const std::string& s, int base) {
    try {
        return std::stoull(s, nullptr, base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace detail

// Operator name (any case, blanks around it ignored) -> OpId (13 rows).
inline const CIMap& operator_aliases() {
    static const CIMap table = detail::build_ci_map(detail::operator_rows);
    return table;
}

// Event class name (any case) -> class number: the display names, and
// "File_System" beside "File System".
inline const CIMap& event_class_name_to_value() {
    static const CIMap table = [] {
        CIMap m;
        for (const EventClassName& row : EVENT_CLASS_NAMES) m.emplace(row.name, static_cast<int32_t>(row.value));
        m.emplace("FILE_SYSTEM", static_cast<int32_t>(EVENT_CLASS_FILESYSTEM));
        return m;
    }();
    return table;
}

inline std::string to_upper(const std::string& value) {
    std::string out = value;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// OpId of an operator name, or -1.
inline int parse_operator(const std::string& name) {
    const CIMap& table = operator_aliases();
    auto it = table.find(trim(name));
    return it != table.end() ? it->second : -1;
}

// Class number of a class name or decimal number ("3abc" gives 3), or -1.
inline int convert_event_class(const std::string& value) {
    const CIMap& table = event_class_name_to_value();
    auto it = table.find(trim(value));
    if (it != table.end()) return it->second;
    try {
        return std::stoi(value, nullptr, 10);
    } catch (const std::exception&) {
        return -1;
    }
}

// Decimal, or hexadecimal with a 0x prefix (bits taken as signed); -1 on failure.
inline int64_t convert_int(const std::string& value) {
    const std::string t = trim(value);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        auto v = detail::parse_ull(t, 16);
        return v ? static_cast<int64_t>(*v) : -1;
    }
    auto v = detail::parse_ll(t, 10);
    return v ? static_cast<int64_t>(*v) : -1;
}

// "high:low" in hexadecimal (the projection's "%08x:%08x"), or a number as
// convert_int reads it; -1 on failure.
inline int64_t convert_authentication_id(const std::string& value) {
    const std::string t = trim(value);
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos) return convert_int(t);
    auto high = detail::parse_ull(t.substr(0, colon), 16);
    auto low = detail::parse_ull(t.substr(colon + 1), 16);
    if (!high || !low) return -1;
    return static_cast<int64_t>((*high << 32) | *low);
}

// 1 for TRUE or 1, 0 for FALSE or 0 (any case), -1 otherwise.
inline int convert_bool(const std::string& value) {
    const std::string v = to_upper(trim(value));
    if (v == "TRUE" || v == "1") return 1;
    if (v == "FALSE" || v == "0") return 0;
    return -1;
}

// Seconds as 100 ns ticks, truncated toward zero; -1 when the text is not a
// number or the result does not fit (callers refuse every negative result).
inline int64_t seconds_to_ticks(double seconds) {
    const double ticks = std::trunc(seconds * 10000000.0);
    if (!(ticks >= -9.2e18 && ticks <= 9.2e18)) return -1;  // also NaN
    return static_cast<int64_t>(ticks);
}

inline int64_t convert_duration_to_ticks(const std::string& value) {
    try {
        return seconds_to_ticks(std::stod(value));
    } catch (const std::exception&) {
        return -1;
    }
}

namespace detail {

// Skips one separator between two numbers of a date and time text: the next
// non-blank character, or the blanks themselves when a digit follows them
// ("2024-01-15 10:30:00").
inline bool skip_separator(std::istringstream& in) {
    bool blanks = false;
    while (is_blank(static_cast<char>(in.peek()))) {
        in.get();
        blanks = true;
    }
    if (blanks && is_ascii_digit(static_cast<char>(in.peek()))) return true;
    char c;
    return static_cast<bool>(in.get(c));
}

// Ticks of a fraction of a second written as ".ddddddd"; digits past the
// seventh are dropped, fewer digits are scaled (".5" is 5000000).
inline int64_t fraction_ticks(std::string_view rest) {
    if (rest.empty() || rest[0] != '.') return 0;
    int64_t ticks = 0;
    int digits = 0;
    for (std::size_t i = 1; i < rest.size() && is_ascii_digit(rest[i]); ++i) {
        if (digits < 7) {
            ticks = ticks * 10 + (rest[i] - '0');
            ++digits;
        }
    }
    for (; digits < 7; ++digits) ticks *= 10;
    return ticks;
}

}  // namespace detail

// FILETIME of a local date and time "Y-M-D h:m:s[.fffffff]" (any single
// separators, 'T' or a blank between date and time) in the zone
// `tz_offset_seconds` east of UTC; a zone suffix is ignored. 0 on failure.
inline uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds) {
    std::istringstream in(value);
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!(in >> year) || !detail::skip_separator(in) || !(in >> month) || !detail::skip_separator(in) ||
        !(in >> day) || !detail::skip_separator(in) || !(in >> hour) || !detail::skip_separator(in) ||
        !(in >> minute) || !detail::skip_separator(in) || !(in >> second))
        return 0;
    std::string rest;
    std::getline(in, rest, '\0');
    const int64_t fraction = detail::fraction_ticks(rest);

    // Keep every field within int so timegm sees what was written.
    auto fits = [](long long v) { return v >= -1000000 && v <= 1000000; };
    if (!fits(year) || !fits(month) || !fits(day) || !fits(hour) || !fits(minute) || !fits(second)) return 0;
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    const std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return 0;

    constexpr int64_t kTicksPerSecond = static_cast<int64_t>(filetime::TICKS_PER_SECOND);
    constexpr int64_t kUnixEpoch = static_cast<int64_t>(filetime::UNIX_EPOCH);
    const int64_t seconds = static_cast<int64_t>(t) - tz_offset_seconds;
    int64_t ticks = 0;
    if (__builtin_mul_overflow(seconds, kTicksPerSecond, &ticks) || __builtin_add_overflow(ticks, fraction, &ticks) ||
        __builtin_add_overflow(ticks, kUnixEpoch, &ticks) || ticks <= 0)
        return 0;  // before 1601 or beyond the 64-bit range
    return static_cast<uint64_t>(ticks);
}

// The name inside an anchored pattern "^Name$" whose inner characters are
// ASCII letters, digits, '_' or blanks; nothing for any other pattern.
inline std::optional<std::string> is_exact_regex(const std::string& value) {
    if (value.size() < 3 || value.front() != '^' || value.back() != '$') return std::nullopt;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        const char c = value[i];
        if (!detail::is_ascii_alnum(c) && c != '_' && c != ' ') return std::nullopt;
    }
    return value.substr(1, value.size() - 2);
}

// The pattern itself when it has no pattern syntax at all (none of
// $()*+.?[\]^{|}), so it can be searched as a plain substring.
inline std::optional<std::string> is_plain_substring(const std::string& value) {
    if (value.empty()) return std::nullopt;
    if (value.find_first_of("$()*+.?[\\]^{|}") != std::string::npos) return std::nullopt;
    return value;
}

// Whether `needle` occurs in `haystack`, comparing with ASCII case folding.
inline bool ci_contains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    const unsigned char first = ascii_lower(static_cast<unsigned char>(needle[0]));
    const std::size_t last_start = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last_start; ++i) {
        if (ascii_lower(static_cast<unsigned char>(haystack[i])) != first) continue;
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(static_cast<unsigned char>(haystack[i + k])) ==
                                        ascii_lower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// Upper-case operation name (also with '_' for ' ') -> (class, operation).
// A name that two operations share is left out, so such a pattern is matched
// as text and finds both.
inline std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> build_op_name_to_value(
    const NameLut& op_lut) {
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> map;
    std::unordered_set<std::string> shared;
    auto add = [&](const std::string& name, std::pair<uint32_t, uint32_t> value) {
        if (shared.count(name)) return;
        auto [it, inserted] = map.emplace(name, value);
        if (!inserted && it->second != value) {
            map.erase(it);
            shared.insert(name);
        }
    };
    for (const auto& [key, name] : op_lut) {
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFF};
        const std::string upper = to_upper(name);
        add(upper, value);
        std::string underscored = upper;
        for (char& c : underscored) {
            if (c == ' ') c = '_';
        }
        if (underscored != upper) add(underscored, value);
    }
    return map;
}

// Upper-case result text -> result code. Texts that belong to two codes
// ("BAD NETWORK PATH", ...) are left out for the same reason as above.
inline std::unordered_map<std::string, uint32_t> build_result_name_to_code(const NameLut& err_lut) {
    std::unordered_map<std::string, uint32_t> map;
    std::unordered_set<std::string> shared;
    for (const auto& [code, text] : err_lut) {
        if (text.empty()) continue;
        const std::string upper = to_upper(text);
        if (shared.count(upper)) continue;
        auto [it, inserted] = map.emplace(upper, code);
        if (!inserted && it->second != code) {
            map.erase(it);
            shared.insert(upper);
        }
    }
    return map;
}

}  // namespace pml_pre

// The filter tree as the binding hands it to the facade. A node owns its
// children by value.
struct RawFilterNode {
    enum Type : int32_t { AND = 0, OR = 1, NOT = 2, LEAF = 3 };

    Type type = LEAF;
    std::vector<RawFilterNode> children;  // AND/OR: in order; NOT: exactly one
    std::string field_name;               // leaf: as the caller wrote it
    std::string op;                       // leaf: as the caller wrote it
    std::string value_str;                // leaf: the value as text
    double value_num = 0;                 // leaf: the value when it is a number
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
};
