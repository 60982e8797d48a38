// Detail objects of File System events.
//
// A file-system detail block is: sub-operation byte, 3 reserved bytes, the
// I/O-parameter area (5 pointers + 20 bytes), the path-information word, 2
// reserved bytes, the path, then an operation-specific tail. The dispatcher
// records where these parts lie in an FsDetailCtx and hands it to the first
// handler of `fs_handlers` that matches the operation and sub-operation.
// Handlers read only through DetailReaders bounded by the detail block (or by
// the extra-details block for query results), so damaged input reads as 0.
#include "event/pml_detail_filesystem.h"

#include <string_view>

#include "event/pml_detail_common.h"
#include "event/pml_enums.h"
#include "format/pml_layout.h"

namespace {

// Where the parts of one file-system detail block lie, worked out once by decode_filesystem_detail
// and handed to each handler by const reference. Every position is a byte offset from the start of
// the detail block, and every position the dispatcher derives is capped at `detail_size`, because
// DetailReader::skip never moves past the end.
struct FsDetailCtx {
    const uint8_t* detail_data;
    int32_t detail_size;
    const uint8_t* extra_data;
    int32_t extra_size;
    // The block's first byte; 0 when the block is empty, since a read past the end yields 0.
    uint8_t sub_op;
    uint16_t operation;
    // Start of the I/O-parameter area, already capped at `detail_size`.
    int32_t details_io_offset;
    // The full size the layout gives for this pointer width, not cut to the block; io_reader is
    // what trims it to the bytes that are really there.
    int32_t details_io_size;
    bool path_is_ascii;
    // Characters, not bytes: a UTF-16 path takes twice this many bytes.
    int32_t path_count;
    int32_t path_start_pos;
    // First byte after the path, where tail_reader starts; equal to `detail_size` when the path
    // runs past the block.
    int32_t after_path_pos;
    // Either 4 or 8, never any other value; the dispatcher maps every other width to 4.
    int32_t pvoid_size;
};

using FsHandler = void (*)(const FsDetailCtx&, DetailMembers&);

// One row of the dispatch table. The dispatcher takes the first row that matches, so a -1 row
// placed before other rows of the same operation would hide them.
struct FsOpEntry {
    uint16_t operation;
    // Signed so that -1 fits; the context's sub_op is a uint8_t, so only values 0-255 can ever
    // match a row.
    int16_t sub_op;  // -1 matches every sub-operation
    FsHandler handler;
};

// A value and its name. lookup returns an empty view when no row matches, and callers test for
// that with empty().
struct EnumName {
    uint32_t value;
    std::string_view name;
};

// One bit (or several, all required) and its display name.
struct FlagName {
    // A row matches only when every one of these bits is set in the value.
    uint32_t bits;
    std::string_view name;
};

// ---------------------------------------------------------------------------
// Name tables

constexpr FlagName file_options_tbl[] = {
    {0x1, "Directory"},
    {0x2, "Write Through"},
    {0x4, "Sequential Access"},
    {0x8, "No Buffering"},
    {0x10, "Synchronous IO Alert"},
    {0x20, "Synchronous IO Non-Alert"},
    {0x40, "Non-Directory File"},
    {0x80, "Create Tree Connection"},
    {0x100, "Complete If Oplocked"},
    {0x200, "No EA Knowledge"},
    {0x400, "Open for Recovery"},
    {0x800, "Random Access"},
    {0x1000, "Delete On Close"},
    {0x2000, "Open By ID"},
    {0x4000, "Open For Backup"},
    {0x8000, "No Compression"},
    {0x100000, "Reserve OpFilter"},
    {0x200000, "Open Reparse Point"},
    {0x400000, "Open No Recall"},
    {0x800000, "Open For Free Space Query"},
    {0x10000, "Open Requiring Oplock"},
    {0x20000, "Disallow Exclusive"},
};

// Indexed by the top byte of the create word (word >> 24). A value outside 0-5 still gets a
// Disposition member, with an empty name.
constexpr EnumName disposition_tbl[] = {
    {0, "Supersede"}, {1, "Open"},      {2, "Create"},
    {3, "OpenIf"},    {4, "Overwrite"}, {5, "OverwriteIf"},
};

// Looked up from the first u32 of the extra block; a value with no row is shown as "<unknown>".
constexpr EnumName open_result_tbl[] = {
    {0, "Superseded"}, {1, "Opened"}, {2, "Created"},
    {3, "Overwritten"}, {4, "Exists"}, {5, "DoesNotExist"},
};

// Used only when the share mode is nonzero; 0 is shown as "None".
constexpr FlagName share_mode_tbl[] = {
    {0x1, "Read"},
    {0x2, "Write"},
    {0x4, "Delete"},
};

// A value with no row is written as "SyncType" followed by the number, so 7 becomes "SyncType7".
constexpr EnumName sync_type_tbl[] = {
    {0, "SyncTypeOther"},
    {1, "SyncTypeCreateSection"},
    {2, "SyncTypeCloseSection"},
};

// format_section_page_protection takes the first row whose bit is set. If several execute bits are
// set, the earliest row wins: 0x60 gives "PAGE_EXECUTE_READ".
constexpr FlagName page_execute_tbl[] = {
    {0x10, "PAGE_EXECUTE"},
    {0x20, "PAGE_EXECUTE_READ"},
    {0x40, "PAGE_EXECUTE_READWRITE"},
    {0x80, "PAGE_EXECUTE_WRITECOPY"},
};

// An exact match on the low byte, and only when no execute bit (0xF0) is set. So 0x3 matches no
// row and falls back to hexadecimal.
constexpr EnumName page_plain_tbl[] = {
    {0x1, "PAGE_NOACCESS"},
    {0x2, "PAGE_READONLY"},
    {0x4, "PAGE_READWRITE"},
    {0x8, "PAGE_WRITECOPY"},
};

// Applied to the read/write word after it is masked with 0xE000FF. Bits inside that mask with no
// row here reach add_flags as unnamed bits.
constexpr FlagName io_flags_tbl[] = {
    {0x1, "Non-cached"},
    {0x2, "Paging I/O"},
    {0x40, "Synchronous Paging I/O"},
    {0x400000, "Write Through"},
};

// The priority is a 3-bit field, so it runs 0-7. 0 gives no member, and 6 or 7 is shown in
// hexadecimal.
constexpr EnumName prio_names[] = {
    {1, "Very Low"}, {2, "Low"}, {3, "Normal"}, {4, "High"}, {5, "Critical"},
};

// The query/set-security handler leaves out the 0x100 row from the text it shows, but keeps it in
// the dict text.
constexpr FlagName security_information_flags[] = {
    {0x1, "Owner"},
    {0x2, "Group"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "Label"},
    {0x20, "Attribute"},
    {0x40, "Scope"},
    {0x80, "Process Trust Label"},
    {0x100, "Access Filter"},
    {0x1000, "Backup"},
    {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"},
    {0x10000, "Unprotected DACL"},
    {0x20000, "Unprotected SACL"},
};

// Searched in order, first match wins. A code with no row is shown split into its device, function
// and method fields.
constexpr EnumName fsctl_tbl[] = {
    {0x11C017, "FSCTL_PIPE_TRANSCEIVE"},
    {0x1401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
    {0x1401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
    {0x1401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
    {0x1401C4, "FSCTL_LMR_GET_HINT_SIZE"},
    {0x140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
    {0x4D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
    {0x4D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
    {0x4D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
    {0x4D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
    {0x6D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
    {0x6D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
    {0x6D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
    {0x6D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
    {0x60194, "FSCTL_DFS_GET_REFERRALS"},
    {0x90028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x90078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x900BB, "FSCTL_READ_USN_JOURNAL"},
    {0x900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
    {0x900C4, "FSCTL_SET_SPARSE"},
    {0x900D7, "FSCTL_SET_ENCRYPTION"},
    {0x900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
    {0x900EB, "FSCTL_READ_FILE_USN_DATA"},
    {0x900F4, "FSCTL_QUERY_USN_JOURNAL"},
    {0x90240, "FSCTL_REQUEST_OPLOCK"},
    {0x940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x9C040, "FSCTL_SET_COMPRESSION"},
};

// The one control code for which the write and read lengths are reported; it must stay equal to
// the code of the matching row above.
constexpr uint32_t kFsctlPipeTransceive = 0x11C017;

// Used with add_flag_names_or_hex without zero_empty, so a filter with no named bit, 0 included,
// shows its hexadecimal value in the dict.
constexpr FlagName change_notify_filter_flags[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},
    {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},
    {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},
    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},
    {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},
    {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

// Directory information classes and where each entry keeps its file name.
struct DirInfoClass {
    // The information-class number as read from the I/O-parameter area.
    uint32_t value;
    std::string_view name;
    // Offset, within each directory entry, of the u32 byte length of that entry's name.
    int32_t name_length_pos;
    // Offset, within each entry, of the UTF-16LE name itself.
    int32_t name_pos;
};

// Only these classes have their entries walked for names; any other class is reported as a bare
// number and lists no names.
constexpr DirInfoClass directory_info_classes[] = {
    {1, "FileDirectoryInformation", 60, 64},
    {2, "FileFullDirectoryInformation", 60, 68},
    {3, "FileBothDirectoryInformation", 60, 94},
    {12, "FileNamesInformation", 8, 12},
    {37, "FileIdBothDirectoryInformation", 60, 104},
    {38, "FileIdFullDirectoryInformation", 60, 80},
};

// Entries of this class are shorter, so the walk requires only 12 bytes per entry instead of 64.
constexpr uint32_t kFileNamesInformation = 12;
// At most this many names are written for one event; the walk stops when one more would be
// written.
constexpr int kMaxDirectoryNames = 6;

// Not sorted by bit: this is the display order.
constexpr FlagName file_attribute_flags[] = {
    {0x2, "Case Preserved"},
    {0x1, "Case Sensitive"},
    {0x4, "Unicode"},
    {0x8, "ACLs"},
    {0x10, "Compression"},
    {0x40000, "Named Streams"},
    {0x20000, "EFS"},
    {0x10000, "Object IDs"},
    {0x80, "Reparse Points"},
    {0x40, "Sparse Files"},
    {0x20, "Quotas"},
    {0x200000, "Transactions"},
};

// Names for the device characteristics of a volume query. A value of 0 gives no member, and when
// no bit is named the dict form is Absent.
constexpr FlagName device_characteristic_flags[] = {
    {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},  {0x8, "Write-Once"},
    {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
};

// Device type numbers 1-45; any other value is shown in hexadecimal.
constexpr EnumName device_type_names[] = {
    {1, "Beep"},
    {2, "CD-ROM"},
    {3, "CD-ROM File System"},
    {4, "Controller"},
    {5, "Datalink"},
    {6, "DFS"},
    {7, "Disk"},
    {8, "Disk File System"},
    {9, "File System"},
    {10, "Inport Port"},
    {11, "Keyboard"},
    {12, "Mailslot"},
    {13, "MIDI In"},
    {14, "MIDI Out"},
    {15, "Mouse"},
    {16, "Multi UNC Provider"},
    {17, "Named Pipe"},
    {18, "Network"},
    {19, "Network Browser"},
    {20, "Network File System"},
    {21, "NULL"},
    {22, "Parallel Port"},
    {23, "Physical Netcard"},
    {24, "Printer"},
    {25, "Scanner"},
    {26, "Serial Mouse Port"},
    {27, "Serial Port"},
    {28, "Screen"},
    {29, "Sound"},
    {30, "Streams"},
    {31, "Tape"},
    {32, "Tape File System"},
    {33, "Transport"},
    {34, "Unknown"},
    {35, "Video"},
    {36, "Virtual Disk"},
    {37, "Wave In"},
    {38, "Wave Out"},
    {39, "8042 Port"},
    {40, "Network Redirector"},
    {41, "Battery"},
    {42, "Bus Extender"},
    {43, "Filter"},
    {44, "Human Interface Device"},
    {45, "ACPI"},
};

// ---------------------------------------------------------------------------
// Small helpers

template <size_t N>
std::string_view lookup(const EnumName (&tbl)[N], uint32_t value) {
    // A linear scan: the first row with the value wins.
    for (const EnumName& row : tbl) {
        if (row.value == value) return row.name;
    }
    // No row matched. The empty view tells callers to fall back to a number or a made-up name.
    return std::string_view();
}

// Names of the rows whose bits are all set, in table order, joined by ", "
// (rows holding any of `skip` left out). `handled` collects the bits of the
// rows that matched.
template <size_t N>
void join_flags_into(std::string& out, const FlagName (&tbl)[N], uint32_t value, uint32_t* handled = nullptr,
                     uint32_t skip = 0) {
    // Cleared first, because callers pass the shared scratch string, which may still hold an
    // earlier text.
    out.clear();
    for (const FlagName& row : tbl) {
        // Example with share_mode_tbl and value 0x5: Read and Delete match, Write does not, so the
        // result is "Read, Delete" and handled gains 0x5.
        if ((value & row.bits) != row.bits || (row.bits & skip) != 0) continue;
        if (!out.empty()) out += ", ";
        out += row.name;
        // OR'd in rather than assigned, so the caller must start `handled` at 0. Rows left out
        // through `skip` add nothing here, so their bits count as unnamed.
        if (handled) *handled |= row.bits;
    }
}

// The same as join_flags_into, but it returns a new string instead of filling one the caller owns.
template <size_t N>
std::string join_flags(const FlagName (&tbl)[N], uint32_t value, uint32_t* handled = nullptr, uint32_t skip = 0) {
    std::string out;
    join_flags_into(out, tbl, value, handled, skip);
    return out;
}

// Lowercase digits and no padding: 0x1f00 gives "0x1f00". Sixteen bytes hold "0x", eight digits
// and the NUL.
std::string hex32(uint32_t v) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "0x%x", v);
    return tmp;
}

// A flags member: the names of the table's bits and the bits without a name.
// The dict has always shown the names alone, or `empty_dict` when there is
// none (Absent: no member), or no member at all when the value is 0 and
// `omit_zero`.
template <size_t N>
void add_flag_names(DetailMembers& m, std::string_view key, const FlagName (&tbl)[N], uint32_t value,
                    DictForm empty_dict, std::string_view empty_text = {}) {
    // Must start at 0, because join_flags_into only ORs bits into it.
    uint32_t handled = 0;
    std::string& names = m.scratch();
    join_flags_into(names, tbl, value, &handled);
    // The bits no row names travel as the flags' remainder. For example, I/O flags 0x7 give
    // "Non-cached, Paging I/O" with a remainder of 0x4.
    m.add_flags(key, names, value & ~handled);
    // Only when no bit has a name is the dict changed: Own puts `empty_text` there, and any other
    // form is set as it is.
    if (names.empty()) {
        if (empty_dict == DictForm::Own) m.set_dict_text(empty_text);
        else m.set_dict_form(empty_dict);
    }
}

// A flags member whose dict shows the value in hexadecimal when no bit has a
// name (nothing for 0 when `zero_empty`); the text is made only then.
template <size_t N>
void add_flag_names_or_hex(DetailMembers& m, std::string_view key, const FlagName (&tbl)[N], uint32_t value,
                           bool zero_empty = false) {
    // The text is built in the members' scratch string, so no new string is made for each event.
    std::string& names = m.scratch();
    uint32_t handled = 0;
    join_flags_into(names, tbl, value, &handled);
    m.add_flags(key, names, value & ~handled);
    // Example: share mode 0x8 names no bit, so the dict shows "0x8". With `zero_empty`, a value of
    // 0 gives an empty dict text instead of "0x0".
    if (names.empty()) m.set_dict_text(zero_empty && value == 0 ? std::string() : hex32(value));
}

// The I/O-parameter area, cut short where the detail block ends.
DetailReader io_reader(const FsDetailCtx& ctx) {
    // Never negative in practice, because `details_io_offset` is capped at `detail_size`. Example:
    // 26 bytes left and a 60-byte area give a 26-byte reader, and reads past those 26 bytes yield
    // 0.
    int64_t avail = static_cast<int64_t>(ctx.detail_size) - ctx.details_io_offset;
    int64_t n = ctx.details_io_size < avail ? ctx.details_io_size : avail;
    if (n < 0) n = 0;
    return DetailReader(ctx.detail_data + ctx.details_io_offset, static_cast<int32_t>(n));
}

// The detail block from the first byte after the path.
DetailReader tail_reader(const FsDetailCtx& ctx) {
    // A reader over the whole block, so its `pos` and `data + pos` stay positions of the block
    // itself. The skip is capped at the block's end.
    DetailReader r(ctx.detail_data, ctx.detail_size);
    r.skip(ctx.after_path_pos);
    return r;
}

// Size 0 when there is no extra block, so every has() check fails and the query handlers return
// without adding members.
DetailReader extra_reader(const FsDetailCtx& ctx) {
    return DetailReader(ctx.extra_data, ctx.extra_size);
}

// UTF-16LE text of `bytes` bytes at `off` of `r`'s block; empty unless it fits.
std::string utf16_at(const DetailReader& r, int64_t off, int64_t bytes) {
    // `off` counts from the start of the reader's block, not from its cursor. Example: with size
    // 20 and off 4, 16 bytes pass and 17 bytes give an empty string.
    if (off < 0 || bytes <= 0 || off > r.size || bytes > static_cast<int64_t>(r.size) - off) {
        return std::string();
    }
    return read_utf16le_bounded(r.data + off, bytes);
}

// The whole text comes from format_file_attributes, so the remainder is 0 and no unnamed bits are
// reported.
void add_attributes(DetailMembers& m, std::string_view key, uint32_t attributes) {
    m.add_flags(key, format_file_attributes(attributes), 0);
}

// Reads in sequence and moves `r` on by 36 bytes (four u64 and one u32), which is why every caller
// first checks has(36). The set path passes allow_epoch true and the query path passes false.
void emit_basic_info(DetailReader& r, DetailMembers& m, bool allow_epoch) {
    uint64_t creation = r.u64();
    uint64_t last_access = r.u64();
    uint64_t last_write = r.u64();
    uint64_t change = r.u64();
    uint32_t attributes = r.u32();
    m.add_time("CreationTime", creation, allow_epoch);
    m.add_time("LastAccessTime", last_access, allow_epoch);
    m.add_time("LastWriteTime", last_write, allow_epoch);
    m.add_time("ChangeTime", change, allow_epoch);
    add_attributes(m, "FileAttributes", attributes);
}

// The network-open record: four times, allocation size, end of file, attributes.
void emit_network_open_info(const DetailReader& x, DetailMembers& m) {
    // Offsets count from x's current position. The record spans 52 bytes, and both callers check
    // has(52) first.
    m.add_time("CreationTime", x.ahead(0).u64(), false);
    m.add_time("LastAccessTime", x.ahead(8).u64(), false);
    m.add_time("LastWriteTime", x.ahead(16).u64(), false);
    m.add_time("ChangeTime", x.ahead(24).u64(), false);
    m.add_unsigned("AllocationSize", x.ahead(32).u64(), kGrouped);
    m.add_unsigned("EndOfFile", x.ahead(40).u64(), kGrouped);
    add_attributes(m, "FileAttributes", x.ahead(48).u32());
}

// ---------------------------------------------------------------------------
// Open / create family

// Create options: names, else the number in hexadecimal.
void add_file_options(DetailMembers& m, std::string_view key, uint32_t options) {
    // `zero_empty` is true, so options of 0 leave the dict text empty.
    add_flag_names_or_hex(m, key, file_options_tbl, options, true);
}

// The caller masks the value to 0x3FF first. An execute bit takes the name from page_execute_tbl;
// otherwise the low byte must match a page_plain_tbl row exactly.
std::string format_section_page_protection(uint32_t prot) {
    std::string out;
    if (prot & 0xF0) {
        for (const FlagName& row : page_execute_tbl) {
            if (prot & row.bits) {
                out = std::string(row.name);
                break;
            }
        }
    } else {
        out = std::string(lookup(page_plain_tbl, prot & 0xFF));
    }
    // No name found: the whole value is shown with at least three hex digits. So 0x3 gives
    // "0x003", and 0x200 alone gives "0x200".
    if (out.empty()) {
        char tmp[16];
        std::snprintf(tmp, sizeof tmp, "0x%03x", prot);
        return tmp;
    }
    // The no-cache bit is only added after a name: 0x204 gives "PAGE_READWRITE|PAGE_NOCACHE".
    if (prot & 0x200) out += "|PAGE_NOCACHE";
    return out;
}

void handle_fs_create_file(const FsDetailCtx& ctx, DetailMembers& m) {
    // With 8-byte pointers, every field read from the I/O-parameter area sits further in (20
    // instead of 16 for the word, 52 instead of 36 for the allocation size).
    const bool wide = ctx.pvoid_size == 8;
    DetailReader dio = io_reader(ctx);
    DetailReader dr = tail_reader(ctx);

    // The tail after the path starts with the access mask, then the SID length at +4, then the SID
    // bytes at +8.
    uint32_t access = dr.ahead(0).u32();
    uint8_t sid_len = dr.ahead(4).u8();
    // Low 24 bits are the options and the top 8 bits are the disposition. Example: 0x01000060
    // gives disposition 1 (Open) and options 0x60.
    uint32_t word = dio.ahead(wide ? 20 : 16).u32();
    uint16_t attributes = dio.ahead(wide ? 28 : 20).u16();
    uint16_t share = dio.ahead(wide ? 30 : 22).u16();
    uint32_t allocation = dio.ahead(wide ? 52 : 36).u32();
    uint32_t disposition = word >> 24;

    // The texts of masks and flags are most of the cost: made only when wanted.
    if (m.wants("Desired Access")) {
        std::string& access_names = m.scratch();
        format_file_desired_access_into(access, access_names);
        m.add_flags("Desired Access", access_names, 0);
    }
    // Added for every create, even when the disposition has no name.
    m.add_enum("Disposition", lookup(disposition_tbl, disposition), disposition);
    if (m.wants("Options")) add_file_options(m, "Options", word & 0xFFFFFF);
    if (m.wants("Attributes")) add_attributes(m, "Attributes", attributes);
    if (m.wants("ShareMode")) {
        // A share mode of 0 is written as "None", not as an empty list of names.
        if (share == 0) m.add_flags("ShareMode", "None", 0);
        else add_flag_names_or_hex(m, "ShareMode", share_mode_tbl, share);
    }
    // A disposition of 1 (Open) reports AllocationSize as missing. Every other disposition reports
    // the number.
    if (disposition == 1) {
        m.add_missing("AllocationSize");
    } else {
        m.add_unsigned("AllocationSize", allocation, kGrouped, DictForm::Number);
    }

    // Nothing after this block is read for such an event: it returns before the extra block.
    if (sid_len != 0) {  // an impersonating open has no open result
        DetailReader sid = dr.ahead(8);
        // The SID is formatted only when all its bytes are in the block and the member is wanted;
        // an empty name adds no member.
        if (sid.has(sid_len) && m.wants("Impersonating")) {
            std::string name = format_sid_name(sid.data + sid.pos, sid_len);
            if (!name.empty()) m.add_text("Impersonating", name);
        }
        return;
    }
    DetailReader x = extra_reader(ctx);
    // The open result is the first u32 of the extra block; without 4 bytes there, the member is
    // left out.
    if (x.has(4)) {
        const uint32_t value = x.u32();
        std::string_view result = lookup(open_result_tbl, value);
        m.add_enum("OpenResult", result.empty() ? std::string_view("<unknown>") : result, value);
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    // These offsets are the same for both pointer widths; only the area's length depends on the
    // width.
    uint32_t sync_type = dio.ahead(12).u32();
    uint32_t prot = dio.ahead(20).u32() & 0x3FF;

    std::string_view sync_name = lookup(sync_type_tbl, sync_type);
    if (sync_name.empty()) {
        char tmp[32];
        // An unknown sync type still becomes an enum member, with a made-up name such as
        // "SyncType7".
        std::snprintf(tmp, sizeof tmp, "SyncType%u", sync_type);
        m.add_enum("SyncType", tmp, sync_type);
    } else {
        m.add_enum("SyncType", sync_name, sync_type);
    }
    // A protection of 0 after masking adds no PageProtection member.
    if (prot != 0) m.add_flags("PageProtection", format_section_page_protection(prot), 0);
}

void handle_fs_query_open(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // The 52-byte network-open record must be complete, or no member is written.
    if (!x.has(52)) return;
    emit_network_open_info(x, m);
}

// ---------------------------------------------------------------------------
// I/O, control and set-information

void handle_fs_read_write(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    // One word holds both the flags (masked with 0xE000FF) and the priority in bits 17-19.
    // Example: 0x00060001 gives flags 0x1 ("Non-cached") and priority 3 ("Normal").
    uint32_t word = dio.ahead(4).u32();
    uint32_t length = dio.ahead(12).u32();
    int64_t offset = dio.ahead(ctx.pvoid_size == 8 ? 28 : 20).i64();
    uint32_t io_flags = word & 0xE000FF;
    uint32_t priority = (word >> 17) & 7;

    DetailReader x = extra_reader(ctx);
    // When the extra block has at least 4 bytes, its first u32 replaces the length taken from the
    // request.
    if (x.has(4)) length = x.u32();

    m.add_signed("Offset", offset, kGrouped);
    m.add_unsigned("Length", length, kGrouped);
    // Flags of 0 add no member; flags with no named bit keep the member but set its dict form to
    // Absent.
    if (io_flags != 0) add_flag_names(m, "I/O Flags", io_flags_tbl, io_flags, DictForm::Absent);
    if (priority != 0) {
        std::string_view name = lookup(prio_names, priority);
        // Priorities 6 and 7 have no name and are shown in hexadecimal.
        if (name.empty()) {
            m.add_hex("Priority", priority);
        } else {
            m.add_enum("Priority", name, priority);
        }
    }
}

void handle_fs_mdl_complete(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    // The pointer at +12 must fit whole. A 4-byte pointer is widened to 64 bits with zeros.
    if (!dio.has(12 + ctx.pvoid_size)) return;
    DetailReader p = dio.ahead(12);
    uint64_t mdl = ctx.pvoid_size == 8 ? p.u64() : p.u32();
    m.add_hex("MDL", mdl);
}

void handle_fs_check_if_possible(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    // All 40 bytes must be present. An operation value of 1 is "Read", and every other value is
    // "Write".
    if (!dio.has(40)) return;
    int64_t offset = dio.ahead(12).i64();
    int64_t length = dio.ahead(20).i64();
    uint32_t op = dio.ahead(36).u32();
    m.add_enum("Operation", op == 1 ? "Read" : "Write", op);
    m.add_signed("Offset", offset, kGrouped);
    m.add_signed("Length", length, kGrouped);
}

void handle_fs_acquire_mod_write(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dr = tail_reader(ctx);
    if (!dr.has(4)) return;
    // The ending offset is the first u32 after the path.
    m.add_unsigned("EndingOffset", dr.u32(), kGrouped);
}

void handle_fs_lock_unlock(const FsDetailCtx& ctx, DetailMembers& m) {
    const int32_t p = ctx.pvoid_size;
    DetailReader dio = io_reader(ctx);
    bool fail_immediately = false;
    bool exclusive = false;
    // The two flag bytes follow the four pointers and 12 more bytes. With 8-byte pointers they sit
    // at 44 and 45, so the area needs 46 bytes. When they are missing, both flags stay false.
    if (dio.has(4 * p + 14)) {
        fail_immediately = dio.ahead(4 * p + 12).u8() != 0;
        exclusive = dio.ahead(4 * p + 13).u8() != 0;
    }
    // The offset is an i64 at 3p+4, which is 28 for 8-byte pointers; it reads 0 when the area is
    // shorter than 3p+12.
    int64_t offset = dio.has(3 * p + 12) ? dio.ahead(3 * p + 4).i64() : 0;
    DetailReader dr = tail_reader(ctx);
    // The length comes from the tail after the path, not from the I/O-parameter area.
    int64_t length = dr.has(8) ? dr.i64() : 0;

    // Only sub-operation 1 reports the two flags, in this member order. Every other sub-operation
    // gets just Offset and Length.
    if (ctx.sub_op == 1) {  // LockFile
        m.add_bool("Exclusive", exclusive);
        m.add_signed("Offset", offset, kGrouped);
        m.add_signed("Length", length, kGrouped);
        m.add_bool("Fail Immediately", fail_immediately);
    } else {
        m.add_signed("Offset", offset, kGrouped);
        m.add_signed("Length", length, kGrouped);
    }
}

void handle_fs_sys_dev_ioctl(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    uint32_t write_length = dio.ahead(8).u32();
    uint32_t read_length = dio.ahead(12).u32();
    // The control code sits at +28 with 8-byte pointers and at +20 with 4-byte pointers.
    uint32_t code = dio.ahead(ctx.pvoid_size == 8 ? 28 : 20).u32();

    std::string_view name = lookup(fsctl_tbl, code);
    if (name.empty()) {
        char tmp[96];
        // Example: 0x22C004 gives "0x22c004 (Device:0x22 Function:1 Method: 0)". The device is the
        // top 16 bits, the function is bits 2-13 and the method is bits 0-1.
        std::snprintf(tmp, sizeof tmp, "0x%x (Device:0x%x Function:%u Method: %u)", code, code >> 16,
                      (code >> 2) & 0xFFF, code & 3);
        m.add_enum("Control", tmp, code);
    } else {
        m.add_enum("Control", name, code);
    }
    // The two lengths are read for every control code but reported only for the pipe transceive
    // code.
    if (code == kFsctlPipeTransceive) {
        m.add_unsigned("WriteLength", write_length, kGrouped);
        m.add_unsigned("ReadLength", read_length, kGrouped);
    }
}

// The security information: the capture tool names no "Access Filter" bit
// and shows it in hexadecimal; the dict has always named it.
void handle_fs_query_set_security(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dio = io_reader(ctx);
    if (!dio.has(16)) return;
    const uint32_t value = dio.ahead(12).u32();
    constexpr uint32_t kAccessFilter = 0x100;
    uint32_t handled = 0;
    // The shown text leaves out the 0x100 row, so that bit is not in `handled` and travels as an
    // unnamed bit.
    const std::string shown = join_flags(security_information_flags, value, &handled, kAccessFilter);
    const std::string dict = join_flags(security_information_flags, value);
    // A value of 0 adds no member. The two texts are built before this test, but they are not used
    // when it returns.
    if (value == 0) return;
    m.add_flags("Information", shown, value & ~handled);
    // The dict text differs from the shown text only when 0x100 is set. Example: 0x104 shows
    // "DACL" with a remainder of 0x100, while the dict reads "DACL, Access Filter".
    if (dict.empty()) m.set_dict_form(DictForm::Absent);
    else if (dict != shown) m.set_dict_text(dict);
}

void handle_fs_set_basic_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dr = tail_reader(ctx);
    // The 36-byte basic-information record follows the path directly; allow_epoch is true on this
    // set path.
    if (!dr.has(36)) return;
    emit_basic_info(dr, m, true);
}

void handle_fs_set_allocation(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dr = tail_reader(ctx);
    // The size is written only when all 8 bytes are present.
    if (dr.has(8)) m.add_signed("AllocationSize", dr.i64(), kGrouped);
}

// Like AllocationSize, the end of file is a signed 8-byte value right after the path.
void handle_fs_set_eof(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dr = tail_reader(ctx);
    if (dr.has(8)) m.add_signed("EndOfFile", dr.i64(), kGrouped);
}

void handle_fs_set_disposition(const FsDetailCtx& ctx, DetailMembers& m) {
    // Always added: a missing byte reads as 0, which gives Delete false.
    m.add_bool("Delete", tail_reader(ctx).u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& ctx, DetailMembers& m) {
    // Only bit 0 of the flags word decides Delete; the other bits are ignored.
    m.add_bool("Delete", (tail_reader(ctx).u32() & 0x1) != 0);
}

void handle_fs_set_rename_link(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader dr = tail_reader(ctx);
    if (!dr.has(1)) return;
    m.add_bool("ReplaceIfExists", dr.u8() != 0);

    // The replace flag is padded to a pointer, then comes the root handle.
    DetailReader len_r = tail_reader(ctx).ahead(2 * static_cast<int64_t>(ctx.pvoid_size));
    if (!len_r.has(4)) return;
    uint32_t name_bytes = len_r.u32();
    // A zero length, or a name that runs past the block, ends the handler after ReplaceIfExists
    // has been written.
    if (name_bytes == 0 || !len_r.has(name_bytes)) return;
    std::string name = read_utf16le_bounded(len_r.data + len_r.pos, name_bytes);

    // Example: path "C:\dir\a.txt" and name "b.txt" give "C:\dir\b.txt". A path with no backslash
    // leaves the name as it is.
    if (!name.empty() && name[0] != '\\') {
        // A relative target lies in the directory of the event's own path.
        std::string dir = read_pml_string(ctx.detail_data, ctx.path_start_pos, ctx.detail_size,
                                          ctx.path_is_ascii, ctx.path_count);
        size_t cut = dir.rfind('\\');
        if (cut != std::string::npos) name = dir.substr(0, cut + 1) + name;
    }
    // Written even when the UTF-16 read produced an empty name.
    m.add_text("FileName", name);
}

// ---------------------------------------------------------------------------
// Query information, volume and directory

void handle_fs_query_basic_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(36)) return;
    // Unlike the set path, allow_epoch is false here.
    emit_basic_info(x, m, false);
}

void handle_fs_query_standard_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // The record has 22 bytes, but 18 are enough to go on. With exactly 18 bytes, NumberOfLinks
    // reads 0 and does not move the cursor, so DeletePending and Directory come from bytes 16 and
    // 17.
    if (!x.has(18)) return;
    // Read in sequence: a field that does not fit reads as 0 and the next one
    // is taken from where it would have started.
    uint64_t allocation = x.u64();
    uint64_t end_of_file = x.u64();
    uint32_t links = x.u32();
    uint8_t delete_pending = x.u8();
    uint8_t directory = x.u8();
    m.add_unsigned("AllocationSize", allocation, kGrouped);
    m.add_unsigned("EndOfFile", end_of_file, kGrouped);
    m.add_unsigned("NumberOfLinks", links);
    m.add_bool("DeletePending", delete_pending != 0);
    m.add_bool("Directory", directory != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(8)) return;
    // The index number is shown in hexadecimal.
    m.add_hex("IndexNumber", x.u64());
}

void handle_fs_query_name_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(4)) return;
    uint64_t length = x.u32();
    // Cannot wrap, because has(4) already proved the size is at least 4.
    uint64_t avail = static_cast<uint64_t>(x.size) - 4;
    if (length == 0 || avail == 0) return;
    // The name's stated length is capped at what the block holds. Example: size 20 and length 40
    // give 16 bytes.
    uint64_t bytes = length < avail ? length : avail;
    // A single byte cannot hold a UTF-16 unit, so no Name member is written.
    if (bytes == 1) return;
    m.add_text("Name", utf16_at(x, 4, static_cast<int64_t>(bytes)));
}

// The alignment values are masks of the form 2^n - 1. 7 gives "Quad", and an unlisted value such
// as 2 gives "0x2".
std::string format_alignment(uint32_t value) {
    static constexpr struct {
        uint32_t value;
        const char* name;
    } names[] = {
        {0, "Byte"},      {1, "Word"},       {3, "Long"},       {7, "Quad"},        {15, "Octa"},
        {31, "32-byte"},  {63, "64-byte"},   {127, "128-byte"}, {255, "256-byte"},  {511, "512-byte"},
    };
    for (const auto& row : names) {
        if (row.value == value) return row.name;
    }
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "0x%x", value);
    return tmp;
}

// The all-information record past its basic and standard parts: links and
// flags, index number, EA size, access, position, mode and alignment. Each
// member is written only when its bytes are in the block, so a block that
// ends early ends the list there.
void emit_all_info_tail(const DetailReader& x, DetailMembers& m) {
    // Offsets count from x's position. Each member is written only after its own bytes are
    // checked; bytes 62 and 63 are never read.
    if (!x.ahead(56).has(4)) return;
    m.add_unsigned("NumberOfLinks", x.ahead(56).u32());
    if (!x.ahead(60).has(1)) return;
    m.add_bool("DeletePending", x.ahead(60).u8() != 0);
    if (!x.ahead(61).has(1)) return;
    m.add_bool("Directory", x.ahead(61).u8() != 0);
    // Example: a block of 70 bytes stops the list here, because the index number needs bytes
    // 64-71.
    if (!x.ahead(64).has(8)) return;
    m.add_hex("IndexNumber", x.ahead(64).u64());
    if (!x.ahead(72).has(4)) return;
    m.add_unsigned("EaSize", x.ahead(72).u32(), kGrouped);
    if (!x.ahead(76).has(4)) return;
    // The access mask is formatted by the same function used for a create's desired access.
    m.add_flags("Access", format_file_desired_access(x.ahead(76).u32()), 0);
    if (!x.ahead(80).has(8)) return;
    m.add_unsigned("Position", x.ahead(80).u64(), kGrouped);
    if (!x.ahead(88).has(4)) return;
    // The mode uses the create-options names, and 0 gives an empty dict text.
    add_file_options(m, "Mode", x.ahead(88).u32());
    if (!x.ahead(92).has(4)) return;
    const uint32_t alignment = x.ahead(92).u32();
    m.add_enum("AlignmentRequirement", format_alignment(alignment), alignment);
}

void handle_fs_query_all_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // 56 bytes cover the times, the attributes and the two sizes. Bytes 36-39 are not read, and
    // everything past 56 is left to emit_all_info_tail.
    if (!x.has(56)) return;
    m.add_time("CreationTime", x.ahead(0).u64(), false);
    m.add_time("LastAccessTime", x.ahead(8).u64(), false);
    m.add_time("LastWriteTime", x.ahead(16).u64(), false);
    m.add_time("ChangeTime", x.ahead(24).u64(), false);
    add_attributes(m, "FileAttributes", x.ahead(32).u32());
    m.add_unsigned("AllocationSize", x.ahead(40).u64(), kGrouped);
    m.add_unsigned("EndOfFile", x.ahead(48).u64(), kGrouped);
    emit_all_info_tail(x, m);
}

void handle_fs_query_network_open_info(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // The same 52-byte record as the query-open handler uses.
    if (!x.has(52)) return;
    emit_network_open_info(x, m);
}

void handle_fs_query_attribute_tag(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(8)) return;
    // Read in sequence: the attributes at 0, then the reparse tag at 4.
    uint32_t attributes = x.u32();
    uint32_t tag = x.u32();
    add_attributes(m, "Attributes", attributes);
    m.add_hex("ReparseTag", tag);
}

void handle_fs_query_info_vol(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // 17 bytes cover the time, the serial number, the label length and the flag byte. The label
    // itself starts at 18.
    if (!x.has(17)) return;
    uint64_t created = x.ahead(0).u64();
    uint32_t serial = x.ahead(8).u32();
    int32_t label_len = static_cast<int32_t>(x.ahead(12).u32());
    bool supports_objects = x.ahead(16).u8() != 0;

    m.add_time("VolumeCreationTime", created, true);
    char tmp[16];
    // The serial is shown as two 4-digit hex halves: 0x1234ABCD gives "1234-ABCD".
    std::snprintf(tmp, sizeof tmp, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    m.add_text("VolumeSerialNumber", tmp);
    m.add_bool("SupportsObjects", supports_objects);

    std::string label;
    int64_t avail = static_cast<int64_t>(x.size) - 18;
    if (label_len > 0 && avail > 0) {
        // A label longer than the block is cut to the bytes that remain, rounded down to an even
        // count. Example: size 30 and label length 20 give 12 bytes.
        int64_t bytes = label_len <= avail ? label_len : (avail & ~int64_t{1});
        label = utf16_at(x, 18, bytes);
    }
    // Written even when there is no label, as an empty text.
    m.add_text("VolumeLabel", label);
}

void handle_fs_query_size_vol(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // The four values sit at fixed offsets from 0 to 23, so all 24 bytes must be present.
    if (!x.has(24)) return;
    m.add_unsigned("TotalAllocationUnits", x.ahead(0).u64(), kGrouped);
    m.add_unsigned("AvailableAllocationUnits", x.ahead(8).u64(), kGrouped);
    m.add_unsigned("SectorsPerAllocationUnit", x.ahead(16).u32(), kGrouped);
    m.add_unsigned("BytesPerSector", x.ahead(20).u32(), kGrouped);
}

void handle_fs_query_full_size_vol(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    // The same layout as the size query, with one more u64, so 32 bytes are needed.
    if (!x.has(32)) return;
    m.add_unsigned("TotalAllocationUnits", x.ahead(0).u64(), kGrouped);
    m.add_unsigned("CallerAvailableAllocationUnits", x.ahead(8).u64(), kGrouped);
    m.add_unsigned("ActualAvailableAllocationUnits", x.ahead(16).u64(), kGrouped);
    m.add_unsigned("SectorsPerAllocationUnit", x.ahead(24).u32(), kGrouped);
    m.add_unsigned("BytesPerSector", x.ahead(28).u32(), kGrouped);
}

void handle_fs_query_device_info_vol(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(8)) return;
    // Read in sequence: the type at 0, then the characteristics at 4.
    uint32_t device_type = x.u32();
    uint32_t characteristics = x.u32();
    std::string_view type_name = lookup(device_type_names, device_type);
    if (type_name.empty()) m.add_hex("DeviceType", device_type);
    else m.add_enum("DeviceType", type_name, device_type);
    // Characteristics of 0 add no member.
    if (characteristics != 0)
        add_flag_names(m, "Characteristics", device_characteristic_flags, characteristics, DictForm::Absent);
}

void handle_fs_query_attribute_vol(const FsDetailCtx& ctx, DetailMembers& m) {
    DetailReader x = extra_reader(ctx);
    if (!x.has(12)) return;
    uint32_t attributes = x.ahead(0).u32();
    int32_t max_component = static_cast<int32_t>(x.ahead(4).u32());
    uint32_t name_len = x.ahead(8).u32();

    // An attribute value of 0 is shown as "n/a" rather than as an empty list.
    if (attributes == 0) {
        m.add_flags("FileSystemAttributes", "n/a", 0);
    } else {
        // The dict has always shown the bits without a name too, as the display does.
        uint32_t handled = 0;
        std::string names = join_flags(file_attribute_flags, attributes, &handled);
        const uint32_t rest = attributes & ~handled;
        m.add_flags("FileSystemAttributes", names, rest);
        // The names follow the table's display order, not the order of the bits. Example: 0x103
        // gives "Case Preserved, Case Sensitive" with a remainder of 0x100, and the dict reads
        // "Case Preserved, Case Sensitive, 0x100".
        if (rest != 0) {
            if (!names.empty()) names += ", ";
            names += hex32(rest);
            m.set_dict_text(names);
        }
    }
    m.add_signed("MaximumComponentNameLength", max_component);
    // The file-system name must fit entirely after the 12-byte header, or it is left out.
    if (name_len != 0 && 12 + static_cast<int64_t>(name_len) <= x.size) {
        m.add_text("FileSystemName", utf16_at(x, 12, name_len));
    }
}

void handle_fs_notify_change_dir(const FsDetailCtx& ctx, DetailMembers& m) {
    // No zero_empty, so a filter of 0 shows "0x0" in the dict.
    uint32_t filter = io_reader(ctx).ahead(ctx.pvoid_size == 8 ? 20 : 16).u32();
    add_flag_names_or_hex(m, "Filter", change_notify_filter_flags, filter);
}

void handle_fs_query_directory(const FsDetailCtx& ctx, DetailMembers& m) {
    uint32_t info_class = io_reader(ctx).ahead(ctx.pvoid_size == 8 ? 28 : 20).u32();
    const DirInfoClass* cls = nullptr;
    for (const DirInfoClass& row : directory_info_classes) {
        if (row.value == info_class) {
            cls = &row;
            break;
        }
    }
    if (cls) {
        m.add_enum("FileInformationClass", cls->name, info_class);
    } else {
        // An unknown class is still reported, with no name and its dict form set to Number.
        m.add_enum("FileInformationClass", {}, info_class, DictForm::Number);
    }

    // The search pattern follows the path as a second counted string.
    bool filter_written = false;
    // The search pattern has its own path-information word right after the path, and its
    // characters start directly after that word.
    DetailReader dr = tail_reader(ctx);
    if (dr.has(2)) {
        uint16_t info = 0;
        dr.read_path_info(info);
        int count = path_info_chars(info);
        if (count != 0) {
            std::string filter = read_pml_string(ctx.detail_data, dr.pos, ctx.detail_size,
                                                 path_info_is_ascii(info), count);
            if (!filter.empty()) {
                m.add_text("Filter", filter);
                filter_written = true;
            }
        }
    }

    DetailReader x = extra_reader(ctx);
    // Entries are walked only when there is an extra block, the class is one of the known ones,
    // and numbered members are wanted.
    if (x.size <= 0 || !cls || !m.wants_numbered()) return;
    const int64_t size = x.size;
    const int64_t min_entry = info_class == kFileNamesInformation ? 12 : 64;
    int64_t offset = 0;
    // Numbering starts at 2 when a Filter member was written. The number goes up for every entry,
    // named or not, so the keys can skip values.
    int64_t number = filter_written ? 2 : 1;
    int written = 0;
    while (offset < size) {
        // The next-entry offset needs 4 bytes, but 8 are required before it is read.
        if (size - offset < 8) break;
        uint32_t next = x.ahead(offset).u32();
        if (size - offset < min_entry) break;
        uint32_t name_len = x.ahead(offset + cls->name_length_pos).u32();
        std::string name;
        // `offset` counts from the start of the extra block; x sits at position 0, so it matches
        // utf16_at's rule.
        if (name_len != 0) name = utf16_at(x, offset + cls->name_pos, name_len);
        if (!name.empty()) {
            // The walk stops when a seventh name would be written.
            if (written == kMaxDirectoryNames) break;
            m.add_text({}, name);
            // The member's key is its entry number as decimal text, such as "1" or "2".
            m.copy_key(std::to_string(number));
            ++written;
        }
        // A next-entry offset of 0 marks the last entry. Any other value moves forward, so the
        // loop always ends.
        if (next == 0) break;
        offset += next;
        ++number;
    }
}

// ---------------------------------------------------------------------------
// Dispatch

constexpr FsOpEntry fs_handlers[] = {
    {FS_QUERY_VOLUME_INFORMATION, 7, handle_fs_query_full_size_vol},
    {FS_QUERY_VOLUME_INFORMATION, 4, handle_fs_query_device_info_vol},
    {FS_QUERY_VOLUME_INFORMATION, 3, handle_fs_query_size_vol},
    {FS_QUERY_VOLUME_INFORMATION, 5, handle_fs_query_attribute_vol},
    {FS_QUERY_VOLUME_INFORMATION, 1, handle_fs_query_info_vol},
    {FS_DIRECTORY_CONTROL, 1, handle_fs_query_directory},
    {FS_DIRECTORY_CONTROL, 2, handle_fs_notify_change_dir},
    {FS_SET_INFORMATION_FILE, 4, handle_fs_set_basic_info},
    {FS_SET_INFORMATION_FILE, 19, handle_fs_set_allocation},
    {FS_SET_INFORMATION_FILE, 20, handle_fs_set_eof},
    {FS_SET_INFORMATION_FILE, 10, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 65, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 66, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 11, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 13, handle_fs_set_disposition},
    {FS_SET_INFORMATION_FILE, 64, handle_fs_set_disposition_ex},
    {FS_QUERY_INFORMATION_FILE, 4, handle_fs_query_basic_info},
    {FS_QUERY_INFORMATION_FILE, 18, handle_fs_query_all_info},
    {FS_QUERY_INFORMATION_FILE, 5, handle_fs_query_standard_info},
    {FS_QUERY_INFORMATION_FILE, 6, handle_fs_query_internal_info},
    {FS_QUERY_INFORMATION_FILE, 34, handle_fs_query_network_open_info},
    {FS_QUERY_INFORMATION_FILE, 9, handle_fs_query_name_info},
    {FS_QUERY_INFORMATION_FILE, 35, handle_fs_query_attribute_tag},
    {FS_READ_FILE, -1, handle_fs_read_write},
    {FS_WRITE_FILE, -1, handle_fs_read_write},
    {FS_READ_FILE2, -1, handle_fs_read_write},
    {FS_WRITE_FILE2, -1, handle_fs_read_write},
    {FS_CREATE_FILE, -1, handle_fs_create_file},
    {FS_CREATE_FILE_MAPPING, -1, handle_fs_create_file_mapping},
    {FS_QUERY_OPEN, -1, handle_fs_query_open},
    {FS_FASTIO_MDL_WRITE_COMPLETE, -1, handle_fs_mdl_complete},
    {FS_FASTIO_MDL_READ_COMPLETE, -1, handle_fs_mdl_complete},
    {FS_FASTIO_CHECK_IF_POSSIBLE, -1, handle_fs_check_if_possible},
    {FS_FASTIO_ACQUIRE_FOR_MOD_WRITE, -1, handle_fs_acquire_mod_write},
    {FS_FILE_SYSTEM_CONTROL, -1, handle_fs_sys_dev_ioctl},
    {FS_DEVICE_IO_CONTROL, -1, handle_fs_sys_dev_ioctl},
    {FS_LOCK_UNLOCK_FILE, -1, handle_fs_lock_unlock},
    {FS_QUERY_SECURITY_FILE, -1, handle_fs_query_set_security},
    {FS_SET_SECURITY_FILE, -1, handle_fs_query_set_security},
};
// This count must be updated whenever a row is added to or removed from the table.
static_assert(sizeof(fs_handlers) / sizeof(fs_handlers[0]) == 39, "one row per handled pair");

}  // namespace

// Parses the fixed head of the block into an FsDetailCtx, then runs the first handler whose
// operation and sub-operation match. An operation with no row adds no members.
void decode_filesystem_detail(const uint8_t* detail, int32_t details_size, uint16_t operation,
                              const uint8_t* extra, int32_t extra_size, int pvoid_size, DetailMembers& members) {
    // A missing block is an empty one; the pointer width is 4 or 8.
    if (detail == nullptr || details_size < 0) details_size = 0;
    // A null pointer or a negative size makes the extra block empty, so every query handler's
    // has() check fails.
    if (extra == nullptr || extra_size < 0) extra_size = 0;
    // Any width other than 8 is treated as 4.
    const int32_t p = pvoid_size == 8 ? 8 : 4;

    DetailReader r(detail, details_size);
    FsDetailCtx ctx{};
    ctx.detail_data = detail;
    ctx.detail_size = details_size;
    ctx.extra_data = extra;
    ctx.extra_size = extra_size;
    // The first byte is the sub-operation; it is 0 for an empty block.
    ctx.sub_op = r.u8();
    ctx.operation = operation;
    // The read of the sub-operation byte has already moved the cursor by one, hence the minus 1.
    r.skip(pml_layout::fs_detail::IO_PARAMETERS.offset - 1);
    ctx.details_io_offset = r.pos;
    // The area's size is taken from the layout for this pointer width, whatever the block's real
    // length.
    ctx.details_io_size = static_cast<int32_t>(pml_layout::fs_detail::IO_PARAMETERS.bytes(p));
    r.skip(ctx.details_io_size);
    uint16_t info = 0;
    r.read_path_info(info);
    // Two reserved bytes lie between the path-information word and the path.
    r.skip(2);
    ctx.path_is_ascii = path_info_is_ascii(info);
    ctx.path_count = path_info_chars(info);
    ctx.path_start_pos = r.pos;
    // The path spans one byte per character when it is 8-bit text and two bytes per character
    // otherwise. The skip stops at the block's end, which is why after_path_pos never exceeds the
    // size.
    r.skip(ctx.path_is_ascii ? ctx.path_count : 2 * static_cast<int64_t>(ctx.path_count));
    ctx.after_path_pos = r.pos;
    ctx.pvoid_size = p;

    for (const FsOpEntry& row : fs_handlers) {
        // A row with sub-operation -1 matches every sub-operation of its operation.
        if (row.operation == operation && (row.sub_op < 0 || row.sub_op == ctx.sub_op)) {
            row.handler(ctx, members);
            break;
        }
    }
}
