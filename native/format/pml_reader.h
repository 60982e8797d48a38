// The PML file reader: maps a log read-only and decodes its header, event
// offsets, strings and process tables, and host and port tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/pml_mapguard.h"
#include "format/pml_records.h"

// A read-only, private mapping of a whole file. The descriptor stays open as
// long as the mapping exists; both are released by the destructor. Reads of a
// page the file no longer covers see zeros instead of killing the process
// (see MappingGuard).
class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    const MappingGuard& guard() const { return *guard_; }

private:
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
    std::unique_ptr<MappingGuard> guard_;
};

// The decoded strings table, a temporary of construction. A corrupt count can
// name far more strings than the region has offset slots for; every string past
// the last slot has offset 0, so they all share one text (`tail`).
struct PmlStrings {
    std::vector<std::string> strings;
    uint64_t count = 0;
    std::string tail;
};

// Owns the mapping and everything decoded from it. Construction parses the
// whole file or throws (OpenError when the file cannot be opened or mapped,
// InvalidLogError when it holds no readable log); there is no partly-open
// state.
class PmlReader {
public:
    explicit PmlReader(const std::string& file_path);
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    // The mapping's truncation guard; null once closed. Every call that reads
    // events wraps its reads in a GuardedRead of it.
    const MappingGuard* mapping_guard() const { return mmap_ ? &mmap_->guard() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }
    // File offset of each event; -1 for an event that cannot lie there (in
    // the file header, the offsets array or a table).
    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    const ProcessTable& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    const HostnameTable& hostnames() const { return hostnames_; }
    const PortTable& ports() const { return ports_; }

    // Releases the mapping and empties the tables; the header keeps its values.
    void close();

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(PmlStrings& strings);
    void parse_process_table(const PmlStrings& strings);
    // Returns the end of the bytes the tables took (their counts included).
    int64_t parse_hostnames_and_ports();
    // Marks unreadable (offset -1) every event whose 52-byte header overlaps
    // the file header, the offsets array or a table.
    void drop_misplaced_events(int64_t hosts_and_ports_end);

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    ProcessTable processes_;
    // processes_ by index when the indices are dense enough (the usual case):
    // an event's process found by one load instead of a hash lookup. Empty
    // when the indices are too sparse, and get_process searches the map.
    std::vector<const PmlProcessInfo*> process_by_index_;
    HostnameTable hostnames_;
    PortTable ports_;
};
