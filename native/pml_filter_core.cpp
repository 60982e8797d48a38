#include "pml_filter_core.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "pml_detail_common.h"
#include "pml_detail_filesystem.h"
#include "pml_detail_network.h"
#include "pml_detail_process.h"
#include "pml_detail_profiling.h"
#include "pml_detail_registry.h"
#include "pml_utils.h"

// ---------------------------------------------------------------------------
// Path extraction, category resolution and detail dispatch
// ---------------------------------------------------------------------------

namespace {

constexpr int64_t kNetworkEndpointsSize = 44;
constexpr uint16_t kNetSrcIpv4 = 0x1;
constexpr uint16_t kNetDstIpv4 = 0x2;
constexpr uint16_t kNetTcp = 0x4;

constexpr uint16_t kOpProcessDefined = 0;
constexpr uint16_t kOpProcessCreate = 1;
constexpr uint16_t kOpLoadImage = 5;
constexpr uint16_t kOpRegOpenKey = 0;
constexpr uint16_t kOpRegCreateKey = 1;
constexpr uint16_t kOpCreateFile = FS_CREATE_FILE;
constexpr uint16_t kOpDirectoryControl = FS_DIRECTORY_CONTROL;
constexpr uint16_t kOpFileSystemControl = FS_FILE_SYSTEM_CONTROL;
constexpr uint8_t kSubOpQueryDirectory = 1;

constexpr std::string_view kCatWrite = "Write";
constexpr std::string_view kCatReadMetadata = "Read Metadata";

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

int registry_skip_bytes(uint16_t operation) {
    return operation < std::size(kRegistrySkipBytes) ? kRegistrySkipBytes[operation] : 0;
}

// Counted string whose path-information word lies at `info_pos` and whose
// characters start at `text_pos`; empty when the block is below `min_size`.
std::string read_counted_path(const DetailReader& block, int64_t min_size, int64_t info_pos, int64_t text_pos) {
    if (block.size < min_size) return std::string();
    uint16_t info = block.u16_at(info_pos);
    if (path_info_chars(info) == 0) return std::string();
    return read_pml_string(block.data, text_pos, block.size, path_info_is_ascii(info), path_info_chars(info));
}

std::string extract_registry_path(const DetailReader& block, uint16_t operation) {
    return read_counted_path(block, 2, 0, 2 + registry_skip_bytes(operation));
}

std::string extract_filesystem_path(const DetailReader& block, uint16_t operation, int pvoid_size) {
    const int64_t info_pos = pml_fs_detail::path_info_pos(pvoid_size);
    const int64_t text_pos = pml_fs_detail::path_text_pos(pvoid_size);
    std::string path = read_counted_path(block, text_pos, info_pos, text_pos);
    // A directory query names the queried file or pattern after the path.
    if (operation != kOpDirectoryControl || path.empty() || block.u8_at(0) != kSubOpQueryDirectory) return path;
    const int64_t dir_pos = text_pos + path_byte_length(block.u16_at(info_pos));
    if (block.size < dir_pos + 2) return path;
    uint16_t dir_info = block.u16_at(dir_pos);
    if (path_info_chars(dir_info) == 0) return path;
    std::string name = read_pml_string(block.data, dir_pos + 2, block.size, path_info_is_ascii(dir_info),
                                       path_info_chars(dir_info));
    if (!name.empty()) {
        if (path.back() != '\\') path.push_back('\\');
        path += name;
    }
    return path;
}

std::string extract_process_path(const DetailReader& block, uint16_t operation, int pvoid_size) {
    if (operation == kOpProcessDefined || operation == kOpProcessCreate) {
        if (block.size < 52) return std::string();
        // Two variable fields of the lengths at 44 and 45 precede the image path.
        const int64_t text_pos = 52 + static_cast<int64_t>(block.u8_at(44)) + block.u8_at(45);
        return read_counted_path(block, 52, 46, text_pos);
    }
    if (operation == kOpLoadImage) {
        const int64_t p = pvoid_size;
        return read_counted_path(block, p + 8, p + 4, p + 8);
    }
    return std::string();
}

std::string format_ipv4(const uint8_t* a) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return tmp;
}

std::string format_ipv6(const uint8_t* a) {
    char tmp[40];
    std::snprintf(tmp, sizeof tmp,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1],
                  a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    return tmp;
}

struct NetworkEndpoints {
    bool tcp = false;
    const uint8_t* src_addr = nullptr;
    const uint8_t* dst_addr = nullptr;
    std::string src_text;
    std::string dst_text;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
};

