// Where everything lies in a log file: every offset and size of the file
// header, the event offsets array, the process, strings, host and port
// tables and the event record, in one table. Offsets count from the start of
// their structure (the file for the header, a table's start for its count,
// an entry's or record's start for its fields); every number is
// little-endian. Structures that hold pointers (processes, modules, stack
// frames, file-system details) add pointer-sized units: 8 bytes in a 64-bit
// log, 4 in a 32-bit one. A size of 0 marks text or data whose length a
// field before it gives.
//
// The reader, the event view and the decoders take their offsets from here;
// the module hands the table to Python (`_tavik_core.layout()`), where the
// synthetic log writer is checked against it.
#pragma once

#include <cstdint>

namespace pml_layout {

// One field: `offset` bytes plus `offset_pointers` pointer-sized units from
// the start of its structure, `size` bytes plus `size_pointers` units long.
struct Field {
    int64_t offset;
    int64_t size;
    int32_t offset_pointers = 0;
    int32_t size_pointers = 0;

    constexpr int64_t at(int pvoid_size) const { return offset + int64_t{offset_pointers} * pvoid_size; }
    constexpr int64_t bytes(int pvoid_size) const { return size + int64_t{size_pointers} * pvoid_size; }
    constexpr int64_t end(int pvoid_size) const { return at(pvoid_size) + bytes(pvoid_size); }
    // The end of a field of a structure without pointers.
    constexpr int64_t end() const { return offset + size; }
};

// The file header, at offset 0. Texts are UTF-16 in fixed-width fields,
// ending at the first zero unit; table offsets are file offsets.
namespace header {
constexpr int64_t SIZE = 936;  // also what HEADER_SIZE must hold
constexpr uint32_t SIGNATURE_VALUE = 0x5F4C4D50;  // "PML_"
constexpr uint32_t VERSION_VALUE = 9;
constexpr Field SIGNATURE{0, 4};
constexpr Field VERSION{4, 4};
constexpr Field IS_64BIT{8, 4};
constexpr Field COMPUTER_NAME{12, 32};
constexpr Field SYSTEM_ROOT{44, 520};
constexpr Field NUMBER_OF_EVENTS{564, 4};
constexpr Field EVENTS_OFFSET{576, 8};
constexpr Field EVENTS_OFFSETS_ARRAY_OFFSET{584, 8};
constexpr Field PROCESS_TABLE_OFFSET{592, 8};
constexpr Field STRINGS_TABLE_OFFSET{600, 8};
constexpr Field ICON_TABLE_OFFSET{608, 8};
constexpr Field WINDOWS_MAJOR_NUMBER{628, 4};
constexpr Field WINDOWS_MINOR_NUMBER{632, 4};
constexpr Field WINDOWS_BUILD_NUMBER{636, 4};
constexpr Field WINDOWS_BUILD_NUMBER_AFTER_DECIMAL{640, 4};
constexpr Field SERVICE_PACK_NAME{644, 50};
constexpr Field NUMBER_OF_LOGICAL_PROCESSORS{908, 4};
constexpr Field RAM_MEMORY_SIZE{912, 8};
constexpr Field HEADER_SIZE{920, 8};
constexpr Field HOSTS_AND_PORTS_TABLES_OFFSET{928, 8};
}  // namespace header

// One entry per event of the event offsets array: the low 32 bits of the
// record's file offset, then a byte whose bit 0 is bit 32 of the offset.
namespace offset_entry {
constexpr Field OFFSET{0, 4};
constexpr Field FLAGS{4, 1};
constexpr int64_t SIZE = 5;
}  // namespace offset_entry

// The strings table (from its start up to the icon table): the count, one
// offset slot per string (relative to the table), and the strings, each its
// byte length and its UTF-16 text.
namespace strings {
constexpr Field COUNT{0, 4};
constexpr Field OFFSET_SLOT{4, 4};  // the first; the others follow
constexpr Field LENGTH{0, 4};       // of a string, at its offset
constexpr Field TEXT{4, 0};
}  // namespace strings

// The process table (from its start up to the strings table): the count, one
// process-index slot per process, as many record-offset slots (relative to
// the table), and the records.
namespace processes {
constexpr Field COUNT{0, 4};
constexpr Field SLOT{4, 4};  // the first index slot; every slot is this wide
}  // namespace processes

// A process record. Texts are indices into the strings table; after the
// description come unread bytes, the module count and the module records.
namespace process {
constexpr Field PROCESS_INDEX{0, 4};
constexpr Field PROCESS_ID{4, 4};
constexpr Field PARENT_PROCESS_ID{8, 4};
constexpr Field PARENT_PROCESS_INDEX{12, 4};
constexpr Field AUTHENTICATION_ID{16, 8};
constexpr Field SESSION_NUMBER{24, 4};
constexpr Field START_TIME{32, 8};
constexpr Field END_TIME{40, 8};
constexpr Field IS_VIRTUALIZED{48, 4};
constexpr Field IS_64BIT{52, 4};
constexpr Field INTEGRITY{56, 4};
constexpr Field USER{60, 4};
constexpr Field PROCESS_NAME{64, 4};
constexpr Field IMAGE_PATH{68, 4};
constexpr Field COMMAND_LINE{72, 4};
constexpr Field COMPANY{76, 4};
constexpr Field VERSION{80, 4};
constexpr Field DESCRIPTION{84, 4};
constexpr Field MODULE_COUNT{96, 4, 1};
constexpr Field MODULES{100, 0, 1};
}  // namespace process

// A module record, one after the other after the module count.
namespace module_entry {
constexpr Field RECORD{0, 48, 0, 2};
constexpr Field BASE_ADDRESS{0, 0, 1, 1};
constexpr Field SIZE{0, 4, 2};
constexpr Field PATH{4, 4, 2};
constexpr Field VERSION{8, 4, 2};
constexpr Field COMPANY{12, 4, 2};
constexpr Field DESCRIPTION{16, 4, 2};
constexpr Field TIMESTAMP{20, 4, 2};
}  // namespace module_entry

// The hosts table (at the header's hosts-and-ports offset): the count and
// the entries, each a 16-byte address, the name's byte length and the name.
// The ports table follows it: the count and the entries, each the port, a
// TCP flag, the name's byte length and the name.
namespace hosts {
constexpr Field COUNT{0, 4};
constexpr Field ADDRESS{0, 16};  // of an entry, as are the fields below
constexpr Field NAME_LENGTH{16, 4};
constexpr Field NAME{20, 0};
}  // namespace hosts

namespace ports {
constexpr Field COUNT{0, 4};
constexpr Field PORT{0, 2};  // of an entry, as are the fields below
constexpr Field IS_TCP{2, 2};
constexpr Field NAME_LENGTH{4, 4};
constexpr Field NAME{8, 0};
}  // namespace ports

// An event record: the fixed header, the stack frames (STACK_DEPTH of them),
// the details block (DETAILS_SIZE bytes) and, at EXTRA_DETAILS_OFFSET from
// the record's start when that is not 0, the extra-details block.
namespace event {
constexpr int64_t HEADER_SIZE = 52;
constexpr Field PROCESS_INDEX{0, 4};
constexpr Field TID{4, 4};
constexpr Field EVENT_CLASS{8, 4};
constexpr Field OPERATION{12, 2};
constexpr Field DURATION{20, 8};
constexpr Field DATE{28, 8};
constexpr Field RESULT{36, 4};
constexpr Field STACK_DEPTH{40, 2};
constexpr Field DETAILS_SIZE{44, 4};
constexpr Field EXTRA_DETAILS_OFFSET{48, 4};
constexpr Field STACK_FRAME{HEADER_SIZE, 0, 0, 1};  // the first; the others follow

// File offset of the details block of the record at `off`: after the header
// and `depth` stack frames.
constexpr int64_t detail_start(int64_t off, uint16_t depth, int pvoid_size) {
    return off + HEADER_SIZE + static_cast<int64_t>(depth) * pvoid_size;
}
}  // namespace event

// The extra-details block: its byte length, then the data.
namespace extra {
constexpr Field LENGTH{0, 2};
constexpr Field DATA{2, 0};
}  // namespace extra

// The start of every file-system details block: the sub-operation byte and
// three reserved bytes, the I/O parameters (five pointers and 20 bytes), the
// path-information word, two reserved bytes and the path characters.
namespace fs_detail {
constexpr Field SUB_OPERATION{0, 1};
constexpr Field IO_PARAMETERS{4, 20, 0, 5};
constexpr Field PATH_INFO{24, 2, 5};
constexpr Field PATH{28, 0, 5};
}  // namespace fs_detail

// A path-information word: bit 15 set for 8-bit characters, bits 0-14 the
// count of characters.
namespace path_info {
constexpr uint16_t ASCII_FLAG = 0x8000;
constexpr uint16_t CHARS_MASK = 0x7FFF;
}  // namespace path_info

// The table by name, as the module hands it to Python.
struct Row {
    const char* name;
    Field field;
};

inline constexpr Row ROWS[] = {
    {"header", {0, header::SIZE}},
    {"header.signature", header::SIGNATURE},
    {"header.version", header::VERSION},
    {"header.is_64bit", header::IS_64BIT},
    {"header.computer_name", header::COMPUTER_NAME},
    {"header.system_root", header::SYSTEM_ROOT},
    {"header.number_of_events", header::NUMBER_OF_EVENTS},
    {"header.events_offset", header::EVENTS_OFFSET},
    {"header.events_offsets_array_offset", header::EVENTS_OFFSETS_ARRAY_OFFSET},
    {"header.process_table_offset", header::PROCESS_TABLE_OFFSET},
    {"header.strings_table_offset", header::STRINGS_TABLE_OFFSET},
    {"header.icon_table_offset", header::ICON_TABLE_OFFSET},
    {"header.windows_major_number", header::WINDOWS_MAJOR_NUMBER},
    {"header.windows_minor_number", header::WINDOWS_MINOR_NUMBER},
    {"header.windows_build_number", header::WINDOWS_BUILD_NUMBER},
    {"header.windows_build_number_after_decimal", header::WINDOWS_BUILD_NUMBER_AFTER_DECIMAL},
    {"header.service_pack_name", header::SERVICE_PACK_NAME},
    {"header.number_of_logical_processors", header::NUMBER_OF_LOGICAL_PROCESSORS},
    {"header.ram_memory_size", header::RAM_MEMORY_SIZE},
    {"header.header_size", header::HEADER_SIZE},
    {"header.hosts_and_ports_tables_offset", header::HOSTS_AND_PORTS_TABLES_OFFSET},
    {"offset_entry", {0, offset_entry::SIZE}},
    {"offset_entry.offset", offset_entry::OFFSET},
    {"offset_entry.flags", offset_entry::FLAGS},
    {"strings.count", strings::COUNT},
    {"strings.offset_slot", strings::OFFSET_SLOT},
    {"string.length", strings::LENGTH},
    {"string.text", strings::TEXT},
    {"processes.count", processes::COUNT},
    {"processes.slot", processes::SLOT},
    {"process.process_index", process::PROCESS_INDEX},
    {"process.process_id", process::PROCESS_ID},
    {"process.parent_process_id", process::PARENT_PROCESS_ID},
    {"process.parent_process_index", process::PARENT_PROCESS_INDEX},
    {"process.authentication_id", process::AUTHENTICATION_ID},
    {"process.session_number", process::SESSION_NUMBER},
    {"process.start_time", process::START_TIME},
    {"process.end_time", process::END_TIME},
    {"process.is_virtualized", process::IS_VIRTUALIZED},
    {"process.is_64bit", process::IS_64BIT},
    {"process.integrity", process::INTEGRITY},
    {"process.user", process::USER},
    {"process.process_name", process::PROCESS_NAME},
    {"process.image_path", process::IMAGE_PATH},
    {"process.command_line", process::COMMAND_LINE},
    {"process.company", process::COMPANY},
    {"process.version", process::VERSION},
    {"process.description", process::DESCRIPTION},
    {"process.module_count", process::MODULE_COUNT},
    {"process.modules", process::MODULES},
    {"module", module_entry::RECORD},
    {"module.base_address", module_entry::BASE_ADDRESS},
    {"module.size", module_entry::SIZE},
    {"module.path", module_entry::PATH},
    {"module.version", module_entry::VERSION},
    {"module.company", module_entry::COMPANY},
    {"module.description", module_entry::DESCRIPTION},
    {"module.timestamp", module_entry::TIMESTAMP},
    {"hosts.count", hosts::COUNT},
    {"host.address", hosts::ADDRESS},
    {"host.name_length", hosts::NAME_LENGTH},
    {"host.name", hosts::NAME},
    {"ports.count", ports::COUNT},
    {"port.port", ports::PORT},
    {"port.is_tcp", ports::IS_TCP},
    {"port.name_length", ports::NAME_LENGTH},
    {"port.name", ports::NAME},
    {"event.header", {0, event::HEADER_SIZE}},
    {"event.process_index", event::PROCESS_INDEX},
    {"event.tid", event::TID},
    {"event.event_class", event::EVENT_CLASS},
    {"event.operation", event::OPERATION},
    {"event.duration", event::DURATION},
    {"event.date", event::DATE},
    {"event.result", event::RESULT},
    {"event.stack_depth", event::STACK_DEPTH},
    {"event.details_size", event::DETAILS_SIZE},
    {"event.extra_details_offset", event::EXTRA_DETAILS_OFFSET},
    {"event.stack_frame", event::STACK_FRAME},
    {"extra.length", extra::LENGTH},
    {"extra.data", extra::DATA},
    {"fs_detail.sub_operation", fs_detail::SUB_OPERATION},
    {"fs_detail.io_parameters", fs_detail::IO_PARAMETERS},
    {"fs_detail.path_info", fs_detail::PATH_INFO},
    {"fs_detail.path", fs_detail::PATH},
};

// Fields of one structure lie in order and do not overlap; a mistyped
// offset fails the build.
static_assert(header::HOSTS_AND_PORTS_TABLES_OFFSET.end(8) == header::SIZE);
static_assert(event::EXTRA_DETAILS_OFFSET.end(8) == event::HEADER_SIZE);
static_assert(process::DESCRIPTION.end(8) <= process::MODULE_COUNT.at(8));
static_assert(process::MODULE_COUNT.end(4) == process::MODULES.at(4));
static_assert(module_entry::TIMESTAMP.end(8) <= module_entry::RECORD.end(8));
static_assert(fs_detail::IO_PARAMETERS.end(4) == fs_detail::PATH_INFO.at(4));
static_assert(fs_detail::PATH_INFO.end(8) + 2 == fs_detail::PATH.at(8));

}  // namespace pml_layout
