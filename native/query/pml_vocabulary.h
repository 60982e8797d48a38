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
#include <utility>
#include <vector>

#include "event/pml_event_view.h"
#include "format/pml_layout.h"
#include "format/pml_records.h"
#include "query/pml_filter_engine.h"
#include "query/pml_name_maps.h"

namespace pml_pre {

// Every field that can be projected or filtered, grouped by where its value
// comes from (FieldCategory).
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
    FID_DETAIL_TEXT = 43,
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
    OperationName,     // text; "is"/"is not" with a known name compares numbers
    ResultName,        // text; "is"/"is not" with a known text compares the code
    Pattern,           // text: a literal relation's text or a pattern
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
    DetailText,
    Stacktrace,
};

// One registry row: everything the code does with a field. A filterable
// field takes either the operators of values (is_value_operator) or those
// of texts (is_text_operator), never both.
struct FieldMeta {
    int32_t field_id;
    bool filterable;
    bool compares_values;
    bool compares_texts;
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

using CIMetaMap =
    std::unordered_map<std::string, FieldMeta, CaseInsensitiveHash, CaseInsensitiveEqual>;

namespace detail {

// Row makers by the kind of field, so each row reads as one line.
constexpr FieldMeta header_row(int32_t id, FieldKind kind, LeafValue leaf, int32_t offset, int32_t width,
                               Producer produce, uint32_t EventHeader::*number = nullptr) {
    return {id,     true,  true,   false, kind,    CAT_DIRECT_HEADER, leaf, RuleForm::HeaderCompare, 0,
            offset, width, produce, number, nullptr, nullptr};
}
// A header field at the place the layout table gives it.
constexpr FieldMeta header_row(int32_t id, FieldKind kind, LeafValue leaf, pml_layout::Field field, Producer produce,
                               uint32_t EventHeader::*number = nullptr) {
    return header_row(id, kind, leaf, static_cast<int32_t>(field.offset), static_cast<int32_t>(field.size), produce,
                      number);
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

struct RegistryRow {
    std::string_view name;  // empty: a field that rule building alone produces
    FieldMeta meta;
};

namespace ev = pml_layout::event;
using K = FieldKind;
using L = LeafValue;
using P = Producer;

// Every field, in canonical order; adding a field is adding its row (and
// its names below).
constexpr RegistryRow field_rows[] = {
    {"event_index", header_row(FID_EVENT_INDEX, K::Integer, L::Integer, -1, 8, P::EventIndex)},
    {"event_class", header_row(FID_EVENT_CLASS, K::Text, L::EventClass, ev::EVENT_CLASS, P::EventClass)},
    {"operation", text_row(FID_OPERATION_REGEX, CAT_DIRECT_HEADER, L::OperationName, RT_OP_REGEX, P::Operation)},
    {"duration", header_row(FID_DURATION, K::Duration, L::Duration, ev::DURATION, P::Duration)},
    {"timestamp", header_row(FID_TIMESTAMP, K::Timestamp, L::Timestamp, ev::DATE, P::Timestamp)},
    {"result", text_row(FID_RESULT_REGEX, CAT_DIRECT_HEADER, L::ResultName, RT_RESULT_REGEX, P::Result)},
    {"tid", header_row(FID_TID, K::Integer, L::Integer, ev::TID, P::HeaderNumber, &EventHeader::tid)},
    {"process_index",
     header_row(FID_PROCESS_INDEX, K::Integer, L::Integer, ev::PROCESS_INDEX, P::HeaderNumber, &EventHeader::process_index)},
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
    {"detail_text", text_row(FID_DETAIL_TEXT, CAT_DETAIL, L::Pattern, RT_DETAIL_TEXT_REGEX, P::DetailText)},
    {"stacktrace", unfiltered_row(FID_STACKTRACE, K::Frames, CAT_STACKTRACE, P::Stacktrace)},
    // What "is" or "is not" with a known operation name or result text becomes.
    {"", {FID_OPERATION_EXACT, true, true, false, K::Text, CAT_DIRECT_HEADER, L::None, RuleForm::ClassAndOperation,
          0, 0, 0, P::Operation, nullptr, nullptr, nullptr}},
    {"", header_row(FID_RESULT_EXACT, K::Text, L::None, ev::RESULT, P::Result)},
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
    {"detail_text", "detail_text"},
    {"detail text", "detail_text"},
    {"stacktrace", "stacktrace"},
    {"stack trace", "stacktrace"},
};

static_assert(std::size(field_rows) == 29);
static_assert(std::size(alias_rows) == 53);

}  // namespace detail

// Canonical name -> registry row (27 named rows).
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

// Accepted name -> canonical name (53 rows).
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
// (canonical names, in the order of operator_rows) and where its value
// comes from.
struct FieldVocabulary {
    std::string_view name;
    std::vector<std::string_view> aliases;
    bool filterable = false;
    std::vector<std::string_view> operators;
    std::string_view source;  // "header", "process", "detail" or "stack"
    std::string_view kind;    // see kind_name
};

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
        if (f.filterable) {
            for (const detail::NameValueRow& op : detail::operator_rows) {
                const bool takes = row.meta.compares_values ? is_value_operator(op.value) : is_text_operator(op.value);
                if (takes && operator_name(op.value) == op.name) f.operators.push_back(op.name);
            }
        }
        f.source = kSources[row.meta.category];
        f.kind = kind_name(row.meta.kind);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace pml_pre
