// Records decoded from a PML file: the header, processes and their modules,
// and the host and port name tables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct PmlHeader {
    static constexpr int64_t SIZE = 936;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string path;
    std::string version;
    std::string company;
    std::string description;
    uint32_t timestamp = 0;
};

struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    std::string integrity;
    std::string user;
    std::string process_name;
    std::string image_path;
    std::string command_line;
    std::string company;
    std::string version;
    std::string description;
    std::vector<PmlModuleInfo> modules;
};

using ProcessTable = std::unordered_map<uint32_t, PmlProcessInfo>;
// Host names keyed by the 16 raw address bytes as stored in the file.
using HostnameTable = std::unordered_map<std::string, std::string>;
// Port names keyed by port * 2 + 1 for TCP, port * 2 for UDP.
using PortTable = std::unordered_map<uint32_t, std::string>;

// Fixed layout of an event record's 52-byte common header.
namespace pml_event {
constexpr int64_t HEADER_SIZE = 52;
constexpr int OFF_PROCESS_INDEX = 0;
constexpr int OFF_TID = 4;
constexpr int OFF_EVENT_CLASS = 8;
constexpr int OFF_OPERATION = 12;
constexpr int OFF_DURATION = 20;
constexpr int OFF_DATE = 28;
constexpr int OFF_RESULT = 36;
constexpr int OFF_STACK_DEPTH = 40;
constexpr int OFF_DETAILS_SIZE = 44;
constexpr int OFF_EXTRA_DETAILS = 48;
}  // namespace pml_event

// Event classes.
enum : uint32_t {
    EVENT_CLASS_PROCESS = 1,
    EVENT_CLASS_REGISTRY = 2,
    EVENT_CLASS_FILESYSTEM = 3,
    EVENT_CLASS_PROFILING = 4,
    EVENT_CLASS_NETWORK = 5,
};
