// Fuzz target: one fuzzed event record inside an otherwise valid log, so every
// input reaches the decoders. The leading bytes choose the record's shape:
//
//   0      event class: 1..5 by value mod 5; 0xF0..0xFF give the raw class 0..15
//   1      operation: bit 7 clear = the low 6 bits; set = the 16-bit value at 2
//   (2)    [only with bit 7 of byte 1] 2 bytes of operation
//   next   flags: bit 0 64-bit log, bit 1 extra-details block present,
//          bit 2 raw extra-details offset follows (4 bytes), bits 3-5 stack
//          depth, bit 6 result code follows (4 bytes), bit 7 time-zone byte follows
//   then   the optional fields above in that order, a 16-bit details size, the
//          details bytes, and the rest as the extra-details block.
//
// The details and extra-details blocks are also handed to the decoders as
// heap copies of their exact size, so an overread of either is caught even
// where the file goes on after it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "event/pml_detail_filesystem.h"
#include "event/pml_detail_network.h"
#include "event/pml_detail_process.h"
#include "event/pml_detail_profiling.h"
#include "event/pml_detail_registry.h"
#include "event/pml_event_fields.h"
#include "event/pml_names.h"
#include "facade/vesko_reader.h"
#include "format/pml_bytes.h"
#include "format/pml_records.h"
#include "fuzz_exercise.h"
#include "query/pml_casefold.h"
#include "render/pml_detail_render.h"
#include "fuzz_support.h"

