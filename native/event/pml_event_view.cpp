#include "event/pml_event_view.h"

#include "event/pml_event_fields.h"
#include "render/pml_detail_render.h"

const DetailMembers& EventView::detail_members() const {
    DetailMembers& members = texts().members;
    if (first_use(kMembers))
        decode_detail(src_->buf, src_->buf_len, h_.off, h_.event_class, h_.operation, h_.tid, h_.depth,
                      h_.details_size, src_->pvoid_size, members);
    return members;
}

const DetailMembers& EventView::detail_members_for(std::string_view key) const {
    // An empty key asks for every member.
    if (key.empty() || (resolved_ & kMembers)) return detail_members();
    // The view keeps the keys asked for: after the first events, one decoding serves every member column.
    DetailMembers& members = texts().members_for;
    const bool new_key = !members.asked_for(key);
    if (new_key) members.want(key);
    if (first_use(kMembersFor) || new_key) {
        decode_detail(src_->buf, src_->buf_len, h_.off, h_.event_class, h_.operation, h_.tid, h_.depth,
                      h_.details_size, src_->pvoid_size, members);
    }
    return members;
}

const std::string& EventView::detail() const {
    std::string& detail = texts().detail;
    if (first_use(kDetail)) {
        detail.clear();
        render_detail_dict_json(detail_members(), src_->tz_offset_seconds, detail);
    }
    return detail;
}

const std::string& EventView::detail_text() const {
    std::string& text = texts().detail_text;
    if (first_use(kDetailText)) {
        text.clear();
        render_detail_text(detail_members(), src_->locale ? *src_->locale : default_locale(), src_->tz_offset_seconds,
                           text);
    }
    return text;
}

TextAnswer EventView::detail_text_holds(const DisplayNeedle& needle) const {
    if ((resolved_ & kDetailText) != 0) return TextAnswer::Maybe;  // rendered already: the search is as cheap
    // The text's buffer, not yet in use for this event, holds the value rendered for the test.
    return display_text_holds(detail_members(), needle, src_->locale ? *src_->locale : default_locale(),
                              src_->tz_offset_seconds, texts().detail_text);
}

namespace {

// The path of the event with header `h`, appended to `out` (a std::string or
// a TextOut): network endpoints with their names in a display.
template <typename Out>
void write_path(Out& out, const EventSource& src, const EventHeader& h, EventUse use) {
    if (names_endpoints(use) && h.event_class == EVENT_CLASS_NETWORK) {
        if (h.details_size != 0 && h.detail_start + static_cast<int64_t>(h.details_size) <= src.buf_len)
            append_network_path_resolved(out, src.buf + h.detail_start, h.details_size, &src.reader->hostnames(),
                                         &src.reader->ports());
        return;
    }
    append_path(out, src.buf, src.buf_len, h.off, h.event_class, h.operation, h.depth, h.details_size,
                src.pvoid_size);
}

}  // namespace

const std::string& EventView::path() const {
    std::string& path = texts().path;
    if (first_use(kPath)) {
        path.clear();
        write_path(path, *src_, h_, use_);
    }
    return path;
}

void EventView::append_path(TextOut& out) const {
    if (resolved_ & kPath) out.append(texts().path);
    else write_path(out, *src_, h_, use_);
}

const std::string& EventView::category() const {
    std::string& category = texts().category;
    if (!first_use(kCategory)) return category;
    if (!refines_category(use_)) {
        auto it = src_->category_lut->find(lut_key(h_.event_class, h_.operation));
        if (it != src_->category_lut->end()) category.assign(it->second);
        else category.clear();
        return category;
    }
    category = resolve_category_detailed(*src_->category_lut, *src_->sub_op_lut, src_->pvoid_size, src_->buf,
                                         src_->buf_len, h_.off, h_.event_class, h_.operation, h_.depth,
                                         h_.details_size, h_.extra_det_off);
    return category;
}
