// One event as every consumer sees it: the 52-byte header decoded once into
// an EventHeader, and an EventView that resolves the event's texts (operation,
// result, path, category, detail) and its process on first use and keeps them
// until it moves to the next event. The row projection, the column projection
// and the filter workers all read events through it; the few ways a filter
// reads an event differently from a display are chosen by EventUse, in one
// place (names_endpoints, refines_category below).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/pml_text_out.h"
#include "event/pml_detail_members.h"
#include "event/pml_names.h"
#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "format/pml_reader.h"
#include "format/pml_records.h"
#include "render/pml_detail_render.h"
#include "render/pml_display.h"

// The fixed header of one event record.
struct EventHeader {
    int64_t index = 0;  // position in the event list
    int64_t off = 0;    // file offset of the record
    uint32_t process_index = 0;
    uint32_t tid = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t date = 0;
    uint32_t result_code = 0;
    uint16_t depth = 0;  // stack frames after the header
    uint32_t details_size = 0;
    uint32_t extra_det_off = 0;
    int64_t detail_start = 0;  // file offset of the details block
};

// False when the event's offset is unusable (negative, or its header would
// extend past the mapping).
inline bool event_readable(int64_t off, int64_t buf_len) {
    return off >= 0 && off + pml_layout::event::HEADER_SIZE <= buf_len;
}

// The header of the event `index` at `off`; the caller has checked it with
// event_readable.
inline EventHeader decode_event_header(const uint8_t* buf, int64_t index, int64_t off, int pvoid_size) {
    const uint8_t* evt = buf + off;
    EventHeader h;
    h.index = index;
    h.off = off;
    h.process_index = rd_u32(evt + pml_layout::event::PROCESS_INDEX.offset);
    h.tid = rd_u32(evt + pml_layout::event::TID.offset);
    h.event_class = rd_u32(evt + pml_layout::event::EVENT_CLASS.offset);
    h.operation = rd_u16(evt + pml_layout::event::OPERATION.offset);
    h.duration = rd_u64(evt + pml_layout::event::DURATION.offset);
    h.date = rd_u64(evt + pml_layout::event::DATE.offset);
    h.result_code = rd_u32(evt + pml_layout::event::RESULT.offset);
    h.depth = rd_u16(evt + pml_layout::event::STACK_DEPTH.offset);
    h.details_size = rd_u32(evt + pml_layout::event::DETAILS_SIZE.offset);
    h.extra_det_off = rd_u32(evt + pml_layout::event::EXTRA_DETAILS_OFFSET.offset);
    h.detail_start = pml_layout::event::detail_start(off, h.depth, pvoid_size);
    return h;
}

// What the views of one call read: the mapped file, the name tables of the
// reader facade, and the reader itself for processes and host and port
// names. Filled once per call; only read afterwards, by any number of threads.
struct DisplayLocale;

struct EventSource {
    const PmlReader* reader = nullptr;  // needed for process() and the display path
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    int32_t pvoid_size = 8;
    int32_t tz_offset_seconds = 0;  // times inside detail texts
    const DisplayLocale* locale = nullptr;  // of the detail's display text; null: the default (en-US)
    const NameLut* op_lut = nullptr;
    const NameLut* sub_op_lut = nullptr;
    const NameLut* err_lut = nullptr;
    const NameLut* category_lut = nullptr;

    // The reader's mapping and sizes, and the facade's tables.
    void set(const PmlReader& r, const NameLut& ops, const NameLut& sub_ops, const NameLut& errors,
             const NameLut& categories, int32_t tz) {
        reader = &r;
        buf = r.mmap_data();
        buf_len = r.mmap_size();
        pvoid_size = r.pvoid_size();
        tz_offset_seconds = tz;
        op_lut = &ops;
        sub_op_lut = &sub_ops;
        err_lut = &errors;
        category_lut = &categories;
    }
};

// Whether an event is read for showing it or for testing a filter on it.
enum class EventUse : uint8_t { Display, Filter };

// Where a filter reads an event differently from a display; everything else
// reads the same for both uses. Filters test what the log itself holds, so
// a filter gives the same answer whatever name tables a log carries and
// however a display refines a text:
//  - path: network endpoints as numeric addresses and ports in filters, with
//    the host and service names the log recorded in a display;
//  - category: the class/operation table alone in filters, refined by the
//    detail blocks (creations, renames, directory queries...) in a display.
constexpr bool names_endpoints(EventUse use) { return use == EventUse::Display; }
constexpr bool refines_category(EventUse use) { return use == EventUse::Display; }

// One event, its texts resolved on first use. A view is reused from event to
// event (load), keeping the storage of its texts. Movable, not copyable; not
// shared between threads.
class EventView {
public:
    EventView(const EventSource& src, EventUse use) : src_(&src), use_(use) {}

    // Moves to the event `index` at `off`, which event_readable accepted.
    void load(int64_t index, int64_t off) {
        h_ = decode_event_header(src_->buf, index, off, src_->pvoid_size);
        resolved_ = 0;
        // Projections show process fields of nearly every event; filters
        // test processes through masks over the table and rarely need it.
        if (use_ == EventUse::Display) resolve_process();
    }