// Caller guarantees at least 44 bytes.
NetworkEndpoints read_endpoints(const uint8_t* detail) {
    DetailReader r(detail, static_cast<int32_t>(kNetworkEndpointsSize));
    NetworkEndpoints ep;
    uint16_t flags = r.u16();
    ep.tcp = (flags & kNetTcp) != 0;
    ep.src_addr = detail + 8;
    ep.dst_addr = detail + 24;
    ep.src_text = (flags & kNetSrcIpv4) ? format_ipv4(ep.src_addr) : format_ipv6(ep.src_addr);
    ep.dst_text = (flags & kNetDstIpv4) ? format_ipv4(ep.dst_addr) : format_ipv6(ep.dst_addr);
    r.skip(38);
    ep.src_port = r.u16();
    ep.dst_port = r.u16();
    return ep;
}

std::string join_endpoints(const std::string& src, const std::string& src_port, const std::string& dst,
                           const std::string& dst_port) {
    std::string out;
    out.reserve(src.size() + dst.size() + src_port.size() + dst_port.size() + 6);
    out += src;
    out += ':';
    out += src_port;
    out += " -> ";
    out += dst;
    out += ':';
    out += dst_port;
    return out;
}

std::string extract_network_path(const DetailReader& block) {
    if (block.size < kNetworkEndpointsSize) return std::string();
    NetworkEndpoints ep = read_endpoints(block.data);
    return join_endpoints(ep.src_text, std::to_string(ep.src_port), ep.dst_text, std::to_string(ep.dst_port));
}

// File-system sub-operations that decide the category by their name.
enum class SubOpRule { DISPOSITION, DISPOSITION_EX, WRITE, READ_METADATA };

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
    const int64_t info_pos = pml_fs_detail::path_info_pos(pvoid_size);
    const int64_t text_pos = pml_fs_detail::path_text_pos(pvoid_size);
    if (block.size < text_pos) return -1;
    const int64_t after = text_pos + path_byte_length(block.u16_at(info_pos));
    if (block.size < after + (min_after > 1 ? min_after : 1)) return -1;
    return block.u8_at(after);
}

std::string filesystem_category(const std::string& base, const NameLut& sub_op_lut, int pvoid_size,
                                const EventBlocks& b, uint16_t operation) {
    const DetailReader block(b.detail, b.detail_size);
    const uint8_t sub_op = block.u8_at(0);

    if (operation == kOpCreateFile) {
        if (b.extra != nullptr && b.extra_size >= 4) {
            // The open result: superseded, created or overwritten writes.
            uint32_t result = DetailReader(b.extra, b.extra_size).u32();
            return (result == 0 || result == 2 || result == 3) ? std::string(kCatWrite) : base;
        }
        const int64_t min_size = pvoid_size == 8 ? 28 : 24;
        if (block.size < min_size) return base;
        // Top byte of the create-options word: the create disposition.
        uint8_t disposition = block.u8_at(min_size - 1);
        return (disposition <= 5 && disposition != 1) ? std::string(kCatWrite) : base;
    }

    if (fs_has_sub_op(operation) && sub_op != 0) {
        auto it = sub_op_lut.find(lut_key(operation, sub_op));
        if (it == sub_op_lut.end()) return base;
        for (const SubOpCategory& row : kSubOpCategories) {
            if (row.name != it->second) continue;
            switch (row.rule) {
                case SubOpRule::DISPOSITION: {
                    int flag = byte_after_fs_path(block, pvoid_size, 1);
                    return flag > 0 ? std::string(kCatWrite) : base;
                }
                case SubOpRule::DISPOSITION_EX: {
                    int flags = byte_after_fs_path(block, pvoid_size, 4);
                    return (flags > 0 && (flags & 1)) ? std::string(kCatWrite) : base;
                }
                case SubOpRule::WRITE: return std::string(kCatWrite);
                case SubOpRule::READ_METADATA: return std::string(kCatReadMetadata);
            }
        }
        return base;
    }

    if (operation == kOpFileSystemControl && block.size >= 40) {
        uint32_t code = block.u32_at(pvoid_size == 8 ? 32 : 24);
        for (const IoctlCategory& row : ioctl_cat) {
            if (row.code == code) return row.cat;
        }
    }
    return base;
}

}  // namespace

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    EventBlocks b = locate_event_blocks(buf, buf_len, event_offset, stacktrace_depth, details_size, 0, pvoid_size);
    if (b.detail == nullptr) return std::string();
    const DetailReader block(b.detail, b.detail_size);
    switch (event_class) {
        case EVENT_CLASS_REGISTRY: return extract_registry_path(block, operation);
        case EVENT_CLASS_FILESYSTEM: return extract_filesystem_path(block, operation, pvoid_size);
        case EVENT_CLASS_PROCESS: return extract_process_path(block, operation, pvoid_size);
        case EVENT_CLASS_NETWORK: return extract_network_path(block);
        default: return std::string();
    }
}