namespace {

class Input {
public:
    Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    std::vector<uint8_t> take(size_t want) {
        size_t k = std::min(want, n_ - i_);
        std::vector<uint8_t> out(d_ + i_, d_ + i_ + k);
        i_ += k;
        return out;
    }
    size_t left() const { return n_ - i_; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

// An exact-size heap copy (null for an empty block).
std::unique_ptr<uint8_t[]> copy_of(const std::vector<uint8_t>& v) {
    if (v.empty()) return nullptr;
    std::unique_ptr<uint8_t[]> p(new uint8_t[v.size()]);
    std::copy(v.begin(), v.end(), p.get());
    return p;
}

void check_json(const std::string& s) {
    if (!fuzz::valid_text(s)) fuzz::fail("decoder text is not valid UTF-8", s);
    if (!fuzz::valid_json_object(s)) fuzz::fail("decoder output is not a JSON object", s);
}

// What the members tell of a needle in their display text `text` agrees with
// the text: No only where it lacks the needle, Yes only where it holds it.
// Needles: pieces of the text at a few places, and a few fixed ones.
void check_display_answers(const DetailMembers& members, const DisplayLocale& locale, int32_t tz,
                           const std::string& text) {
    std::vector<std::string> needles = {"read", "0x", "4,0", ": ", "s: r", "n/a", ", ", "e", "1", "Ab: 0", "am"};
    const size_t n = text.size();
    for (const size_t at : {size_t{0}, n / 3, n / 2, 2 * n / 3, n > 4 ? n - 4 : 0}) {
        for (const size_t len : {1, 2, 3, 5, 9, 17}) {
            if (at < n) needles.push_back(text.substr(at, len));
        }
    }
    std::string scratch;
    std::string folded_text;
    for (const std::string& raw : needles) {
        const DisplayNeedle needle(pml_fold::folded(raw));
        if (needle.empty()) continue;
        const TextAnswer answer = display_text_holds(members, needle, locale, tz, scratch);
        if (answer == TextAnswer::Maybe) continue;
        const bool holds = pml_fold::holds(pml_fold::Relation::Contains, text, needle.text, folded_text);
        if ((answer == TextAnswer::Yes) != holds)
            fuzz::fail("the members' answer on a needle differs from the display text", raw + " | " + text);
    }
}

// Every form of a decoded detail: the JSON ones are objects, all are UTF-8.
void check_members(const DetailMembers& members, int32_t tz) {
    std::string text;
    render_detail_dict_json(members, tz, text);
    check_json(text);
    text.clear();
    render_detail_typed_json(members, tz, text);
    check_json(text);
    for (std::string_view name : locale_names()) {
        text.clear();
        render_detail_text(members, *find_locale(name), tz, text);
        if (!fuzz::valid_text(text)) fuzz::fail("display text is not valid UTF-8", text);
        check_display_answers(members, *find_locale(name), tz, text);
    }
}

// The members under `key` with their types, values and dict forms, one line each.
std::string members_under(const DetailMembers& members, std::string_view key) {
    std::string out;
    for (const DetailMember& m : members) {
        if (members.key(m) != key) continue;
        out += std::to_string(static_cast<int>(m.type)) + '|' + std::to_string(m.u) + '|';
        out.append(members.text(m));
        out += '|' + std::to_string(static_cast<int>(m.dict)) + '|';
        out.append(members.dict_text(m));
        out += '\n';
    }
    return out;
}

void check_text(const std::string& s) {
    if (!fuzz::valid_text(s)) fuzz::fail("resolved text is not valid UTF-8", s);
}

// The decoders and resolvers called directly on exact-size copies.
void decode_directly(const fuzz::EventSpec& e, bool is_64bit, int32_t tz, const std::vector<uint8_t>& log,
                     int64_t event_offset) {
    static const NameLut cat_lut = build_category_lut();
    static const NameLut sub_op_lut = build_sub_operation_lut();
    const int pv = is_64bit ? 8 : 4;
    const auto detail = copy_of(e.detail);
    const auto extra = copy_of(e.extra);
    const auto size = static_cast<int32_t>(e.detail.size());
    const auto extra_size = static_cast<int32_t>(e.extra.size());
    const int32_t avail = extra ? extra_size : -1;
    DetailMembers members;
    if (detail) {
        switch (e.event_class) {
            case EVENT_CLASS_PROCESS:
                decode_process_detail(detail.get(), size, e.operation, e.tid, pv, members);
                break;
            case EVENT_CLASS_REGISTRY:
                decode_registry_detail(detail.get(), size, e.operation, extra.get(), extra_size, avail, members);
                break;
            case EVENT_CLASS_FILESYSTEM:
                decode_filesystem_detail(detail.get(), size, e.operation, extra.get(), extra_size, pv, members);
                break;
            case EVENT_CLASS_PROFILING: decode_profiling_detail(detail.get(), size, members); break;
            case EVENT_CLASS_NETWORK: {
                decode_network_detail(detail.get(), size, e.operation, members);
                std::string network_path;
                append_network_path_resolved(network_path, detail.get(), size, nullptr, nullptr);
                check_text(network_path);
                break;
            }
            default: break;
        }
        check_members(members, tz);
    }
    // The resolvers over an exact-size copy of the whole log.
    const auto file = copy_of(log);
    const auto len = static_cast<int64_t>(log.size());
    const auto depth = static_cast<uint16_t>(e.stack.size());
    const auto dsize = static_cast<uint32_t>(e.detail.size());
    const uint32_t extra_off = rd_u32(log.data() + event_offset + 48);
    check_text(extract_path(file.get(), len, event_offset, e.event_class, e.operation, depth, dsize, pv));
    check_text(resolve_category_detailed(cat_lut, sub_op_lut, pv, file.get(), len, event_offset, e.event_class,
                                         e.operation, depth, dsize, extra_off));
    decode_detail(file.get(), len, event_offset, e.event_class, e.operation, e.tid, depth, dsize, pv, members);
    check_members(members, tz);
    // A decoding for a few members gives each of them as the whole decoding does
    // (the decoders skip the work of the others: masks, value data, listings).
    using Keys = std::vector<std::string_view>;
    for (const Keys& wanted : {Keys{"Disposition", "OpenResult", "Type", "Filter", "Delete", "FileName"},
                               Keys{"Impersonating", "Data", "Granted Access", "2"}}) {
        DetailMembers some;
        for (std::string_view key : wanted) some.want(key);
        decode_detail(file.get(), len, event_offset, e.event_class, e.operation, e.tid, depth, dsize, pv, some);
        check_members(some, tz);
        for (std::string_view key : wanted) {
            if (members_under(members, key) != members_under(some, key))
                fuzz::fail("a member decoded alone differs", key);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::InputFile file;
    Input in(data, size);
    fuzz::EventSpec e;
    const uint8_t cls = in.u8();
    e.event_class = cls >= 0xF0 ? cls - 0xF0u : 1u + cls % 5u;
    const uint8_t op = in.u8();
    e.operation = (op & 0x80) ? in.u16() : static_cast<uint16_t>(op & 0x3F);
    const uint8_t flags = in.u8();
    const bool is_64bit = flags & 1;
    const bool has_extra = flags & 2;
    if (flags & 4) {
        e.raw_extra_offset = true;
        e.extra_offset = in.u32();
    }
    e.stack.assign((flags >> 3) & 7, 0x7ff600001000ULL);
    if (flags & 0x40) e.result = in.u32();
    int32_t tz = 0;
    if (flags & 0x80) tz = static_cast<int8_t>(in.u8()) * 900;
    const uint16_t detail_size = in.u16();
    e.detail = in.take(detail_size);
    if (has_extra) e.extra = in.take(std::min<size_t>(in.left(), 0xFFFF));

    fuzz::LogBuilder builder(is_64bit);
    builder.add_event(e);
    const std::vector<uint8_t> log = builder.build();
    // The event is the last record of the file.
    const int64_t extra_bytes = e.extra.empty() ? 0 : 2 + static_cast<int64_t>(e.extra.size());
    const int64_t event_offset = static_cast<int64_t>(log.size()) - 52 -
                                 static_cast<int64_t>(e.stack.size()) * (is_64bit ? 8 : 4) -
                                 static_cast<int64_t>(e.detail.size()) - extra_bytes;
    decode_directly(e, is_64bit, tz, log, event_offset);

    const std::string& path = file.write(log.data(), log.size());
    std::unique_ptr<VeskoReader> reader;
    try {
        reader = std::make_unique<VeskoReader>(path);
    } catch (const std::exception& ex) {
        fuzz::fail("a well-formed log was refused", ex.what());
    }
    fuzz::exercise_reader(*reader, tz, false);
    return 0;
}
