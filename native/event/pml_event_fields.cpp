/*
 * Resolves three things for one event record in the mapped log: its display path, its access
 * category and its typed detail members. Each entry point first finds the event's detail and
 * extra-details blocks with locate_event_blocks and then branches on the event class. Registry,
 * file-system and process paths are counted strings at offsets that depend on the class, the
 * operation and the pointer size. Network paths are built from a 44-byte endpoint header. The
 * category starts from the class/operation table and is refined by registry and create
 * dispositions, sub-operation names or control codes. The path appenders are templates, so
 * std::string and TextOut share one body.
 */
#include "event/pml_event_fields.h"

#include <iterator>
#include <string_view>

#include "common/pml_digits.h"
#include "event/pml_detail_common.h"
#include "event/pml_detail_filesystem.h"
#include "event/pml_detail_network.h"
#include "event/pml_detail_process.h"
#include "event/pml_detail_profiling.h"
#include "event/pml_detail_registry.h"
#include "format/pml_bytes.h"
#include "format/pml_layout.h"

namespace {

// Layout of the endpoint header: a flags word at 0, source and destination addresses of 16 bytes
// each at 8 and 24, and the source and destination ports at 40 and 42.
constexpr int64_t kNetworkEndpointsSize = 44;
constexpr uint16_t kNetSrcIpv4 = 0x1;
constexpr uint16_t kNetDstIpv4 = 0x2;
constexpr uint16_t kNetTcp = 0x4;

// Operation numbers are only compared within their own class, so the process and registry codes of
// 0 do not clash.
constexpr uint16_t kOpProcessDefined = 0;
constexpr uint16_t kOpProcessCreate = 1;
constexpr uint16_t kOpLoadImage = 5;
constexpr uint16_t kOpRegOpenKey = 0;
constexpr uint16_t kOpRegCreateKey = 1;
constexpr uint16_t kOpCreateFile = FS_CREATE_FILE;
constexpr uint16_t kOpDirectoryControl = FS_DIRECTORY_CONTROL;
constexpr uint16_t kOpFileSystemControl = FS_FILE_SYSTEM_CONTROL;
// The value of the sub-operation byte at offset 0 of a file-system block.
constexpr uint8_t kSubOpQueryDirectory = 1;

constexpr std::string_view kCatWrite = "Write";
constexpr std::string_view kCatReadMetadata = "Read Metadata";

// ASCII strings take one byte per character and the others two; 10 non-ASCII characters span 20
// bytes.
int64_t path_byte_length(uint16_t info) {
    return path_info_is_ascii(info) ? path_info_chars(info) : 2 * static_cast<int64_t>(path_info_chars(info));
}

// Bytes between the registry path-information word and the path characters,
// by registry operation; operations past the table skip nothing.
constexpr uint8_t kRegistrySkipBytes[] = {
    6,   // RegOpenKey
    6,   // RegCreateKey
    0,   // RegCloseKey
    10,  // RegQueryKey
    14,  // RegSetValue
    10,  // RegQueryValue
    14,  // RegEnumValue
    14,  // RegEnumKey
    14,  // RegSetInfoKey
    0,   // RegDeleteKey
    0,   // RegDeleteValue
    0,   // RegFlushKey
    2,   // RegLoadKey
    0,   // RegUnloadKey
    2,   // RegRenameKey
    0,   // RegQueryMultipleValueKey
    0,   // RegSetKeySecurity
    0,   // RegQueryKeySecurity
    6,   // Unknown1
    6,   // RegRestorekey
    6,   // Unknown3
};

// An operation past the table skips 0 bytes. For operation 4 (RegSetValue), the path text starts
// at 2 + 14 = 16.
int registry_skip_bytes(uint16_t operation) {
    return operation < std::size(kRegistrySkipBytes) ? kRegistrySkipBytes[operation] : 0;
}

// Appends the counted string whose path-information word lies at
// `info_pos` and whose characters start at `text_pos`; nothing when the
// block is below `min_size`.
template <typename Out>
void append_counted_path(Out& out, const DetailReader& block, int64_t min_size, int64_t info_pos,
                         int64_t text_pos) {
    // The block must reach `min_size`; block.size is also passed on to append_pml_string as the
    // limit for the characters.
    if (block.size < min_size) return;
    uint16_t info = block.u16_at(info_pos);
    // A count of zero appends nothing.
    if (path_info_chars(info) == 0) return;
    append_pml_string(out, block.data, text_pos, block.size, path_info_is_ascii(info), path_info_chars(info));
}

template <typename Out>
void append_registry_path(Out& out, const DetailReader& block, uint16_t operation) {
    // The registry path-information word sits at offset 0, so the block only has to hold those 2
    // bytes.
    append_counted_path(out, block, 2, 0, 2 + registry_skip_bytes(operation));
}

template <typename Out>
void append_filesystem_path(Out& out, const DetailReader& block, uint16_t operation, int pvoid_size) {
    // Both offsets depend on the pointer size of the logged system.
    const int64_t info_pos = pml_layout::fs_detail::PATH_INFO.at(pvoid_size);
    const int64_t text_pos = pml_layout::fs_detail::PATH.at(pvoid_size);
    const size_t start = out.size();
    // Using text_pos as the minimum size makes sure that the block reaches the first character of
    // the path.
    append_counted_path(out, block, text_pos, info_pos, text_pos);
    // A directory query names the queried file or pattern after the path.
    if (operation != kOpDirectoryControl || out.size() == start || block.u8_at(0) != kSubOpQueryDirectory) return;
    // The second counted string's information word follows the path's bytes directly.
    const int64_t dir_pos = text_pos + path_byte_length(block.u16_at(info_pos));
    if (block.size < dir_pos + 2) return;
    uint16_t dir_info = block.u16_at(dir_pos);
    if (path_info_chars(dir_info) == 0) return;
    const size_t joint = out.size();
    // The separator is added only when the path doesn't already end in one: "C:\" and "*.txt" give
    // "C:\*.txt", while "C:\dir" and "a" give "C:\dir\a".
    if (out.data()[out.size() - 1] != '\\') out.push_back('\\');
    const size_t name_at = out.size();
    append_pml_string(out, block.data, dir_pos + 2, block.size, path_info_is_ascii(dir_info),
                      path_info_chars(dir_info));
    // Also removes the separator added above.
    if (out.size() == name_at) out.resize(joint);  // no name: the path alone
}

template <typename Out>
void append_process_path(Out& out, const DetailReader& block, uint16_t operation, int pvoid_size) {
    if (operation == kOpProcessDefined || operation == kOpProcessCreate) {
        // The image path's information word is at 46 and its text starts at 52 or later, so a
        // shorter block has no path.
        if (block.size < 52) return;
        // Two variable fields of the lengths at 44 and 45 precede the image path.
        const int64_t text_pos = 52 + static_cast<int64_t>(block.u8_at(44)) + block.u8_at(45);
        append_counted_path(out, block, 52, 46, text_pos);
        return;
    }
    if (operation == kOpLoadImage) {
        const int64_t p = pvoid_size;
        // With 8-byte pointers the information word is at 12 and the text at 16; with 4-byte
        // pointers they are at 8 and 12.
        append_counted_path(out, block, p + 8, p + 4, p + 8);
    }
}

// Dotted decimal.
template <typename Out>
void append_ipv4(Out& out, const uint8_t* a) {
    for (int k = 0; k < 4; ++k) {
        if (k != 0) out.push_back('.');
        pml_digits::append_decimal(out, a[k]);
    }
}

// Eight groups of four lowercase hexadecimal digits, none left out.
template <typename Out>
void append_ipv6(Out& out, const uint8_t* a) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        // A colon goes before every group but the first, and zero groups are never shortened, so
        // loopback prints as seven "0000" groups and then "0001".
        if (k != 0 && k % 2 == 0) out.push_back(':');
        out.push_back(kHex[a[k] >> 4]);
        out.push_back(kHex[a[k] & 0xF]);
    }
}

