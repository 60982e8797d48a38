#include "pml_event_view.h"

#include "pml_filter_core.h"
#include "pml_format.h"

void EventView::resolve_selector() const {
    if (!first_use(kSelector)) return;
    const uint8_t* buf = src_->buf;
    const int64_t pos = h_.detail_start;
    sub_operation_ = -1;
    protocol_ = 0;
    if (h_.event_class == EVENT_CLASS_FILESYSTEM && h_.details_size != 0 && pos < src_->buf_len)
        sub_operation_ = buf[pos];
    else if (h_.event_class == EVENT_CLASS_NETWORK && h_.details_size > 1 && pos + 2 <= src_->buf_len)
        protocol_ = (buf[pos] & 0x4) ? 1 : 2;
}

const std::string& EventView::result() const {
    if (first_use(kResult)) pml_fmt::format_result_into(result_, h_.result_code, *src_->err_lut);
    return result_;
}

const std::string& EventView::detail() const {
    if (first_use(kDetail))
        detail_ = extract_detail_json(src_->buf, src_->buf_len, h_.off, h_.event_class, h_.operation, h_.tid, h_.depth,
                                      h_.details_size, src_->pvoid_size, src_->tz_offset_seconds);
    return detail_;
}

const PmlProcessInfo* EventView::process() const {
    if (first_use(kProcess)) process_ = src_->reader->get_process(h_.process_index);
    return process_;
}

// ---------------------------------------------------------------------------
// Where a filter reads an event differently from a display. Filters test
// what the log itself holds, and must give the same answer whatever name
// tables a log carries and however a text is later refined:
//  - operation: a sub-operation byte of 0 keeps the operation's own name in
//    filters (a display shows the sub-operation's name where 0 has one, as
//    PlugAndPlay's StartDevice);
//  - path: network endpoints as numeric addresses and ports in filters, with
//    the host and service names the log recorded in a display;
//  - category: the class/operation table alone in filters, refined by the
//    detail blocks (creations, renames, directory queries...) in a display.
// Everything else reads the same for both uses.

const std::string& EventView::operation() const {
    if (!first_use(kOperation)) return operation_;
    static const char* const kProtocols[] = {nullptr, "TCP", "UDP"};
    int32_t sub_operation = this->sub_operation();
    if (use_ == EventUse::Filter && sub_operation == 0) sub_operation = -1;
    const bool has_sub_ops = h_.event_class == EVENT_CLASS_FILESYSTEM && fs_has_sub_op(h_.operation);
    pml_fmt::format_operation_into(operation_, h_.event_class, h_.operation, sub_operation, has_sub_ops,
                                   kProtocols[protocol()], *src_->op_lut, *src_->sub_op_lut);
    return operation_;
}

const std::string& EventView::path() const {
    if (!first_use(kPath)) return path_;
    if (use_ == EventUse::Display && h_.event_class == EVENT_CLASS_NETWORK) {
        const PmlReader& r = *src_->reader;
        if (h_.details_size != 0 && h_.detail_start + static_cast<int64_t>(h_.details_size) <= src_->buf_len)
            path_ = extract_network_path_resolved(src_->buf + h_.detail_start, h_.details_size, &r.hostnames(),
                                                  &r.ports());
        else
            path_.clear();
        return path_;
    }
    path_ = extract_path(src_->buf, src_->buf_len, h_.off, h_.event_class, h_.operation, h_.depth, h_.details_size,
                         src_->pvoid_size);
    return path_;
}

const std::string& EventView::category() const {
    if (!first_use(kCategory)) return category_;
    if (use_ == EventUse::Filter) {
        auto it = src_->category_lut->find(lut_key(h_.event_class, h_.operation));
        if (it != src_->category_lut->end()) category_.assign(it->second);
        else category_.clear();
        return category_;
    }
    category_ = resolve_category_detailed(*src_->category_lut, *src_->sub_op_lut, src_->pvoid_size, src_->buf,
                                          src_->buf_len, h_.off, h_.event_class, h_.operation, h_.depth,
                                          h_.details_size, h_.extra_det_off);
    return category_;
}
