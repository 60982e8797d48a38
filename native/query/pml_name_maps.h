// Case-insensitive name maps and the names they hold: accepted operator
// spellings, event class names, and the reverse maps from an operation name
// or result text to its numbers. Tables are built on first use and never
// change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "event/pml_names.h"
#include "format/pml_records.h"
#include "query/pml_filter_tree.h"

namespace pml_pre {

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
using CIStrMap =
    std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// `s` without leading and trailing spaces, tabs, CRs and LFs.
inline std::string trim(const std::string& s) {
    constexpr const char* blanks = " \t\r\n";
    std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

inline std::string to_upper(const std::string& value) {
    std::string out = value;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

namespace detail {

struct NameValueRow {
    std::string_view name;
    int32_t value;
};

// Every operator spelling as parse_operator() reads it (lower case, one
// blank between words); the first of each operator is its canonical name.
constexpr NameValueRow operator_rows[] = {
    {"is", OP_ID_EQ},           {"==", OP_ID_EQ},          {"=", OP_ID_EQ},           {"equals", OP_ID_EQ},
    {"is not", OP_ID_NE},       {"!=", OP_ID_NE},          {"not equals", OP_ID_NE},
    {"less than", OP_ID_LT},    {"<", OP_ID_LT},
    {"more than", OP_ID_GT},    {">", OP_ID_GT},           {"greater than", OP_ID_GT},
    {"<=", OP_ID_LE},           {"le", OP_ID_LE},          {"less equal", OP_ID_LE},
    {">=", OP_ID_GE},           {"ge", OP_ID_GE},          {"more equal", OP_ID_GE},
    {"begins with", OP_ID_BEGINS_WITH},
    {"ends with", OP_ID_ENDS_WITH},
    {"contains", OP_ID_CONTAINS},
    {"excludes", OP_ID_EXCLUDES},
    {"regex", OP_ID_REGEX},
};

static_assert(std::size(operator_rows) == 23);

template <std::size_t N>
CIMap build_ci_map(const NameValueRow (&rows)[N]) {
    CIMap m;
    m.reserve(N);
    for (const auto& row : rows) m.emplace(std::string(row.name), row.value);
    return m;
}

}  // namespace detail

// Operator spelling -> OpId (23 rows).
inline const CIMap& operator_aliases() {
    static const CIMap table = detail::build_ci_map(detail::operator_rows);
    return table;
}

// The canonical name of an operator ("is", "less than", "regex", ...).
inline std::string_view operator_name(int32_t op) {
    for (const auto& row : detail::operator_rows)
        if (row.value == op) return row.name;
    return {};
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

// OpId of an operator name, or -1: any letter case, blanks around it
// ignored, '_' for a blank ("is_not"), blanks between words counting as one.
inline int parse_operator(const std::string& name) {
    std::string key;
    key.reserve(name.size());
    for (char c : trim(name)) {
        const bool blank = c == ' ' || c == '_' || c == '\t';
        if (blank && !key.empty() && key.back() == ' ') continue;
        key.push_back(blank ? ' ' : c);
    }
    const CIMap& table = operator_aliases();
    auto it = table.find(key);
    return it != table.end() ? it->second : -1;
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
