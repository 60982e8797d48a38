#include "event/pml_detail_network.h"

#include <cstdlib>
#include <string_view>

#include "event/pml_detail_common.h"
#include "format/pml_bytes.h"

namespace {

constexpr int64_t kKeyValueListOffset = 44;
constexpr uint16_t kOpAccept = 4;
constexpr uint16_t kOpConnect = 5;

// Keys of the connection set-up that Accept and Connect do not show.
constexpr std::string_view kConnectHiddenKeys[] = {"sndwinscale", "seqnum", "connid"};

bool is_decimal(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Reads one NUL-terminated UTF-16 string at the cursor, ending early when no
// whole unit remains, and moves past it and its terminator (the terminator
// counts even when the block ended first, leaving the cursor at the end).
std::string next_utf16_string(DetailReader& r) {
    const uint8_t* start = r.data + r.pos;
    int units = 0;
    bool terminated = false;
    while (r.has(2)) {
        if (r.u16() == 0) {
            terminated = true;
            break;
        }
        ++units;
    }
    if (!terminated) r.skip(2);
    return utf16le_to_utf8(start, units);
}

}  // namespace

void decode_network_detail(const uint8_t* detail, int32_t details_size, uint16_t operation,
                           DetailMembers& members) {
    if (detail == nullptr || details_size < 8) return;
    DetailReader r(detail, details_size);
    r.skip(4);
    members.add_unsigned("Length", r.u32(), kGrouped, DictForm::Number);

    const bool hide_connect_keys = operation == kOpAccept || operation == kOpConnect;
    r.skip(kKeyValueListOffset - r.pos);
    while (r.size - r.pos > 1) {
        DetailReader peek = r;
        if (peek.u16() == 0) break;  // an empty key ends the list
        std::string key = next_utf16_string(r);
        if (r.size - r.pos <= 1) break;
        std::string value = next_utf16_string(r);
        if (key.empty()) continue;
        if (hide_connect_keys) {
            bool hidden = false;
            for (std::string_view k : kConnectHiddenKeys) hidden = hidden || key == k;
            if (hidden) continue;
        }
        if (is_decimal(value)) {
            // Saturates at the largest 64-bit value, as the C parser does.
            members.add_unsigned({}, std::strtoull(value.c_str(), nullptr, 10), 0, DictForm::Number);
        } else {
            members.add_text({}, value);
        }
        members.copy_key(key);
    }
}