std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostnameTable* hostnames, const PortTable* ports) {
    if (detail == nullptr || detail_size < kNetworkEndpointsSize) return std::string();
    NetworkEndpoints ep = read_endpoints(detail);

    auto host_name = [&](const uint8_t* addr, std::string& text) {
        if (hostnames == nullptr || hostnames->empty()) return;
        auto it = hostnames->find(std::string(reinterpret_cast<const char*>(addr), 16));
        if (it != hostnames->end() && !it->second.empty()) text = it->second;
    };
    host_name(ep.src_addr, ep.src_text);
    host_name(ep.dst_addr, ep.dst_text);

    auto port_name = [&](uint16_t port) {
        if (ports != nullptr && !ports->empty()) {
            auto it = ports->find(static_cast<uint32_t>(port) * 2 + (ep.tcp ? 1 : 0));
            if (it != ports->end()) return it->second;
        }
        return std::to_string(port);
    };
    return join_endpoints(ep.src_text, port_name(ep.src_port), ep.dst_text, port_name(ep.dst_port));
}

std::string resolve_category(const NameLut& cat_lut, uint32_t event_class, uint16_t operation) {
    auto it = cat_lut.find(lut_key(event_class, operation));
    return it == cat_lut.end() ? std::string() : it->second;
}

std::string resolve_category_detailed(const NameLut& cat_lut, const NameLut& sub_op_lut, int pvoid_size,
                                      const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                      uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_det_off) {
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

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size,
                                int pvoid_size, int32_t tz_offset_seconds) {
    if (buf == nullptr || event_offset < 0 || event_offset > buf_len - pml_event::HEADER_SIZE) return "{}";
    const uint32_t extra_det_off = rd_u32(buf + event_offset + pml_event::OFF_EXTRA_DETAILS);
    EventBlocks b = locate_event_blocks(buf, buf_len, event_offset, stacktrace_depth, details_size,
                                        extra_det_off, pvoid_size);
    if (b.detail == nullptr) return "{}";
    switch (event_class) {
        case EVENT_CLASS_PROCESS:
            return extract_process_detail_json(b.detail, b.detail_size, operation, tid, pvoid_size);
        case EVENT_CLASS_REGISTRY:
            return extract_registry_detail_json(b.detail, b.detail_size, operation, b.extra, b.extra_size,
                                                b.extra_avail);
        case EVENT_CLASS_FILESYSTEM:
            return extract_filesystem_detail_json(b.detail, b.detail_size, operation, b.extra, b.extra_size,
                                                  pvoid_size, tz_offset_seconds);
        case EVENT_CLASS_PROFILING: return extract_profiling_detail_json(b.detail, b.detail_size);
        case EVENT_CLASS_NETWORK: return extract_network_detail_json(b.detail, b.detail_size, operation);
        default: return "{}";
    }
}

// ---------------------------------------------------------------------------
// Filter evaluation and scan workers
// ---------------------------------------------------------------------------

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <thread>

#include "pml_errors.h"
#include "pml_format.h"
#include "pml_preprocess.h"

namespace {

// Patterns follow ECMAScript where the engines differ: '$' only at the very
// end, \uhhhh and \xhh escapes (\U a plain U), a back-reference to an unset
// group matches the empty string, "[^]" any character and "[]" nothing.
// Texts are UTF-8, but a lone surrogate from the file is kept in its 3-byte
// form, so the engine runs in UTF mode with invalid sequences allowed in the
// subject: they never match a pattern character and never raise an error.
constexpr uint32_t kCompileOptions = PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_UTF |
                                     PCRE2_MATCH_INVALID_UTF;

// Bounds on one search, so a pathological pattern costs a bounded time per
// event (tens of microseconds with the JIT); a search that reaches them
// counts as no match and is reported. Ordinary patterns, even quadratic ones
// on texts of a few thousand characters, stay below the match limit; nested
// quantifiers that backtrack exponentially reach it at once. The depth limit
// bounds the interpreter's backtracking memory (the JIT is bounded by its
// stack).
constexpr uint32_t kMatchLimit = 10000;
constexpr uint32_t kDepthLimit = 10000;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "unknown error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

pcre2_code* compile_pattern(const std::string& pattern, uint32_t options, int& error, PCRE2_SIZE& offset) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    if (cctx == nullptr) throw std::bad_alloc();
    pcre2_set_newline(cctx, PCRE2_NEWLINE_ANYCRLF);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error, &offset, cctx);
    pcre2_compile_context_free(cctx);
    return code;
}

}  // namespace

