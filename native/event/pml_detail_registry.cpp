// Detail objects of Registry events: one handler per operation family reads the
// fixed fields of the detail block and the key and value information records
// carried in the extra-details block, and adds the typed members to one
// DetailMembers. Value data is rendered by read_reg_data. The size limits used to
// decide whether data and value names are shown reproduce the capture tool's
// own display and are kept as they are.
#include "event/pml_detail_registry.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "event/pml_detail_common.h"
#include "event/pml_enums.h"

namespace {

struct NameRow {
    uint32_t value;
    std::string_view name;
};

constexpr NameRow kRegTypeNames[] = {
    {0, "REG_NONE"},
    {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},
    {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

constexpr NameRow kKeyInfoClassNames[] = {
    {0, "Basic"}, {1, "Node"},           {2, "Full"},       {3, "Name"},  {4, "Cached"},
    {5, "Flags"}, {6, "Virtualization"}, {7, "HandleTags"}, {8, "Trust"}, {9, "Layer"},
};

constexpr NameRow kDispositionNames[] = {
    {1, "REG_CREATED_NEW_KEY"},
    {2, "REG_OPENED_EXISTING_KEY"},
};

constexpr NameRow kSetInfoClassNames[] = {
    {0, "KeyWriteTimeInformation"},
    {1, "KeyWow64FlagsInformation"},
    {5, "KeySetHandleTagsInformation"},
};

// Empty when the table has no row for `value` (no row has an empty name).
template <size_t N>
constexpr std::string_view find_name(const NameRow (&rows)[N], uint32_t value) {
    for (const NameRow& r : rows) {
        if (r.value == value) return r.name;
    }
    return {};
}

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;
constexpr uint32_t REG_TYPE_MAX = 11;

constexpr uint16_t OP_OPEN_KEY = 0;
constexpr uint16_t OP_CREATE_KEY = 1;
constexpr uint16_t OP_QUERY_KEY = 3;
constexpr uint16_t OP_SET_VALUE = 4;
constexpr uint16_t OP_QUERY_VALUE = 5;
constexpr uint16_t OP_ENUM_VALUE = 6;
constexpr uint16_t OP_ENUM_KEY = 7;
constexpr uint16_t OP_SET_INFO_KEY = 8;
constexpr uint16_t OP_LOAD_KEY = 12;
constexpr uint16_t OP_RENAME_KEY = 14;

constexpr uint32_t MAXIMUM_ALLOWED = 0x2000000;
constexpr int32_t NO_ENTRY_LIMIT = 2147483647;
constexpr int32_t ENUM_VALUE_ENTRY_LIMIT = 48;

// Everything a handler needs about one event; `dr` starts after the
// path-information word.
struct RegDetailCtx {
    DetailReader dr;
    const uint8_t* extra_data;
    int32_t extra_size;
    int32_t extra_buf_avail;
    bool path_is_ascii;
    int32_t path_count;
    uint16_t operation;

    bool has_extra() const { return extra_data != nullptr && extra_size > 0; }
    int64_t path_bytes() const { return path_is_ascii ? path_count : int64_t{path_count} * 2; }
    DetailReader extra_reader() const { return DetailReader(extra_data, has_extra() ? extra_size : 0); }
    // A reader over the detail block positioned at `pos`.
    DetailReader detail_at(int64_t pos) const { return DetailReader(dr.data, dr.size).ahead(pos); }
    std::string key_path(int64_t pos) const {
        return read_pml_string(dr.data, pos, dr.size, path_is_ascii, path_count);
    }
};

std::string dec(uint64_t v) { return std::to_string(v); }

std::string format_reg_type_str(std::string_view name, uint32_t type) {
    if (!name.empty()) return std::string(name);
    return "<Unknown: " + dec(type) + ">";
}

std::string reg_type_text(uint32_t type) {
    return format_reg_type_str(find_name(kRegTypeNames, type), type);
}

// Pointer to the next `n` bytes of `dr`, moving past them; null (and no move)
// when fewer are left.
const uint8_t* take(DetailReader& dr, int64_t n) {
    if (n < 0 || !dr.has(n)) return nullptr;
    const uint8_t* p = dr.data + dr.pos;
    dr.skip(n);
    return p;
}

std::string utf16_text(const uint8_t* p, int64_t units) {
    if (units <= 0) return std::string();
    return utf16le_to_utf8(p, static_cast<int>(std::min<int64_t>(units, INT32_MAX)));
}

// REG_MULTI_SZ: entries end at each NUL unit and at the end of the data.
// Entries longer than `entry_limit` units keep only their separator; an empty
// entry keeps its separator unless its NUL is the last unit.
std::string multi_sz_text(const uint8_t* p, int64_t units, int32_t entry_limit) {
    std::string text;
    auto sep = [&text] {
        if (!text.empty()) text += ", ";
    };
    int64_t start = 0;
    for (int64_t i = 0; i <= units; ++i) {
        bool at_end = i == units;
        if (!at_end && rd_u16(p + 2 * i) != 0) continue;
        int64_t len = i - start;
        if (len > entry_limit) {
            sep();
        } else if (len >= 1) {
            sep();
            text += utf16_text(p + 2 * start, len);
        } else if (!at_end && i != units - 1) {
            sep();
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    return text;
}

// Renders `length` bytes of value data of type `reg_type` at the reader's
// position as at most one "Data" member.
void read_reg_data(DetailReader& dr, DetailMembers& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit) {
    if (reg_type > REG_TYPE_MAX) {
        jb.add_text("Data", "");
        return;
    }
    switch (reg_type) {
        case REG_DWORD:
            if (length >= 4) {
                // Shown as its decimal text; the dict has always held the number.
                const uint32_t value = dr.u32();
                char tmp[16];
                std::snprintf(tmp, sizeof tmp, "%u", value);
                DetailMember& m = jb.add_text("Data", tmp);
                m.u = value;
                m.dict = DictForm::Number;
            }
            return;
        case REG_QWORD:
            if (length >= 8) jb.add_text("Data", "");
            return;
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (const uint8_t* p = take(dr, length)) jb.add_text("Data", utf16_text(p, length / 2));
            return;
        case REG_BINARY: {
            int64_t n = std::min<int64_t>(length, int64_t{dr.size} - dr.pos);
            if (n < 1) return;
            const uint8_t* p = take(dr, n);
            jb.add_bytes("Data", p, static_cast<size_t>(n));
            return;
        }
        case REG_MULTI_SZ:
            if (const uint8_t* p = take(dr, length)) {
                jb.add_text("Data", multi_sz_text(p, length / 2, multi_sz_entry_limit));
            }
            return;
        default:
            return;  // REG_NONE, big-endian DWORD, links and resource lists show no data
    }
}

void add_disposition(DetailMembers& jb, uint32_t disposition) {
    std::string_view name = find_name(kDispositionNames, disposition);
    if (!name.empty()) jb.add_enum("Disposition", name, disposition);
}

// 4: desired access; the extra block holds granted access and disposition
// (8 bytes or more) or the disposition alone (4 to 7 bytes).
void handle_reg_open_create(RegDetailCtx& c, DetailMembers& jb) {
    c.dr.skip(2);
    uint32_t desired = c.dr.u32();
    if (jb.wants("Desired Access")) {
        reg_access_mask_into(desired, jb.scratch());
        jb.add_flags("Desired Access", jb.scratch(), 0);
    }
    DetailReader x = c.extra_reader();
    if (x.has(8)) {
        uint32_t granted = x.u32();
        uint32_t disposition = x.u32();
        if (desired == MAXIMUM_ALLOWED && granted != desired && jb.wants("Granted Access")) {
            reg_access_mask_into(granted, jb.scratch());
            jb.add_flags("Granted Access", jb.scratch(), 0);
        }
        add_disposition(jb, disposition);
    } else if (x.has(4)) {
        add_disposition(jb, x.u32());
    }
}

// "Name" from a key information record: `len_off` holds the name length in
// bytes, the UTF-16LE name follows at `name_off`. Nothing unless the record
// holds the whole name.
void add_key_name(const RegDetailCtx& c, DetailMembers& jb, int64_t len_off, int64_t name_off) {
    DetailReader x = c.extra_reader();
    x.skip(len_off);
    int64_t name_len = x.u32();
    if (name_len == 0 || c.extra_size < name_off + name_len) return;
    x = c.extra_reader();
    x.skip(name_off);
    const uint8_t* p = take(x, name_len);
    if (p != nullptr) jb.add_text("Name", utf16_text(p, name_len / 2));
}

uint32_t extra_u32_at(const RegDetailCtx& c, int64_t off) { return c.extra_reader().ahead(off).u32(); }

// RegQueryKey: 4 length, 8 information class. RegEnumKey: 4 length, 8 index,
// 12 information class.
void handle_reg_query_enum_key(RegDetailCtx& c, DetailMembers& jb) {
    c.dr.skip(2);
    uint32_t length = c.dr.u32();
    const int32_t x = c.extra_size;
    if (c.operation == OP_ENUM_KEY) {
        uint32_t index = c.dr.u32();
        uint32_t info_class = c.dr.u32();
        jb.add_unsigned("Index", index);
        if (!c.has_extra()) {
            jb.add_unsigned("Length", length, kGrouped);
            return;
        }
        switch (info_class) {
            case 0:
                if (x > 15) add_key_name(c, jb, 12, 16);
                break;
            case 1:
                if (x > 23) add_key_name(c, jb, 20, 24);
                break;
            case 3:
                if (x > 3) add_key_name(c, jb, 0, 4);
                break;
            default:
                jb.add_unsigned("Length", length, kGrouped);
        }
        return;
    }

    uint32_t info_class = c.dr.u32();
    std::string_view class_name = find_name(kKeyInfoClassNames, info_class);
    if (class_name.empty()) return;
    jb.add_enum("Query", class_name, info_class);
    if (!c.has_extra()) {
        if (info_class <= 7) jb.add_unsigned("Length", length, kGrouped);
        return;
    }
    switch (info_class) {
        case 0:
            if (x > 15) add_key_name(c, jb, 12, 16);
            break;
        case 1:
            if (x > 23) add_key_name(c, jb, 20, 24);
            break;
        case 2:
            if (x > 27) {
                jb.add_unsigned("SubKeys", extra_u32_at(c, 20), 0, DictForm::Number);
                jb.add_unsigned("Values", extra_u32_at(c, 32), 0, DictForm::Number);
            }
            break;
        case 4:
            if (x > 19) {
                jb.add_unsigned("SubKeys", extra_u32_at(c, 12), 0, DictForm::Number);
                jb.add_unsigned("Values", extra_u32_at(c, 20), 0, DictForm::Number);
            }
            break;
        case 5:
            jb.add_hex("UserFlags", extra_u32_at(c, 0));
            break;
        case 7:
            jb.add_hex("HandleTags", extra_u32_at(c, 0));
            break;
        default:
            break;  // Name, Virtualization, Trust and Layer records show nothing
    }
}

bool contains_no_case(std::string_view hay, std::string_view needle) {
    auto lower = [](unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; };
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    return it != hay.end();
}

// True when exactly two bytes follow the data in the record and both are 0xFF.
bool followed_by_two_ff(const RegDetailCtx& c, int64_t data_end) {
    if (int64_t{c.extra_size} - data_end != 2) return false;
    DetailReader x = c.extra_reader();
    x.skip(data_end);
    return x.u8() == 0xFF && x.u8() == 0xFF;
}

// Number of characters the capture tool expects the data to take on screen;
// it decides whether a value name still fits.
int64_t data_estimate(uint32_t type, int64_t data_length) {
    switch (type) {
        case REG_BINARY: return 3 * data_length;
        case REG_DWORD: return 10;
        case REG_QWORD: return 0;
        case REG_MULTI_SZ: return data_length > 4 ? data_length / 2 - 2 : 0;
        default: return data_length > 2 ? data_length / 2 - 1 : 0;
    }
}

// Value full information record (class 1) of RegQueryValue and RegEnumValue.
void add_value_full(RegDetailCtx& c, DetailMembers& jb, uint32_t type, uint32_t index) {
    const int64_t x = c.extra_size;
    if (x < 20) return;
    DetailReader rec = c.extra_reader();
    rec.skip(8);
    const int64_t data_offset = rec.u32();
    const int64_t data_length = rec.u32();
    const int64_t name_len = rec.u32();
    const int64_t data_end = data_offset + data_length;
    const bool exact = x == data_end;
    const bool enum_value = c.operation == OP_ENUM_VALUE;

    bool show_data = false;
    if (data_length != 0 && data_offset < x) {
        if (!enum_value) {
            show_data = exact || data_length <= 128;
            if (type == REG_EXPAND_SZ && !exact && data_length <= 128 && followed_by_two_ff(c, data_end)) {
                show_data = false;
            }
        } else if (type == REG_MULTI_SZ) {
            show_data = true;
        } else if (type == REG_EXPAND_SZ) {
            bool default_key = contains_no_case(c.key_path(16), ".default");
            int64_t threshold = (default_key || exact) ? 80 : 128;
            if (data_length <= threshold) show_data = exact || !followed_by_two_ff(c, data_end);
        } else {
            show_data = exact || data_length <= 128;
        }
    }
    const int64_t data_est = show_data ? data_estimate(type, data_length) : 0;
    const std::string type_text = reg_type_text(type);

    if (enum_value) {
        std::string name;
        if (name_len != 0 && x >= name_len + 20) {
            DetailReader n = c.extra_reader();
            n.skip(20);
            if (const uint8_t* p = take(n, name_len)) name = utf16_text(p, name_len / 2);
            int64_t size = static_cast<int64_t>(name.size());
            if (type == REG_MULTI_SZ) {
                if (size > 80) name.clear();
            } else {
                int64_t overhead = static_cast<int64_t>(type_text.size() + dec(index).size() +
                                                        dec(static_cast<uint64_t>(data_length)).size()) +
                                   41 + data_est;
                if (200 - overhead < size) name.clear();
            }
        }
        jb.add_text("Name", name);
    }

    jb.add_enum("Type", type_text, type);
    jb.add_unsigned("Length", static_cast<uint64_t>(data_length), kGrouped);
    if (!show_data) {
        jb.add_text("Data", "");
        return;
    }
    // The data window may run past the record (never past the end of the file).
    const uint32_t read_cap = static_cast<uint32_t>(x - 24);  // compared unsigned
    const int64_t to_show = std::min<int64_t>(read_cap, data_length);
    const int64_t avail = c.extra_buf_avail > 0 ? c.extra_buf_avail - data_offset : x - data_offset;
    const int64_t n = std::min(to_show, avail);
    if (n <= 0) return;
    DetailReader window(c.extra_data + data_offset, static_cast<int32_t>(n));
    read_reg_data(window, jb, type, static_cast<uint32_t>(data_length),
                  enum_value ? ENUM_VALUE_ENTRY_LIMIT : NO_ENTRY_LIMIT);
}

// RegQueryValue: 4 length, 8 information class. RegEnumValue: 4 length,
// 8 index, 12 information class.
void handle_reg_query_enum_value(RegDetailCtx& c, DetailMembers& jb) {
    c.dr.skip(2);
    uint32_t length = c.dr.u32();
    uint32_t index = 0;
    if (c.operation == OP_ENUM_VALUE) {
        index = c.dr.u32();
        jb.add_unsigned("Index", index);
    }
    uint32_t info_class = c.dr.u32();
    if (!c.has_extra()) {
        jb.add_unsigned("Length", length, kGrouped);
        return;
    }
    const int64_t x = c.extra_size;
    if (x < 12) return;
    const uint32_t type = extra_u32_at(c, 4);
    if (info_class == 1) {
        add_value_full(c, jb, type, index);
        return;
    }
    jb.add_enum("Type", reg_type_text(type), type);
    if (info_class != 2 && c.operation != OP_QUERY_VALUE) return;
    const uint32_t dl = extra_u32_at(c, 8);
    jb.add_unsigned("Length", dl, kGrouped);
    if (dl >= x - 12 || type == REG_MULTI_SZ || dl <= 192) {
        if (dl == 0) return;
        DetailReader data = c.extra_reader();
        data.skip(12);
        read_reg_data(data, jb, type, dl, NO_ENTRY_LIMIT);
    } else {
        jb.add_text("Data", "");
    }
}

// 4 value type, 8 data length, 12 bytes of data captured, 16 key path, then
// the captured data (unless the extra-details block holds it).
void handle_reg_set_value(RegDetailCtx& c, DetailMembers& jb) {
    c.dr.skip(2);
    const uint32_t type = c.dr.u32();
    const uint32_t data_length = c.dr.u32();
    const uint16_t captured = c.dr.u16();
    jb.add_enum("Type", reg_type_text(type), type);
    jb.add_unsigned("Length", data_length, kGrouped);
    if (type > REG_TYPE_MAX || !jb.wants("Data")) return;

    const size_t count_before = jb.size();
    const uint32_t n = std::min<uint32_t>(captured, data_length);
    if (c.has_extra()) {
        DetailReader data = c.extra_reader();
        if (n > 0) read_reg_data(data, jb, type, n, NO_ENTRY_LIMIT);
    } else {
        DetailReader data = c.detail_at(std::min<int64_t>(c.dr.size, 16 + c.path_bytes()));
        if (data.has(1) && n > 0) read_reg_data(data, jb, type, n, NO_ENTRY_LIMIT);
    }
    if (jb.size() == count_before && data_length != 0) jb.add_text("Data", "");
}

// 4 information class, 8 a word not shown, 12 u16 length, 16 key path, then
// the new value (unless the extra-details block holds it).
void handle_reg_set_info_key(RegDetailCtx& c, DetailMembers& jb) {
    c.dr.skip(2);
    const uint32_t info_class = c.dr.u32();
    c.dr.skip(4);
    const uint16_t length = c.dr.u16();
    std::string_view class_name = find_name(kSetInfoClassNames, info_class);
    jb.add_enum("KeySetInformationClass", class_name.empty() ? std::string_view("<Unknown>") : class_name,
                info_class);
    jb.add_unsigned("Length", length, kGrouped, DictForm::Number);
    if (length == 0) return;

    DetailReader value = c.has_extra() ? c.extra_reader() : c.detail_at(16 + c.path_bytes());
    if (!value.has(1)) return;
    switch (info_class) {
        // A time and tags as such (as other events show them); the dict has always held the numbers.
        case 0: jb.add_time("LastWriteTime", value.u64(), false).dict = DictForm::Number; break;
        case 1: jb.add_unsigned("Wow64Flags", value.u32(), 0, DictForm::Number); break;
        case 5: jb.add_hex("HandleTags", value.u32()).dict = DictForm::Number; break;
        default: break;
    }
}

// 2 information word of the second string, 4 key path, then the second string.
void add_second_string(RegDetailCtx& c, DetailMembers& jb, std::string_view key) {
    uint16_t info = c.dr.u16();
    int64_t count = path_info_chars(info);
    if (count == 0) return;
    bool ascii = path_info_is_ascii(info);
    int64_t start = 4 + c.path_bytes();
    int64_t bytes = ascii ? count : count * 2;
    if (start + bytes > c.dr.size) return;
    jb.add_text(key, read_pml_string(c.dr.data, start, c.dr.size, ascii, count));
}

void handle_reg_load_key(RegDetailCtx& c, DetailMembers& jb) { add_second_string(c, jb, "Hive Path"); }

void handle_reg_rename_key(RegDetailCtx& c, DetailMembers& jb) { add_second_string(c, jb, "New Name"); }

using RegHandler = void (*)(RegDetailCtx&, DetailMembers&);

struct RegHandlerRow {
    uint16_t operation;
    RegHandler handler;
};

constexpr RegHandlerRow kRegHandlers[] = {
    {OP_OPEN_KEY, handle_reg_open_create},       {OP_CREATE_KEY, handle_reg_open_create},
    {OP_QUERY_KEY, handle_reg_query_enum_key},   {OP_ENUM_KEY, handle_reg_query_enum_key},
    {OP_QUERY_VALUE, handle_reg_query_enum_value}, {OP_ENUM_VALUE, handle_reg_query_enum_value},
    {OP_SET_VALUE, handle_reg_set_value},        {OP_SET_INFO_KEY, handle_reg_set_info_key},
    {OP_LOAD_KEY, handle_reg_load_key},          {OP_RENAME_KEY, handle_reg_rename_key},
};

}  // namespace

void decode_registry_detail(const uint8_t* detail, int32_t details_size, uint16_t operation, const uint8_t* extra,
                            int32_t extra_size, int32_t extra_buf_avail, DetailMembers& members) {
    DetailReader dr(detail, detail != nullptr ? details_size : 0);
    uint16_t path_info = 0;
    dr.read_path_info(path_info);
    const bool has_extra = extra != nullptr && extra_size > 0;
    RegDetailCtx ctx{dr,
                     has_extra ? extra : nullptr,
                     has_extra ? extra_size : 0,
                     has_extra ? extra_buf_avail : -1,
                     path_info_is_ascii(path_info),
                     path_info_chars(path_info),
                     operation};
    for (const RegHandlerRow& row : kRegHandlers) {
        if (row.operation == operation) {
            row.handler(ctx, members);
            break;
        }
    }
}