    const EventHeader& header() const { return h_; }
    // The raw record, for comparisons at a header offset.
    const uint8_t* record() const { return src_->buf + h_.off; }

    // First detail byte of a file-system event whose operation has
    // sub-operations (fs_has_sub_op) and details; -1 otherwise.
    int32_t sub_operation() const {
        resolve_selector();
        return sub_operation_;
    }
    // Network events: 1 TCP, 2 UDP; 0 for other events.
    int protocol() const {
        resolve_selector();
        return protocol_;
    }
    // Key of the operation text: class, operation, sub-operation and
    // protocol, which are all it depends on.
    uint64_t operation_key() const {
        return static_cast<uint64_t>(h_.event_class) << 32 | static_cast<uint64_t>(h_.operation) << 16 |
               static_cast<uint64_t>(sub_operation() + 1) << 2 | static_cast<uint64_t>(protocol());
    }

    const std::string& operation() const;
    const std::string& result() const;
    const std::string& path() const;
    // The path appended through `out`, without keeping it in the view (a
    // column of paths reads each once).
    void append_path(TextOut& out) const;
    const std::string& category() const;
    // The detail: its typed members, the dict's JSON text, and the display
    // text in the source's locale.
    const DetailMembers& detail_members() const;
    // The members under `key` (and maybe others): the whole detail when it is
    // decoded already, else a decoding that skips the work of members not
    // asked for through this view.
    const DetailMembers& detail_members_for(std::string_view key) const;
    const std::string& detail() const;
    const std::string& detail_text() const;
    // Whether detail_text() holds `needle`, as far as the members tell without
    // rendering it (see display_text_holds); Maybe once it is rendered.
    TextAnswer detail_text_holds(const DisplayNeedle& needle) const;
    // The event's process; null when the table has none of its index.
    const PmlProcessInfo* process() const {
        if (!(resolved_ & kProcess)) resolve_process();
        return process_;
    }

private:
    // Bits of resolved_.
    enum : uint16_t { kSelector = 1, kOperation = 2, kResult = 4, kPath = 8,
                      kCategory = 16, kDetail = 32, kProcess = 64, kMembers = 128, kDetailText = 256,
                      kMembersFor = 512 };
    bool first_use(uint16_t bit) const {
        if (resolved_ & bit) return false;
        resolved_ = static_cast<uint16_t>(resolved_ | bit);
        return true;
    }
    void resolve_selector() const {
        if (!first_use(kSelector)) return;
        const int64_t pos = h_.detail_start;
        sub_operation_ = -1;
        protocol_ = 0;
        if (h_.event_class == EVENT_CLASS_FILESYSTEM && fs_has_sub_op(h_.operation) && h_.details_size != 0 &&
            pos + pml_layout::fs_detail::SUB_OPERATION.offset < src_->buf_len)
            sub_operation_ = src_->buf[pos + pml_layout::fs_detail::SUB_OPERATION.offset];
        else if (h_.event_class == EVENT_CLASS_NETWORK && h_.details_size > 1 && pos + 2 <= src_->buf_len)
            protocol_ = (src_->buf[pos] & 0x4) ? 1 : 2;
    }
    void resolve_process() const {
        process_ = src_->reader->get_process(h_.process_index);
        resolved_ = static_cast<uint16_t>(resolved_ | kProcess);
    }

    const EventSource* src_;
    EventUse use_;
    EventHeader h_;
    mutable uint16_t resolved_ = 0;  // kSelector... bits of the values below that are current
    mutable int32_t sub_operation_ = -1;
    mutable int protocol_ = 0;
    mutable const PmlProcessInfo* process_ = nullptr;
    // The texts live apart, made on the first text the view resolves and
    // reused for every later event: a view that only reads the header and
    // the process stays small, which keeps a block of views in the cache.
    struct Texts {
        std::string operation;
        std::string result;
        std::string path;
        std::string category;
        std::string detail;
        std::string detail_text;
        DetailMembers members;
        DetailMembers members_for;  // of the keys asked for (detail_members_for)
    };
    Texts& texts() const {
        if (!texts_) texts_ = std::make_unique<Texts>();
        return *texts_;
    }
    mutable std::unique_ptr<Texts> texts_;
};

// The operation and result texts are resolved here, inline: a filter on
// them tests every event of a scan.

inline const std::string& EventView::operation() const {
    std::string& operation = texts().operation;
    if (!first_use(kOperation)) return operation;
    static const char* const kProtocols[] = {nullptr, "TCP", "UDP"};
    const int32_t sub_operation = this->sub_operation();
    const bool has_sub_ops = h_.event_class == EVENT_CLASS_FILESYSTEM && fs_has_sub_op(h_.operation);
    pml_fmt::format_operation_into(operation, h_.event_class, h_.operation, sub_operation, has_sub_ops,
                                   kProtocols[protocol()], *src_->op_lut, *src_->sub_op_lut);
    return operation;
}

inline const std::string& EventView::result() const {
    std::string& result = texts().result;
    if (first_use(kResult)) pml_fmt::format_result_into(result, h_.result_code, *src_->err_lut);
    return result;
}