// The two addresses point into the detail block, 16 bytes each; an IPv4 address is printed from
// its first four bytes.
struct NetworkEndpoints {
    bool tcp = false;
    bool src_ipv4 = false;
    bool dst_ipv4 = false;
    const uint8_t* src_addr = nullptr;
    const uint8_t* dst_addr = nullptr;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
};

// Caller guarantees at least 44 bytes.
NetworkEndpoints read_endpoints(const uint8_t* detail) {
    // The reader is limited to the 44 header bytes that the caller has checked.
    DetailReader r(detail, static_cast<int32_t>(kNetworkEndpointsSize));
    NetworkEndpoints ep;
    uint16_t flags = r.u16();
    ep.tcp = (flags & kNetTcp) != 0;
    ep.src_ipv4 = (flags & kNetSrcIpv4) != 0;
    ep.dst_ipv4 = (flags & kNetDstIpv4) != 0;
    ep.src_addr = detail + 8;
    ep.dst_addr = detail + 24;
    // Moves from offset 2, just after the flags word, to the ports at offset 40.
    r.skip(38);
    ep.src_port = r.u16();
    ep.dst_port = r.u16();
    return ep;
}

// An address as the name the log recorded for it (when `hostnames` has one),
// else as its number.
template <typename Out>
void append_address(Out& out, const uint8_t* addr, bool ipv4, const HostnameTable* hostnames) {
    if (hostnames != nullptr && !hostnames->empty()) {
        // The thread-local key reuses its storage across lookups, and each thread has its own
        // copy. The key is all 16 address bytes, for IPv4 too.
        thread_local std::string key;
        key.assign(reinterpret_cast<const char*>(addr), 16);
        auto it = hostnames->find(key);
        // An empty recorded name falls through to the numeric form.
        if (it != hostnames->end() && !it->second.empty()) {
            out.append(it->second);
            return;
        }
    }
    if (ipv4) append_ipv4(out, addr);
    else append_ipv6(out, addr);
}

