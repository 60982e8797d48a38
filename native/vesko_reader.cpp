#include "vesko_reader.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

VeskoReader::VeskoReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<const PmlReader>(file_path);
}

void VeskoReader::close() {
    std::atomic_store(&reader_, std::shared_ptr<const PmlReader>());
}

uint32_t VeskoReader::event_count() const {
    auto r = reader();
    return r ? r->event_count() : 0;
}

uint32_t VeskoReader::process_count() const {
    auto r = reader();
    return r ? static_cast<uint32_t>(r->process_table().size()) : 0;
}

bool VeskoReader::is_64bit() const {
    auto r = reader();
    return r ? r->is_64bit() : false;
}

int VeskoReader::pvoid_size() const {
    auto r = reader();
    return r ? r->pvoid_size() : 0;
}

const ProcessTable& VeskoReader::process_table() const {
    static const ProcessTable empty;
    // Callers hold the interpreter lock, as does close(), so the table outlives
    // the reference for as long as the caller uses it.
    const PmlReader* r = reader_.get();
    return r ? r->process_table() : empty;
}

uint64_t VeskoReader::get_event_timestamp(int64_t index) const {
    auto r = reader();
    if (!r || index < 0 || index >= static_cast<int64_t>(r->event_count())) return 0;
    const int64_t off = r->event_offsets()[static_cast<size_t>(index)];
    if (off < 0 || off + pml_event::HEADER_SIZE > r->mmap_size()) return 0;
    return rd_u64(r->mmap_data() + off + pml_event::OFF_DATE);
}

