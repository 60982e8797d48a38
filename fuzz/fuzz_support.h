// Shared by the fuzz targets and the thread check: a composer of small,
// well-formed PML logs and a way to hand bytes to the reader as a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/pml_layout.h"

namespace fuzz {

// Little-endian byte buffer with positioned writes.
class Bytes {
public:
    std::vector<uint8_t> data;

    size_t size() const { return data.size(); }
    void u8(uint8_t v) { data.push_back(v); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void bytes(const uint8_t* p, size_t n) { data.insert(data.end(), p, p + n); }
    void zeros(size_t n) { data.insert(data.end(), n, 0); }
    // UTF-16LE of ASCII text, without terminator.
    void utf16(std::string_view s) {
        for (char c : s) u16(static_cast<uint8_t>(c));
    }
    void set_u32(size_t pos, uint32_t v) { std::memcpy(&data[pos], &v, 4); }
    void set_u64(size_t pos, uint64_t v) { std::memcpy(&data[pos], &v, 8); }

private:
    void put(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
};

// One event record: the header fields, the stack, the details block and the
// extra-details block (without its 16-bit size; empty means none).
struct EventSpec {
    uint32_t process_index = 1;
    uint32_t tid = 100;
    uint32_t event_class = 3;
    uint16_t operation = 20;
    uint64_t duration = 0;
    uint64_t timestamp = 132000000000000000ULL;
    uint32_t result = 0;
    std::vector<uint64_t> stack;
    std::vector<uint8_t> detail;
    std::vector<uint8_t> extra;
    // When set, written as the extra-details offset instead of the real one.
    bool raw_extra_offset = false;
    uint32_t extra_offset = 0;
};

// Composes a log laid out as: header | offsets | processes | strings | icons |
// hosts and ports | events. The events come last, so the last event's last
// block ends exactly where the file ends.
class LogBuilder {
public:
    explicit LogBuilder(bool is_64bit) : is_64bit_(is_64bit) {}

    void add_event(EventSpec e) { events_.push_back(std::move(e)); }

    std::vector<uint8_t> build() const {
        namespace hl = pml_layout::header;
        namespace oe = pml_layout::offset_entry;
        const int pv = is_64bit_ ? 8 : 4;
        Bytes f;
        f.zeros(hl::SIZE);
        f.set_u32(hl::SIGNATURE.offset, hl::SIGNATURE_VALUE);
        f.set_u32(hl::VERSION.offset, hl::VERSION_VALUE);
        f.set_u32(hl::IS_64BIT.offset, is_64bit_ ? 1 : 0);
        put_utf16_at(f, hl::COMPUTER_NAME.offset, "FUZZHOST");
        put_utf16_at(f, hl::SYSTEM_ROOT.offset, "C:\\Windows");
        f.set_u32(hl::NUMBER_OF_EVENTS.offset, static_cast<uint32_t>(events_.size()));
        f.set_u32(hl::WINDOWS_MAJOR_NUMBER.offset, 10);
        f.set_u32(hl::WINDOWS_BUILD_NUMBER.offset, 19045);
        f.set_u32(hl::NUMBER_OF_LOGICAL_PROCESSORS.offset, 4);
        f.set_u64(hl::RAM_MEMORY_SIZE.offset, 17179869184ULL);
        f.set_u64(hl::HEADER_SIZE.offset, hl::SIZE);

        const size_t offsets_pos = f.size();
        f.zeros(oe::SIZE * events_.size());

        // Strings: 0 "", 1 "a.exe", 2 "C:\a.exe", 3 "High", 4 "NT AUTHORITY\SYSTEM".
        const char* strings[] = {"", "a.exe", "C:\\a.exe", "High", "NT AUTHORITY\\SYSTEM"};
        const size_t proc_pos = f.size();
        f.u32(1);             // one process
        f.u32(1);             // its process index
        f.u32(12);            // its record, relative to the table
        const size_t rec = f.size();
        f.u32(1);             // process_index
        f.u32(1234);          // pid
        f.u32(4);             // parent pid
        f.u32(0);             // parent process index
        f.u64(0x3e7);         // authentication id
        f.u32(1);             // session
        f.u32(0);
        f.u64(132000000000000000ULL);  // start
        f.u64(0);                      // end
        f.u32(0);                      // virtualized
        f.u32(is_64bit_ ? 1 : 0);
        const uint32_t idx[] = {3, 4, 1, 2, 1, 0, 0, 0};  // integrity .. description
        for (uint32_t i : idx) f.u32(i);
        f.zeros(8 + pv);
        f.u32(1);  // one module
        f.zeros(pv);
        if (pv == 8) f.u64(0x400000); else f.u32(0x400000);
        f.u32(0x1000);
        f.u32(2); f.u32(0); f.u32(0); f.u32(0);
        f.u32(0);
        f.zeros(24);
        (void)rec;

        const size_t strings_pos = f.size();
        const uint32_t n_strings = sizeof strings / sizeof strings[0];
        f.u32(n_strings);
        const size_t slots = f.size();
        f.zeros(4 * n_strings);
        for (uint32_t i = 0; i < n_strings; ++i) {
            f.set_u32(slots + 4 * i, static_cast<uint32_t>(f.size() - strings_pos));
            const std::string_view s = strings[i];
            f.u32(static_cast<uint32_t>(2 * s.size()));
            f.utf16(s);
        }
        const size_t icons_pos = f.size();
        f.u32(0);

        const size_t hosts_pos = f.size();
        f.u32(1);  // one host: 10.0.0.1
        const uint8_t addr[16] = {10, 0, 0, 1};
        f.bytes(addr, 16);
        f.u32(2 * 4);
        f.utf16("gate");
        f.u32(1);  // one port: TCP 80
        f.u16(80);
        f.u16(1);
        f.u32(2 * 4);
        f.utf16("http");

        const size_t events_pos = f.size();
        for (size_t i = 0; i < events_.size(); ++i) {
            const EventSpec& e = events_[i];
            const uint64_t off = f.size();
            f.data[offsets_pos + oe::SIZE * i + oe::FLAGS.offset] = static_cast<uint8_t>((off >> 32) & 1);
            f.set_u32(offsets_pos + oe::SIZE * i + oe::OFFSET.offset, static_cast<uint32_t>(off));
            f.u32(e.process_index);
            f.u32(e.tid);
            f.u32(e.event_class);
            f.u16(e.operation);
            f.zeros(6);
            f.u64(e.duration);
            f.u64(e.timestamp);
            f.u32(e.result);
            f.u16(static_cast<uint16_t>(e.stack.size()));
            f.u16(0);
            f.u32(static_cast<uint32_t>(e.detail.size()));
            const size_t extra_field = f.size();
            f.u32(0);
            for (uint64_t s : e.stack) {
                if (pv == 8) f.u64(s); else f.u32(static_cast<uint32_t>(s));
            }
            f.bytes(e.detail.data(), e.detail.size());
            uint32_t extra_off = 0;
            if (!e.extra.empty()) {
                extra_off = static_cast<uint32_t>(f.size() - off);
                f.u16(static_cast<uint16_t>(e.extra.size()));
                f.bytes(e.extra.data(), e.extra.size());
            }
            f.set_u32(extra_field, e.raw_extra_offset ? e.extra_offset : extra_off);
        }

        f.set_u64(hl::EVENTS_OFFSET.offset, events_pos);
        f.set_u64(hl::EVENTS_OFFSETS_ARRAY_OFFSET.offset, offsets_pos);
        f.set_u64(hl::PROCESS_TABLE_OFFSET.offset, proc_pos);
        f.set_u64(hl::STRINGS_TABLE_OFFSET.offset, strings_pos);
        f.set_u64(hl::ICON_TABLE_OFFSET.offset, icons_pos);
        f.set_u64(hl::HOSTS_AND_PORTS_TABLES_OFFSET.offset, hosts_pos);
        return std::move(f.data);
    }

private:
    static void put_utf16_at(Bytes& f, size_t pos, std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i) f.data[pos + 2 * i] = static_cast<uint8_t>(s[i]);
    }

    bool is_64bit_;
    std::vector<EventSpec> events_;
};

// Holds the current input in one anonymous in-memory file for the life of the
// process and names it by a /proc/self/fd path, which the reader opens and
// maps like any other file. In the fuzz targets the mapping of this file is
// replaced by a copy that ends at a page boundary followed by an inaccessible
// page (fuzz_guard.cpp), so that a read past the last byte faults at once.
class InputFile {
public:
    InputFile();
    // Replaces the file's content; returns the path to open.
    const std::string& write(const uint8_t* data, size_t size);
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace fuzz