template <typename Out>
void append_port(Out& out, uint16_t port, bool tcp, const PortTable* ports) {
    if (ports != nullptr && !ports->empty()) {
        // The key is port*2 plus 1 for TCP or 0 otherwise, so TCP port 443 is looked up as 887.
        auto it = ports->find(static_cast<uint32_t>(port) * 2 + (tcp ? 1 : 0));
        if (it != ports->end()) {
            out.append(it->second);
            return;
        }
    }
    pml_digits::append_decimal(out, port);
}

// "source:port -> destination:port", appended to `out`.
template <typename Out>
void append_endpoints(Out& out, const uint8_t* detail, const HostnameTable* hostnames,
                      const PortTable* ports) {
    const NetworkEndpoints ep = read_endpoints(detail);
    append_address(out, ep.src_addr, ep.src_ipv4, hostnames);
    out.push_back(':');
    append_port(out, ep.src_port, ep.tcp, ports);
    out.append(" -> ");
    append_address(out, ep.dst_addr, ep.dst_ipv4, hostnames);
    out.push_back(':');
    append_port(out, ep.dst_port, ep.tcp, ports);
}

// File-system sub-operations that decide the category by their name.
enum class SubOpRule { DISPOSITION, DISPOSITION_EX, WRITE, READ_METADATA };

// Matched by the sub-operation's name from sub_op_lut, not by its number.
struct SubOpCategory {
    std::string_view name;
    SubOpRule rule;
};

constexpr SubOpCategory kSubOpCategories[] = {
    {"SetDispositionInformationFile", SubOpRule::DISPOSITION},
    {"SetDispositionInformationEx", SubOpRule::DISPOSITION_EX},
    {"SetRenameInformationFile", SubOpRule::WRITE},
    {"SetRenameInformationEx", SubOpRule::WRITE},
    {"SetRenameInformationExBypassAccessCheck", SubOpRule::WRITE},
    {"SetLinkInformationFile", SubOpRule::WRITE},
    {"QueryDirectory", SubOpRule::READ_METADATA},
    {"NotifyChangeDirectory", SubOpRule::READ_METADATA},
};

// The byte just after the path of a file-system block, or -1 when the block
// is too short for the path header, or holds fewer than `min_after` bytes
// from the end of the path on (at least the byte itself).
int byte_after_fs_path(const DetailReader& block, int pvoid_size, int64_t min_after) {
    const int64_t info_pos = pml_layout::fs_detail::PATH_INFO.at(pvoid_size);
    const int64_t text_pos = pml_layout::fs_detail::PATH.at(pvoid_size);
    // A block that ends before the path text has no usable byte after the path.
    if (block.size < text_pos) return -1;
    const int64_t after = text_pos + path_byte_length(block.u16_at(info_pos));
    // With min_after 4, the four bytes starting at `after` must all lie within the block, yet only
    // the first of them is returned.
    if (block.size < after + (min_after > 1 ? min_after : 1)) return -1;
    return block.u8_at(after);
}