void Pcre2Free::operator()(pcre2_code* p) const { pcre2_code_free(p); }
void Pcre2Free::operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
void Pcre2Free::operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
void Pcre2Free::operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }

MatchScratch::MatchScratch()
    : match_data_(pcre2_match_data_create(1, nullptr)),
      match_context_(pcre2_match_context_create(nullptr)),
      jit_stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (!match_data_ || !match_context_) throw std::bad_alloc();
    pcre2_set_match_limit(match_context_.get(), kMatchLimit);
    pcre2_set_depth_limit(match_context_.get(), kDepthLimit);
    // Without a stack of its own the JIT uses a small one on the machine stack.
    if (jit_stack_) pcre2_jit_stack_assign(match_context_.get(), nullptr, jit_stack_.get());
}

void MatchScratch::note_limit_hit(const FilterRegex* regex) const {
    for (auto& hit : limit_hits_) {
        if (hit.first == regex) {
            ++hit.second;
            return;
        }
    }
    limit_hits_.emplace_back(regex, 1);
}

FilterRegex::FilterRegex(const std::string& pattern, bool jit) : pattern_(pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(compile_pattern(pattern, kCompileOptions, error, offset));
    if (!code_ && error <= PCRE2_ERROR_UTF8_ERR1 && error >= PCRE2_ERROR_UTF8_ERR21) {
        // A pattern given as bytes that are not UTF-8 matches byte for byte.
        code_.reset(compile_pattern(pattern, kCompileOptions & ~(PCRE2_UTF | PCRE2_MATCH_INVALID_UTF), error, offset));
    }
    if (!code_)
        throw PatternError("Invalid regular expression '" + pattern + "': " + pcre2_message(error) + " at offset " +
                           std::to_string(offset));
    // Without JIT support the interpreter matches the same way, only slower.
    if (jit) pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

bool FilterRegex::search(std::string_view text, const MatchScratch& scratch) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               scratch.match_data(), scratch.match_context());
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        scratch.note_limit_hit(this);
    return rc >= 0;
}

namespace {

bool match_text(const TreeRule& rule, std::string_view text, const EventData& ed) {
    if (rule.is_substr) return pml_pre::ci_contains(text, rule.plain_substr);
    if (!rule.has_regex || !rule.regex || ed.scratch == nullptr) return true;
    return rule.regex->search(text, *ed.scratch);
}

// A header comparison or process-mask rule on one event.
inline bool header_rule_holds(const TreeRule& rule, const uint8_t* evt, int64_t index) {
    if (rule.type == RT_NEVER) return false;
    if (rule.type == RT_PROCESS_MASK) {
        if (rule.proc_mask_data.empty()) return true;
        const uint32_t proc = rd_u32(evt + pml_event::OFF_PROCESS_INDEX);
        if (proc < rule.proc_mask_data.size()) return rule.proc_mask_data[proc] != 0;
        return std::binary_search(rule.proc_mask_high.begin(), rule.proc_mask_high.end(), proc);
    }
    const uint64_t v = rule.field_offset == -1 ? static_cast<uint64_t>(index)
                                               : read_header_field(evt, rule.field_offset, rule.field_size);
    return pml_pre::compare_values(v, rule.op_id, rule.int_value, true);
}

}  // namespace

bool eval_tree_rule(const TreeRule& rule, const EventData& ed) {
    switch (rule.type) {
        case RT_HEADER_CMP:
        case RT_PROCESS_MASK: return header_rule_holds(rule, ed.view.record(), ed.view.header().index);
        case RT_NEVER: return false;
        case RT_OP_REGEX: return match_text(rule, ed.view.operation(), ed);
        case RT_RESULT_REGEX: return match_text(rule, ed.view.result(), ed);
        case RT_PATH_REGEX: return match_text(rule, ed.view.path(), ed);
        case RT_CATEGORY_REGEX: return match_text(rule, ed.view.category(), ed);
        case RT_DETAIL_REGEX: return match_text(rule, ed.view.detail(), ed);
        case RT_ALWAYS_TRUE:
        default: return true;
    }
}

bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            for (int32_t child : node.children) {
                if (!eval_tree(nodes, rules, child, ed)) return false;
            }
            return true;
        case NT_OR:
            for (int32_t child : node.children) {
                if (eval_tree(nodes, rules, child, ed)) return true;
            }
            return false;
        case NT_NOT: return node.children.empty() || !eval_tree(nodes, rules, node.children[0], ed);
        case NT_LEAF:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            return eval_tree_rule(rules[static_cast<size_t>(node.rule_idx)], ed);
        default: return true;
    }
}

namespace {

bool is_header_rule(const TreeRule& rule) {
    return rule.type == RT_HEADER_CMP || rule.type == RT_PROCESS_MASK || rule.type == RT_ALWAYS_TRUE ||
           rule.type == RT_NEVER;
}

// The rules of a tree that is one leaf, or an AND of leaves, whose rules
// read the event header only; false for any other tree.
bool header_conjunction(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int root_idx,
                        std::vector<const TreeRule*>& out) {
    auto leaf_rule = [&](int idx) -> const TreeRule* {
        if (idx < 0 || static_cast<size_t>(idx) >= nodes.size()) return nullptr;
        const TreeNode& n = nodes[static_cast<size_t>(idx)];
        if (n.type != NT_LEAF || n.rule_idx < 0 || static_cast<size_t>(n.rule_idx) >= rules.size()) return nullptr;
        const TreeRule& rule = rules[static_cast<size_t>(n.rule_idx)];
        return is_header_rule(rule) ? &rule : nullptr;
    };
    out.clear();
    if (root_idx < 0 || static_cast<size_t>(root_idx) >= nodes.size()) return false;
    const TreeNode& root = nodes[static_cast<size_t>(root_idx)];
    if (root.type == NT_LEAF) {
        const TreeRule* rule = leaf_rule(root_idx);
        if (rule == nullptr) return false;
        out.push_back(rule);
    } else if (root.type == NT_AND) {
        for (int32_t child : root.children) {
            const TreeRule* rule = leaf_rule(child);
            if (rule == nullptr) return false;
            out.push_back(rule);
        }
    } else {
        return false;
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const TreeRule* r) { return r->type == RT_ALWAYS_TRUE; }),
              out.end());
    return true;
}

// A header comparison in the form the scan tests without branching on its
// operator or width: the field is read as 8 bytes and masked to its width,
// and v holds when (v - lo) <= span, negated for !=. Process masks (and any
// rule this form cannot hold) keep their rule.
struct HeaderCheck {
    int32_t offset = -1;  // in the record; -1: the event index
    uint64_t width_mask = ~0ULL;
    uint64_t lo = 0;
    uint64_t span = ~0ULL;
    bool negate = false;
    const uint8_t* proc_mask = nullptr;  // a non-empty process mask, tested here
    uint64_t proc_mask_len = 0;
    const TreeRule* rule = nullptr;  // otherwise tested by header_rule_holds
};

HeaderCheck make_check(const TreeRule& rule) {
    HeaderCheck c;
    const bool in_header = rule.field_offset >= 0 && rule.field_offset + 8 <= pml_event::HEADER_SIZE;
    if (rule.type != RT_HEADER_CMP || (!in_header && rule.field_offset != -1)) {
        c.rule = &rule;
        if (rule.type == RT_PROCESS_MASK && !rule.proc_mask_data.empty()) {
            c.proc_mask = rule.proc_mask_data.data();
            c.proc_mask_len = rule.proc_mask_data.size();
        }
        return c;
    }
    c.offset = rule.field_offset;
    if (in_header) {
        c.width_mask = rule.field_size == 2 ? 0xFFFFULL : rule.field_size == 4 ? 0xFFFFFFFFULL
                                                      : rule.field_size == 8 ? ~0ULL
                                                                             : 0;  // other widths read 0
    }
    const uint64_t v = rule.int_value;
    switch (rule.op_id) {
        case pml_pre::OP_ID_EQ: c.lo = v, c.span = 0; break;
        case pml_pre::OP_ID_NE: c.lo = v, c.span = 0, c.negate = true; break;
        case pml_pre::OP_ID_LE: c.lo = 0, c.span = v; break;
        case pml_pre::OP_ID_GE: c.lo = v, c.span = ~0ULL - v; break;
        default: break;  // always true
    }
    return c;
}

