#include "pml_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "pml_errors.h"
#include "pml_utils.h"

// ---------------------------------------------------------------------------
// MmapFile

MmapFile::MmapFile(const std::string& path) {
    // The system call would stop at an inner zero byte and open another file.
    if (path.find('\0') != std::string::npos) throw OpenError("Cannot open file: " + path, 0, path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is then
    // reported as empty); it changes nothing for a regular file.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw OpenError("Cannot open file: " + path, errno, path);
    auto fail = [&](const char* what, int error_number) {
        ::close(fd_);
        fd_ = -1;
        throw OpenError(what + path, error_number, path);
    };
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail("Cannot stat file: ", errno);
    size_ = static_cast<int64_t>(st.st_size);
    if (size_ == 0) fail("File is empty: ", 0);
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) fail("Cannot mmap file: ", errno);
    data_ = static_cast<const uint8_t*>(p);
    try {
        guard_ = std::make_unique<MappingGuard>(data_, size_, fd_, path);
    } catch (...) {
        ::munmap(p, static_cast<size_t>(size_));
        ::close(fd_);
        throw;
    }
}

MmapFile::~MmapFile() {
    guard_.reset();  // before the range goes away
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string rstrip(std::string s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    s.resize(n);
    return s;
}

std::string strip(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Texts copied into process and module records are capped in total, so that a
// damaged table whose records all point at one huge string cannot exhaust memory.
class TextBudget {
public:
    explicit TextBudget(int64_t file_size) : left_(16 * file_size + (64 << 20)) {}
    std::string take(const PmlStrings& t, uint32_t idx) {
        const std::string* s = nullptr;
        if (idx < t.strings.size()) s = &t.strings[idx];
        else if (idx < t.count) s = &t.tail;
        if (!s || s->empty()) return std::string();
        int64_t n = static_cast<int64_t>(s->size());
        if (n > left_) return std::string();
        left_ -= n;
        return *s;
    }

private:
    int64_t left_;
};

}  // namespace

// ---------------------------------------------------------------------------
// PmlReader

PmlReader::PmlReader(const std::string& file_path) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    const GuardedRead guarded(mapping_guard());
    parse_header();
    parse_event_offsets();
    {
        PmlStrings strings;
        parse_strings_table(strings);
        parse_process_table(strings);
    }
    drop_misplaced_events(parse_hostnames_and_ports());
    guarded.finish();
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::close() {
    mmap_.reset();
    std::vector<int64_t>().swap(event_offsets_);
    processes_.clear();
    hostnames_.clear();
    ports_.clear();
}

void PmlReader::parse_header() {
    const uint8_t* d = mmap_data();
    if (mmap_size() < PmlHeader::SIZE)
        throw InvalidLogError("File too small to contain a valid PML header.");
    if (rd_u32(d) != 0x5F4C4D50)
        throw InvalidLogError("Not a PML log file (signature missing).");
    PmlHeader& h = header_;
    h.version = rd_u32(d + 4);
    if (h.version != 9)
        throw InvalidLogError("PML version " + std::to_string(h.version) + " is not supported (only v9).");
    h.is_64bit = rd_u32(d + 8) != 0;
    h.computer_name = read_utf16le_fixed(d + 12, 32);
    h.system_root = read_utf16le_fixed(d + 44, 520);
    h.number_of_events = rd_u32(d + 564);
    h.events_offset = rd_u64(d + 576);
    h.events_offsets_array_offset = rd_u64(d + 584);
    h.process_table_offset = rd_u64(d + 592);
    h.strings_table_offset = rd_u64(d + 600);
    h.icon_table_offset = rd_u64(d + 608);
    h.windows_major_number = rd_u32(d + 628);
    h.windows_minor_number = rd_u32(d + 632);
    h.windows_build_number = rd_u32(d + 636);
    h.windows_build_number_after_decimal = rd_u32(d + 640);
    h.service_pack_name = read_utf16le_fixed(d + 644, 50);
    h.number_of_logical_processors = rd_u32(d + 908);
    h.ram_memory_size = rd_u64(d + 912);
    h.header_size = rd_u64(d + 920);
    h.hosts_and_ports_tables_offset = rd_u64(d + 928);
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 ||
        h.process_table_offset == 0 || h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw InvalidLogError("PML was not closed cleanly during capture and is corrupt.");
    if (h.hosts_and_ports_tables_offset == 0 || h.header_size != 936)
        throw InvalidLogError("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const uint8_t* d = mmap_data();
    const int64_t size = mmap_size();
    const int64_t n = header_.number_of_events;
    const int64_t start = static_cast<int64_t>(header_.events_offsets_array_offset);
    if (start < 0 || start > size || 5 * n > size - start)
        throw InvalidLogError("Event offsets array extends beyond file.");
    // Filled in one pass: resize() would first write zeros over the whole
    // array, a second pass over memory as large as the offsets themselves.
    event_offsets_.reserve(static_cast<size_t>(n));
    const uint8_t* p = d + start;
    for (int64_t i = 0; i < n; ++i, p += 5)
        event_offsets_.push_back(static_cast<int64_t>(rd_u32(p)) | (static_cast<int64_t>(p[4] & 1) << 32));
}

void PmlReader::parse_strings_table(PmlStrings& out) {
    const uint8_t* d = mmap_data();
    const int64_t start = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t end = static_cast<int64_t>(header_.icon_table_offset);
    // Both ends are checked before they are subtracted (no signed overflow).
    if (start < 0 || end < 0 || end > mmap_size() || end - start <= 4)
        throw InvalidLogError("Invalid strings table region.");
    const int64_t data_size = end - start;
    const uint8_t* base = d + start;
    out.count = rd_u32(base);

    // Text of the string whose entry lies at `off`: empty unless its length
    // and text fit in the region. The total converted is capped by the region
    // size, which well-formed tables (one copy of each text) never exceed.
    int64_t budget = data_size;
    auto text_at = [&](int64_t off) -> std::string {
        if (off + 4 > data_size) return std::string();
        int64_t len = rd_u32(base + off);
        if (len == 0 || off + 4 + len > data_size || len > budget) return std::string();
        budget -= len;
        return read_utf16le_bounded(base + off + 4, len);
    };

    const int64_t slots = std::min<int64_t>(static_cast<int64_t>(out.count), (data_size - 8) / 4 + 1);
    out.strings.resize(static_cast<size_t>(slots));
    for (int64_t i = 0; i < slots; ++i) {
        int64_t off = (4 + 4 * i + 4 <= data_size) ? rd_u32(base + 4 + 4 * i) : 0;
        out.strings[static_cast<size_t>(i)] = text_at(off);
    }
    // Every string past the last slot reads the text at offset 0. It is one
    // text, converted once, so it does not draw on what the slots used: the
    // strings past the slots read what the uncapped rule gives, and the total
    // converted stays within twice the region.
    if (static_cast<int64_t>(out.count) > slots) {
        budget = data_size;
        out.tail = text_at(0);
    }
}

namespace {

// Reads the records of a process table region: fields past the region read
// as 0, texts come from the strings table within one TextBudget, and the
// modules of all records together within what the region can hold.
class ProcessRecords {
public:
    ProcessRecords(const uint8_t* base, int64_t data_size, int64_t pvoid_size, const PmlStrings& strings,
                   int64_t file_size)
        : base_(base),
          data_size_(data_size),
          pv_(pvoid_size),
          stride_(48 + 2 * pvoid_size),
          strings_(strings),
          texts_(file_size),
          // Well-formed records do not overlap, so the modules of all processes
          // fit in the region; a damaged table whose records share one huge
          // module list would otherwise cost time and memory quadratic in its size.
          module_budget_(data_size / stride_ + 1) {}

    // The record at `pos` (inside the region).
    PmlProcessInfo read(int64_t pos) {
        PmlProcessInfo p;
        p.process_index = u32_at(pos, 0);
        p.process_id = u32_at(pos, 4);
        p.parent_process_id = u32_at(pos, 8);
        p.parent_process_index = u32_at(pos, 12);
        p.authentication_id = u64_at(pos, 16);
        p.session_number = u32_at(pos, 24);
        p.start_time = u64_at(pos, 32);
        p.end_time = u64_at(pos, 40);
        p.is_virtualized = u32_at(pos, 48);
        p.is_64bit = u32_at(pos, 52) != 0;
        p.integrity = rstrip(text_at(pos, 56));
        p.user = rstrip(text_at(pos, 60));
        p.process_name = rstrip(text_at(pos, 64));
        p.image_path = rstrip(text_at(pos, 68));
        p.command_line = strip(text_at(pos, 72));
        p.company = rstrip(text_at(pos, 76));
        p.version = rstrip(text_at(pos, 80));
        p.description = rstrip(text_at(pos, 84));
        read_modules(pos, p.modules);
        return p;
    }

private:
    uint32_t u32_at(int64_t pos, int64_t off) const {
        return pos + off + 4 <= data_size_ ? rd_u32(base_ + pos + off) : 0;
    }
    uint64_t u64_at(int64_t pos, int64_t off) const {
        return pos + off + 8 <= data_size_ ? rd_u64(base_ + pos + off) : 0;
    }
    std::string text_at(int64_t pos, int64_t off) { return texts_.take(strings_, u32_at(pos, off)); }

    void read_modules(int64_t pos, std::vector<PmlModuleInfo>& modules) {
        const int64_t count_off = 96 + pv_;
        if (pos + count_off + 4 > data_size_) return;
        const int64_t count = u32_at(pos, count_off);
        // A count larger than the rest of the region can hold is damage:
        // keep the modules that start inside the region and stop there.
        const int64_t first_module = pos + count_off + 4;
        const int64_t room = (data_size_ - first_module + stride_ - 1) / stride_;
        const int64_t num_modules = std::min({count, room, module_budget_});
        if (count > 100000 || num_modules <= 0) return;
        module_budget_ -= num_modules;
        modules.reserve(static_cast<size_t>(num_modules));
        for (int64_t m = 0; m < num_modules; ++m) modules.push_back(read_module(pos, count_off + 4 + m * stride_));
    }

    PmlModuleInfo read_module(int64_t pos, int64_t mo) {
        PmlModuleInfo mod;
        mod.base_address = pv_ == 8 ? u64_at(pos, mo + pv_) : u32_at(pos, mo + pv_);
        mod.size = u32_at(pos, mo + 2 * pv_);
        mod.path = text_at(pos, mo + 2 * pv_ + 4);
        mod.version = text_at(pos, mo + 2 * pv_ + 8);
        mod.company = text_at(pos, mo + 2 * pv_ + 12);
        mod.description = text_at(pos, mo + 2 * pv_ + 16);
        mod.timestamp = u32_at(pos, mo + 2 * pv_ + 20);
        return mod;
    }

    const uint8_t* base_;
    int64_t data_size_;
    int64_t pv_;
    int64_t stride_;
    const PmlStrings& strings_;
    TextBudget texts_;
    int64_t module_budget_;
};

}  // namespace

void PmlReader::parse_process_table(const PmlStrings& strings) {
    const int64_t start = static_cast<int64_t>(header_.process_table_offset);
    const int64_t end = static_cast<int64_t>(header_.strings_table_offset);
    if (start < 0 || end < 0 || end > mmap_size() || end - start <= 4)
        throw InvalidLogError("Invalid process table region.");
    const int64_t data_size = end - start;
    const uint8_t* base = mmap_data() + start;
    const int64_t num = rd_u32(base);
    if (num > 1000000) throw InvalidLogError("Corrupt PML: process count too large");
    if (num == 0) return;

    ProcessRecords records(base, data_size, pvoid_size(), strings, mmap_size());
    auto keep = [&](int64_t pos) {
        PmlProcessInfo p = records.read(pos);
        const uint32_t key = p.process_index;
        processes_[key] = std::move(p);
    };
    // Slots past the region read as offset 0. They all come after the slots
    // that fit and all name the same record, of which the last one stays:
    // reading it once gives the same table as reading it for every such slot,
    // which a damaged count could make a million times.
    const int64_t first_slot = 4 + 4 * num;
    const int64_t fitting = std::clamp<int64_t>((data_size - first_slot) / 4, 0, num);
    for (int64_t i = 0; i < fitting; ++i) {
        const int64_t pos = rd_u32(base + first_slot + 4 * i);
        if (pos < data_size) keep(pos);
    }
    if (fitting < num) keep(0);
}

int64_t PmlReader::parse_hostnames_and_ports() {
    const int64_t size = mmap_size();
    const int64_t start = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    if (start < 0 || start > size) return start < 0 ? 0 : size;
    const int64_t total = size - start;
    if (total <= 4) return size;
    const uint8_t* base = mmap_data() + start;
    // What the tables took so far, as a file offset.
    auto end_at = [&](int64_t pos) { return start + std::min(pos, total); };

    const int64_t num_hosts = rd_u32(base);
    if (num_hosts > 1000000) return end_at(4);
    int64_t pos = 4;
    int64_t ports_pos = -1;
    for (int64_t i = 0; i < num_hosts; ++i) {
        if (pos + 16 > total) { ports_pos = pos; break; }
        if (pos + 20 > total) { ports_pos = pos + 16; break; }
        const int64_t len = rd_u32(base + pos + 16);
        if (pos + 20 + len > total) { ports_pos = pos + 20; break; }
        hostnames_[std::string(reinterpret_cast<const char*>(base + pos), 16)] =
            read_utf16le_bounded(base + pos + 20, len);
        pos += 20 + len;
    }
    if (ports_pos < 0) ports_pos = pos;

    if (ports_pos + 4 > total) return end_at(ports_pos);
    const int64_t num_ports = rd_u32(base + ports_pos);
    if (num_ports == 0 || num_ports > 1000000) return end_at(ports_pos + 4);
    pos = ports_pos + 4;
    for (int64_t i = 0; i < num_ports; ++i) {
        if (pos + 8 > total) return end_at(pos);
        const uint32_t port = rd_u16(base + pos);
        const bool is_tcp = rd_u16(base + pos + 2) != 0;
        const int64_t len = rd_u32(base + pos + 4);
        if (pos + 8 + len > total) return end_at(pos + 8);
        ports_[port * 2 + (is_tcp ? 1 : 0)] = read_utf16le_bounded(base + pos + 8, len);
        pos += 8 + len;
    }
    return end_at(pos);
}

void PmlReader::drop_misplaced_events(int64_t hosts_and_ports_end) {
    const PmlHeader& h = header_;
    const int64_t size = mmap_size();
    // Where an event cannot lie, as [begin, end) file ranges. The parsers
    // above have checked the table bounds, all within the file. A table
    // ends where the next one starts; the icon table is never read, and
    // counts only when it comes before the host and port tables.
    const int64_t offsets = static_cast<int64_t>(h.events_offsets_array_offset);
    const int64_t processes = static_cast<int64_t>(h.process_table_offset);
    const int64_t strings = static_cast<int64_t>(h.strings_table_offset);
    const int64_t icons = static_cast<int64_t>(h.icon_table_offset);
    const int64_t hosts = static_cast<int64_t>(h.hosts_and_ports_tables_offset);
    std::vector<std::pair<int64_t, int64_t>> taken = {
        {0, PmlHeader::SIZE},
        {offsets, offsets + 5 * static_cast<int64_t>(event_offsets_.size())},
        {processes, strings},
        {strings, icons},
    };
    if (hosts >= 0 && hosts <= size) {
        taken.emplace_back(hosts, hosts_and_ports_end);
        if (icons < hosts) taken.emplace_back(icons, hosts);
    }
    for (int64_t& off : event_offsets_) {
        for (const auto& [begin, end] : taken) {
            if (off < end && off + pml_event::HEADER_SIZE > begin) {
                off = -1;
                break;
            }
        }
    }
}
