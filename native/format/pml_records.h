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

// FILETIME values count 100 ns ticks since 1601-01-01 00:00:00 UTC.
namespace filetime {
constexpr uint64_t UNIX_EPOCH = 116444736000000000ULL;  // 1970-01-01 00:00:00 UTC
constexpr uint64_t TICKS_PER_SECOND = 10000000ULL;
}  // namespace filetime

// Event classes.
enum : uint32_t {
    EVENT_CLASS_UNKNOWN = 0,
    EVENT_CLASS_PROCESS = 1,
    EVENT_CLASS_REGISTRY = 2,
    EVENT_CLASS_FILESYSTEM = 3,
    EVENT_CLASS_PROFILING = 4,
    EVENT_CLASS_NETWORK = 5,
};
static_assert(EVENT_CLASS_NETWORK == 5, "EVENT_CLASS_NAMES is indexed by class");

// File-system operation numbers (the operation of a File System event) that
// decoders and category rules look at; the names table gives every number.
enum FsOperation : uint16_t {
    FS_FASTIO_MDL_WRITE_COMPLETE = 2,
    FS_WRITE_FILE2 = 3,
    FS_FASTIO_MDL_READ_COMPLETE = 4,
    FS_READ_FILE2 = 5,
    FS_QUERY_OPEN = 6,
    FS_FASTIO_CHECK_IF_POSSIBLE = 7,
    FS_FASTIO_ACQUIRE_FOR_MOD_WRITE = 17,
    FS_CREATE_FILE_MAPPING = 19,
    FS_CREATE_FILE = 20,
    FS_READ_FILE = 23,
    FS_WRITE_FILE = 24,
    FS_QUERY_INFORMATION_FILE = 25,
    FS_SET_INFORMATION_FILE = 26,
    FS_QUERY_VOLUME_INFORMATION = 30,
    FS_SET_VOLUME_INFORMATION = 31,
    FS_DIRECTORY_CONTROL = 32,
    FS_FILE_SYSTEM_CONTROL = 33,
    FS_DEVICE_IO_CONTROL = 34,
    FS_LOCK_UNLOCK_FILE = 37,
    FS_QUERY_SECURITY_FILE = 40,
    FS_SET_SECURITY_FILE = 41,
    FS_PLUG_AND_PLAY = 47,
};

// Display name of every event class, in class order; filters accept these
// names in any case.
struct EventClassName {
    uint32_t value;
    const char* name;
};
inline constexpr EventClassName EVENT_CLASS_NAMES[] = {
    {EVENT_CLASS_UNKNOWN, "Unknown"},      {EVENT_CLASS_PROCESS, "Process"},
    {EVENT_CLASS_REGISTRY, "Registry"},    {EVENT_CLASS_FILESYSTEM, "File System"},
    {EVENT_CLASS_PROFILING, "Profiling"},  {EVENT_CLASS_NETWORK, "Network"},
};