namespace {

std::string os_name(const PmlHeader& h) {
    const uint32_t major = h.windows_major_number, minor = h.windows_minor_number;
    std::string name;
    if (major == 6 && minor == 0) name = "Windows Vista";
    else if (major == 6 && minor == 1) name = "Windows 7";
    else if (major == 6 && minor == 2) name = "Windows 8";
    else if (major == 6 && minor == 3) name = "Windows 8.1";
    else if (major == 10 && minor == 0)
        name = h.windows_build_number >= 22000 ? "Windows 11" : "Windows 10";
    else name = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

std::string memory_text(uint64_t bytes) {
    double gb = static_cast<double>(bytes) * std::ldexp(1.0, -30);
    gb = std::trunc(gb * 100) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", gb);
    return buf;
}

}  // namespace

std::unordered_map<std::string, std::string> VeskoReader::system_details() const {
    std::unordered_map<std::string, std::string> out;
    auto r = reader();
    if (!r) return out;
    const PmlHeader& h = r->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = os_name(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = memory_text(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

// ---------------------------------------------------------------------------
// Batch projection

namespace {

struct FieldSpec {
    std::string_view name;  // canonical name, owned by the field registry
    int32_t field_id;
    pml_pre::FieldCategory category;
};

constexpr std::string_view kEventIndex = "event_index";

}  // namespace

std::vector<EventOutput> VeskoReader::read_events_batch(const std::vector<int64_t>& indices,
                                                        const std::vector<std::string>& select_fields,
                                                        int32_t tz_offset_seconds) const {
    std::vector<EventOutput> result;
    auto r = reader();
    if (!r || indices.empty()) return result;

    std::vector<FieldSpec> specs;
    specs.reserve(select_fields.size());
    const auto& registry = pml_pre::field_registry();
    for (const std::string& name : select_fields) {
        const std::string canonical = pml_pre::normalize_field_name(name);
        auto it = canonical.empty() ? registry.end() : registry.find(canonical);
        if (it == registry.end()) throw std::invalid_argument("Unknown field: '" + name + "'");
        if (it->second.field_id == pml_pre::FID_EVENT_INDEX) continue;  // always first anyway
        specs.push_back({it->first, it->second.field_id,
                         pml_pre::get_field_category(it->second.field_id)});
    }

    const uint8_t* buf = r->mmap_data();
    const int64_t buf_len = r->mmap_size();
    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const int pvsz = r->pvoid_size();
    const HostnameTable& hostnames = r->hostnames();
    const PortTable& ports = r->ports();

    result.reserve(indices.size());
    for (const int64_t index : indices) {
        if (index < 0 || index >= count)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(count) + ")");
        const int64_t off = offsets[static_cast<size_t>(index)];
        if (off < 0 || off + pml_event::HEADER_SIZE > buf_len)
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
        const uint8_t* evt = buf + off;
        const uint32_t process_index = rd_u32(evt + pml_event::OFF_PROCESS_INDEX);
        const uint32_t tid = rd_u32(evt + pml_event::OFF_TID);
        const uint32_t event_class = rd_u32(evt + pml_event::OFF_EVENT_CLASS);
        const uint16_t operation = rd_u16(evt + pml_event::OFF_OPERATION);
        const uint64_t duration = rd_u64(evt + pml_event::OFF_DURATION);
        const uint64_t date = rd_u64(evt + pml_event::OFF_DATE);
        const uint32_t result_code = rd_u32(evt + pml_event::OFF_RESULT);
        const uint16_t depth = rd_u16(evt + pml_event::OFF_STACK_DEPTH);
        const uint32_t details_size = rd_u32(evt + pml_event::OFF_DETAILS_SIZE);
        const uint32_t extra_det_off = rd_u32(evt + pml_event::OFF_EXTRA_DETAILS);

        // Sub-operation byte of file-system events, protocol of network events.
        const int64_t detail_start = off + pml_event::HEADER_SIZE + static_cast<int64_t>(depth) * pvsz;
        int32_t sub_operation = -1;
        const char* protocol = nullptr;
        if (event_class == EVENT_CLASS_FILESYSTEM && details_size != 0 && detail_start < buf_len)
            sub_operation = buf[detail_start];
        else if (event_class == EVENT_CLASS_NETWORK && details_size > 1 && detail_start + 2 <= buf_len)
            protocol = (buf[detail_start] & 0x4) ? "TCP" : "UDP";

        const PmlProcessInfo* proc = r->get_process(process_index);

        std::string path_str, category_str, detail_str;
        bool path_done = false, category_done = false, detail_done = false;
        auto get_path = [&]() -> const std::string& {
            if (!path_done) {
                path_done = true;
                if (event_class == EVENT_CLASS_NETWORK) {
                    if (details_size != 0 && detail_start + static_cast<int64_t>(details_size) <= buf_len)
                        path_str = extract_network_path_resolved(buf + detail_start, details_size,
                                                                 &hostnames, &ports);
                } else {
                    path_str = extract_path(buf, buf_len, off, event_class, operation, depth,
                                            details_size, pvsz);
                }
            }
            return path_str;
        };
        auto get_category = [&]() -> const std::string& {
            if (!category_done) {
                category_done = true;
                category_str = resolve_category_detailed(cat_lut_, sub_op_lut_, pvsz, buf, buf_len, off,
                                                         event_class, operation, depth, details_size,
                                                         extra_det_off);
            }
            return category_str;
        };
        auto get_detail = [&]() -> const std::string& {
            if (!detail_done) {
                detail_done = true;
                detail_str = extract_detail_json(buf, buf_len, off, event_class, operation, tid, depth,
                                                 details_size, pvsz, tz_offset_seconds);
            }
            return detail_str;
        };

        EventOutput out;
        out.reserve(specs.size() + 1);
        out.emplace_back(kEventIndex, OutputValue(std::in_place_type<int64_t>, index));
        for (const FieldSpec& f : specs) {
            OutputValue v;
            switch (f.field_id) {
                case pml_pre::FID_EVENT_CLASS: v = pml_fmt::format_event_class(event_class); break;
                case pml_pre::FID_OPERATION_EXACT:
                case pml_pre::FID_OPERATION_REGEX:
                    v = pml_fmt::format_operation(event_class, operation, sub_operation,
                                                  event_class == EVENT_CLASS_FILESYSTEM && fs_has_sub_op(operation),
                                                  protocol, op_lut_, sub_op_lut_);
                    break;
                case pml_pre::FID_RESULT_EXACT:
                case pml_pre::FID_RESULT_REGEX: v = pml_fmt::format_result(result_code, err_lut_); break;
                case pml_pre::FID_DURATION:
                    v = pml_fmt::format_duration(duration, result_code, err_lut_);
                    break;
                case pml_pre::FID_TIMESTAMP: v = pml_fmt::format_timestamp(date, tz_offset_seconds); break;
                case pml_pre::FID_TID: v = static_cast<int64_t>(tid); break;
                case pml_pre::FID_PROCESS_INDEX: v = static_cast<int64_t>(process_index); break;
                case pml_pre::FID_PROCESS_NAME: v = proc ? proc->process_name : std::string(); break;
                case pml_pre::FID_PID: v = static_cast<int64_t>(proc ? proc->process_id : 0); break;
                case pml_pre::FID_PARENT_PID:
                    v = static_cast<int64_t>(proc ? proc->parent_process_id : 0);
                    break;
                case pml_pre::FID_IMAGE_PATH: v = proc ? proc->image_path : std::string(); break;
                case pml_pre::FID_COMMAND_LINE: v = proc ? proc->command_line : std::string(); break;
                case pml_pre::FID_USER: v = proc ? proc->user : std::string(); break;
                case pml_pre::FID_COMPANY: v = proc ? proc->company : std::string(); break;
                case pml_pre::FID_VERSION: v = proc ? proc->version : std::string(); break;
                case pml_pre::FID_DESCRIPTION: v = proc ? proc->description : std::string(); break;
                case pml_pre::FID_INTEGRITY: v = proc ? proc->integrity : std::string(); break;
                case pml_pre::FID_SESSION: v = static_cast<int64_t>(proc ? proc->session_number : 0); break;
                case pml_pre::FID_AUTHENTICATION_ID:
                    v = pml_fmt::format_auth_id(proc ? proc->authentication_id : 0);
                    break;
                case pml_pre::FID_VIRTUALIZED:
                    if (!proc || proc->is_virtualized == 0) v = false;
                    else if (proc->is_virtualized == 1) v = true;
                    else v = std::string("n/a");
                    break;
                case pml_pre::FID_IS_64_BIT: v = proc ? proc->is_64bit : false; break;
                case pml_pre::FID_PATH: v = get_path(); break;
                case pml_pre::FID_CATEGORY: v = get_category(); break;
                case pml_pre::FID_DETAIL: v = get_detail(); break;
                case pml_pre::FID_STACKTRACE: {
                    std::vector<uint64_t> frames(depth, 0);
                    const int64_t first = off + pml_event::HEADER_SIZE;
                    for (int64_t s = 0; s < depth; ++s) {
                        const int64_t end = first + (s + 1) * pvsz;
                        if (end > buf_len) break;  // later frames lie past the file too
                        const uint8_t* p = buf + end - pvsz;
                        frames[static_cast<size_t>(s)] = pvsz == 8 ? rd_u64(p) : rd_u32(p);
                    }
                    v = std::move(frames);
                    break;
                }
                default: break;  // ids without a value give the empty text
            }
            out.emplace_back(f.name, std::move(v));
        }
        result.push_back(std::move(out));
    }
    return result;
}