inline bool check_holds(const HeaderCheck& c, const uint8_t* evt, int64_t index) {
    if (c.proc_mask != nullptr) {
        const uint32_t proc = rd_u32(evt + pml_event::OFF_PROCESS_INDEX);
        if (proc < c.proc_mask_len) return c.proc_mask[proc] != 0;
    }
    if (c.rule != nullptr) return header_rule_holds(*c.rule, evt, index);
    const uint64_t v = (c.offset < 0 ? static_cast<uint64_t>(index) : rd_u64(evt + c.offset)) & c.width_mask;
    return (v - c.lo <= c.span) != c.negate;
}

}  // namespace

// Header-only scans cost a few nanoseconds per event: the cancel flag is
// read once per this many events (a power of two).
constexpr int64_t kHeaderPollEvery = 4096;

namespace {

// Appends the events of [lo, hi) that pass every check; false when the scan
// was cancelled.
bool scan_header_checks(const ScanContext& ctx, const std::vector<HeaderCheck>& checks, int64_t lo, int64_t hi,
                        std::vector<int64_t>& results) {
    const int64_t last_start = ctx.buf_len - pml_event::HEADER_SIZE;
    for (int64_t i = lo; i < hi; ++i) {
        if ((i & (kHeaderPollEvery - 1)) == 0 && cancel_requested(ctx.cancel)) return false;
        const int64_t off = ctx.offsets[i];
        if (off < 0 || off > last_start) continue;
        const uint8_t* evt = ctx.buf + off;
        bool match = true;
        for (const HeaderCheck& c : checks) {
            if (!check_holds(c, evt, i)) {
                match = false;
                break;
            }
        }
        if (match) results.push_back(i);
    }
    return true;
}

// Events ahead of the one evaluated whose header is fetched into the cache
// meanwhile: an evaluation is long enough to hide a header's memory latency.
constexpr int64_t kPrefetchAhead = 16;

// Appends the events of [lo, hi) that satisfy the tree, evaluated on each
// event's view; false when the scan was cancelled.
bool scan_events(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, int64_t lo, int64_t hi, EventData& ed, std::vector<int64_t>& results) {
    const int64_t last_start = ctx.buf_len - pml_event::HEADER_SIZE;
    for (int64_t i = lo; i < hi; ++i) {
        if (cancel_requested(ctx.cancel)) return false;
        if (i + kPrefetchAhead < hi) {
            const int64_t ahead = ctx.offsets[i + kPrefetchAhead];
            if (ahead >= 0 && ahead <= last_start) __builtin_prefetch(ctx.buf + ahead);
        }
        const int64_t off = ctx.offsets[i];
        if (off < 0 || off > last_start) continue;
        ed.view.load(i, off);
        if (eval_tree(nodes, rules, root_idx, ed)) results.push_back(i);
    }
    return true;
}

}  // namespace

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr) {
    try {
        // Matches go to a local vector and into `wr` at the end: the
        // WorkerResult entries of neighbouring workers share cache lines.
        const int64_t lo = wr.lo, hi = wr.hi;
        std::vector<int64_t> results;
        results.reserve(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(hi - lo, 0), RESULT_RESERVE_MAX)));

        // Trees of header conditions only skip the event view.
        std::vector<const TreeRule*> conjunction;
        if (header_conjunction(nodes, rules, root_idx, conjunction)) {
            std::vector<HeaderCheck> checks;
            for (const TreeRule* rule : conjunction) checks.push_back(make_check(*rule));
            wr.cancelled = !scan_header_checks(ctx, checks, lo, hi, results);
            if (!wr.cancelled) wr.results = std::move(results);
            return;
        }
        const MatchScratch scratch;
        EventData ed(ctx, scratch);
        wr.cancelled = !scan_events(ctx, nodes, rules, root_idx, lo, hi, ed, results);
        wr.results = std::move(results);
        wr.limit_hits = scratch.limit_hits();
    } catch (...) {
        // Only memory exhaustion can get here; the caller rethrows it.
        wr.results.clear();
        wr.error = std::current_exception();
    }
}

int compute_thread_count(int64_t range_size, int requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw > 0 ? static_cast<int64_t>(hw) : 1;
    }
    const int64_t by_work = std::max<int64_t>(range_size / MIN_EVENTS_PER_THREAD, 1);
    return static_cast<int>(std::max<int64_t>(std::min({n, by_work, static_cast<int64_t>(MAX_THREADS)}), 1));
}