std::string filesystem_category(const std::string& base, const NameLut& sub_op_lut, int pvoid_size,
                                const EventBlocks& b, uint16_t operation) {
    const DetailReader block(b.detail, b.detail_size);
    const uint8_t sub_op = block.u8_at(0);

    if (operation == kOpCreateFile) {
        // When the extra-details block holds the open result, it decides the category. A result of
        // 0, 2 or 3 counts as Write, while 1 or any other value keeps the base.
        if (b.extra != nullptr && b.extra_size >= 4) {
            // The open result: superseded, created or overwritten writes.
            uint32_t result = DetailReader(b.extra, b.extra_size).u32();
            return (result == 0 || result == 2 || result == 3) ? std::string(kCatWrite) : base;
        }
        // The disposition byte is the last byte of this minimum: offset 27 with 8-byte pointers
        // and 23 with 4-byte pointers.
        const int64_t min_size = pvoid_size == 8 ? 28 : 24;
        if (block.size < min_size) return base;
        // Top byte of the create-options word: the create disposition.
        uint8_t disposition = block.u8_at(min_size - 1);
        // Values 0 through 5 other than 1 count as Write; 2 gives Write, while 1 and 7 keep the
        // base.
        return (disposition <= 5 && disposition != 1) ? std::string(kCatWrite) : base;
    }

    // A sub-operation of 0, or an operation without sub-operations, goes on to the control-code
    // check.
    if (fs_has_sub_op(operation) && sub_op != 0) {
        auto it = sub_op_lut.find(lut_key(operation, sub_op));
        // A sub-operation with no name keeps the base category.
        if (it == sub_op_lut.end()) return base;
        for (const SubOpCategory& row : kSubOpCategories) {
            if (row.name != it->second) continue;
            switch (row.rule) {
                case SubOpRule::DISPOSITION: {
                    int flag = byte_after_fs_path(block, pvoid_size, 1);
                    // A byte of 0, or -1 for a block too short to hold it, keeps the base.
                    return flag > 0 ? std::string(kCatWrite) : base;
                }
                case SubOpRule::DISPOSITION_EX: {
                    int flags = byte_after_fs_path(block, pvoid_size, 4);
                    // Only bit 0 of the first flag byte is tested.
                    return (flags > 0 && (flags & 1)) ? std::string(kCatWrite) : base;
                }
                case SubOpRule::WRITE: return std::string(kCatWrite);
                case SubOpRule::READ_METADATA: return std::string(kCatReadMetadata);
            }
        }
        // A named sub-operation that is not in kSubOpCategories keeps the base.
        return base;
    }

    if (operation == kOpFileSystemControl && block.size >= 40) {
        // The code is at 32 or 24 depending on pointer size, and the 40-byte minimum applies to
        // both; the first ioctl_cat row with the same code gives the category.
        uint32_t code = block.u32_at(pvoid_size == 8 ? 32 : 24);
        for (const IoctlCategory& row : ioctl_cat) {
            if (row.code == code) return row.cat;
        }
    }
    return base;
}

// Category from the class/operation table alone ("" without an entry).
std::string resolve_category(const NameLut& cat_lut, uint32_t event_class, uint16_t operation) {
    // The key is built by lut_key from the class and the operation.
    auto it = cat_lut.find(lut_key(event_class, operation));
    return it == cat_lut.end() ? std::string() : it->second;
}

