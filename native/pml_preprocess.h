// Field and filter vocabulary: the field identifiers, the registry of
// projectable and filterable fields, the accepted field names and their
// normalisation. Tables are built on first use and never change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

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

// One registry row. A filterable field admits either the comparison
// operators or the regex operator, never both.
struct FieldMeta {
    int32_t field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
};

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
    std::string_view name;
    FieldMeta meta;
};

// Canonical name, field id, filterable, comparison operators, regex operator.
constexpr RegistryRow field_rows[] = {
    {"event_index", {FID_EVENT_INDEX, true, true, false}},
    {"event_class", {FID_EVENT_CLASS, true, true, false}},
    {"operation", {FID_OPERATION_REGEX, true, false, true}},
    {"duration", {FID_DURATION, true, true, false}},
    {"timestamp", {FID_TIMESTAMP, true, true, false}},
    {"result", {FID_RESULT_REGEX, true, false, true}},
    {"tid", {FID_TID, true, true, false}},
    {"process_index", {FID_PROCESS_INDEX, false, false, false}},
    {"process_name", {FID_PROCESS_NAME, true, false, true}},
    {"pid", {FID_PID, true, true, false}},
    {"parent_pid", {FID_PARENT_PID, true, true, false}},
    {"image_path", {FID_IMAGE_PATH, true, false, true}},
    {"command_line", {FID_COMMAND_LINE, true, false, true}},
    {"user", {FID_USER, true, false, true}},
    {"company", {FID_COMPANY, true, false, true}},
    {"version", {FID_VERSION, true, false, true}},
    {"description", {FID_DESCRIPTION, true, false, true}},
    {"integrity", {FID_INTEGRITY, true, false, true}},
    {"session", {FID_SESSION, true, true, false}},
    {"authentication_id", {FID_AUTHENTICATION_ID, true, true, false}},
    {"virtualized", {FID_VIRTUALIZED, true, true, false}},
    {"is_64_bit", {FID_IS_64_BIT, true, true, false}},
    {"path", {FID_PATH, true, false, true}},
    {"category", {FID_CATEGORY, true, false, true}},
    {"detail", {FID_DETAIL, true, false, true}},
    {"stacktrace", {FID_STACKTRACE, false, false, false}},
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

static_assert(std::size(field_rows) == 26);
static_assert(std::size(alias_rows) == 51);

}  // namespace detail

// Canonical name -> registry row (26 rows).
inline const CIMetaMap& field_registry() {
    static const CIMetaMap registry = [] {
        CIMetaMap m;
        m.reserve(std::size(detail::field_rows));
        for (const auto& row : detail::field_rows) m.emplace(std::string(row.name), row.meta);
        return m;
    }();
    return registry;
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

// Where a field's value comes from; ids outside the known ranges count as
// stack trace.
inline FieldCategory get_field_category(int field_id) {
    if (field_id >= 0 && field_id <= 8) return CAT_DIRECT_HEADER;
    if (field_id >= 20 && field_id <= 34) return CAT_PROCESS;
    if (field_id >= 40 && field_id <= 42) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

}  // namespace pml_pre