// The path of any event (network endpoints as numbers), appended to `out`.
template <typename Out>
void append_event_path(Out& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                       uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    // Passes 0 as the extra-details offset, since the path text is read only from the detail
    // block.
    EventBlocks b = locate_event_blocks(buf, buf_len, event_offset, stacktrace_depth, details_size, 0, pvoid_size);
    if (b.detail == nullptr) return;
    const DetailReader block(b.detail, b.detail_size);
    switch (event_class) {
        case EVENT_CLASS_REGISTRY: append_registry_path(out, block, operation); return;
        case EVENT_CLASS_FILESYSTEM: append_filesystem_path(out, block, operation, pvoid_size); return;
        case EVENT_CLASS_PROCESS: append_process_path(out, block, operation, pvoid_size); return;
        case EVENT_CLASS_NETWORK:
            // Only numeric addresses and ports are used here, with no name tables.
            if (block.size >= kNetworkEndpointsSize) append_endpoints(out, block.data, nullptr, nullptr);
            return;
        default: return;
    }
}

}  // namespace

void append_path(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                 uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    append_event_path(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth, details_size,
                      pvoid_size);
}

void append_path(TextOut& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                 uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    append_event_path(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth, details_size,
                      pvoid_size);
}

// Collects the path into a new string; when nothing can be resolved, it is empty.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    std::string out;
    append_path(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth, details_size, pvoid_size);
    return out;
}

void append_network_path_resolved(std::string& out, const uint8_t* detail, int64_t detail_size,
                                  const HostnameTable* hostnames, const PortTable* ports) {
    // A missing or short detail block appends nothing.
    if (detail == nullptr || detail_size < kNetworkEndpointsSize) return;
    append_endpoints(out, detail, hostnames, ports);
}

void append_network_path_resolved(TextOut& out, const uint8_t* detail, int64_t detail_size,
                                  const HostnameTable* hostnames, const PortTable* ports) {
    if (detail == nullptr || detail_size < kNetworkEndpointsSize) return;
    append_endpoints(out, detail, hostnames, ports);
}

std::string resolve_category_detailed(const NameLut& cat_lut, const NameLut& sub_op_lut, int pvoid_size,
                                      const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                      uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_det_off) {
    // The base is found first, so that it is still returned when the blocks can't be located.
    std::string base = resolve_category(cat_lut, event_class, operation);
    EventBlocks b = locate_event_blocks(buf, buf_len, event_offset, stacktrace_depth, details_size,
                                        extra_det_off, pvoid_size);
    if (b.detail == nullptr) return base;

    if (event_class == EVENT_CLASS_REGISTRY) {
        // A key opened or created with a disposition of 1 (newly created) writes.
        if (b.extra != nullptr && (operation == kOpRegOpenKey || operation == kOpRegCreateKey) &&
            b.extra_size >= 8 && DetailReader(b.extra, b.extra_size).u32_at(4) == 1) {
            return std::string(kCatWrite);
        }
        return base;
    }
    if (event_class == EVENT_CLASS_FILESYSTEM) return filesystem_category(base, sub_op_lut, pvoid_size, b, operation);
    return base;
}

void decode_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                   uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                   DetailMembers& members) {
    // Cleared first, so every early return leaves no members.
    members.clear();
    // The whole event header must fit in the buffer before the extra-details offset is read from
    // it.
    if (buf == nullptr || event_offset < 0 || event_offset > buf_len - pml_layout::event::HEADER_SIZE) return;
    const uint32_t extra_det_off = rd_u32(buf + event_offset + pml_layout::event::EXTRA_DETAILS_OFFSET.offset);
    EventBlocks b = locate_event_blocks(buf, buf_len, event_offset, stacktrace_depth, details_size,
                                        extra_det_off, pvoid_size);
    if (b.detail == nullptr) return;
    switch (event_class) {
        case EVENT_CLASS_PROCESS:
            decode_process_detail(b.detail, b.detail_size, operation, tid, pvoid_size, members);
            return;
        case EVENT_CLASS_REGISTRY:
            // The registry decoder also gets the bytes available from the extra block to the end
            // of the file.
            decode_registry_detail(b.detail, b.detail_size, operation, b.extra, b.extra_size, b.extra_avail, members);
            return;
        case EVENT_CLASS_FILESYSTEM:
            decode_filesystem_detail(b.detail, b.detail_size, operation, b.extra, b.extra_size, pvoid_size, members);
            return;
        case EVENT_CLASS_PROFILING: decode_profiling_detail(b.detail, b.detail_size, members); return;
        case EVENT_CLASS_NETWORK: decode_network_detail(b.detail, b.detail_size, operation, members); return;
        default: return;
    }
}
