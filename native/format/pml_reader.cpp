#include "format/pml_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/pml_errors.h"
#include "format/pml_bytes.h"
#include "format/pml_layout.h"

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
    if (!process_by_index_.empty())
        return process_index < process_by_index_.size() ? process_by_index_[process_index] : nullptr;
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::close() {
    mmap_.reset();
    std::vector<int64_t>().swap(event_offsets_);
    processes_.clear();
    std::vector<const PmlProcessInfo*>().swap(process_by_index_);
    hostnames_.clear();
    ports_.clear();
}

void PmlReader::parse_header() {
    namespace hl = pml_layout::header;
    const uint8_t* d = mmap_data();
    auto u32 = [d](const pml_layout::Field& f) { return rd_u32(d + f.offset); };
    auto u64 = [d](const pml_layout::Field& f) { return rd_u64(d + f.offset); };
    auto text = [d](const pml_layout::Field& f) {
        return read_utf16le_fixed(d + f.offset, static_cast<int>(f.size));
    };
    if (mmap_size() < hl::SIZE)
        throw InvalidLogError("File too small to contain a valid PML header.");
    if (u32(hl::SIGNATURE) != hl::SIGNATURE_VALUE)
        throw InvalidLogError("Not a PML log file (signature missing).");
    PmlHeader& h = header_;
    h.version = u32(hl::VERSION);
    if (h.version != hl::VERSION_VALUE)
        throw InvalidLogError("PML version " + std::to_string(h.version) + " is not supported (only v9).");
    h.is_64bit = u32(hl::IS_64BIT) != 0;
    h.computer_name = text(hl::COMPUTER_NAME);
    h.system_root = text(hl::SYSTEM_ROOT);
    h.number_of_events = u32(hl::NUMBER_OF_EVENTS);
    h.events_offset = u64(hl::EVENTS_OFFSET);
    h.events_offsets_array_offset = u64(hl::EVENTS_OFFSETS_ARRAY_OFFSET);
    h.process_table_offset = u64(hl::PROCESS_TABLE_OFFSET);
    h.strings_table_offset = u64(hl::STRINGS_TABLE_OFFSET);
    h.icon_table_offset = u64(hl::ICON_TABLE_OFFSET);
    h.windows_major_number = u32(hl::WINDOWS_MAJOR_NUMBER);
    h.windows_minor_number = u32(hl::WINDOWS_MINOR_NUMBER);
    h.windows_build_number = u32(hl::WINDOWS_BUILD_NUMBER);
    h.windows_build_number_after_decimal = u32(hl::WINDOWS_BUILD_NUMBER_AFTER_DECIMAL);
    h.service_pack_name = text(hl::SERVICE_PACK_NAME);
    h.number_of_logical_processors = u32(hl::NUMBER_OF_LOGICAL_PROCESSORS);
    h.ram_memory_size = u64(hl::RAM_MEMORY_SIZE);
    h.header_size = u64(hl::HEADER_SIZE);
    h.hosts_and_ports_tables_offset = u64(hl::HOSTS_AND_PORTS_TABLES_OFFSET);
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 ||
        h.process_table_offset == 0 || h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw InvalidLogError("PML was not closed cleanly during capture and is corrupt.");
    if (h.hosts_and_ports_tables_offset == 0 || h.header_size != static_cast<uint64_t>(hl::SIZE))
        throw InvalidLogError("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    namespace oe = pml_layout::offset_entry;
    const uint8_t* d = mmap_data();
    const int64_t size = mmap_size();
    const int64_t n = header_.number_of_events;
    const int64_t start = static_cast<int64_t>(header_.events_offsets_array_offset);
    if (start < 0 || start > size || oe::SIZE * n > size - start)
        throw InvalidLogError("Event offsets array extends beyond file.");
    // Filled in one pass: resize() would first write zeros over the whole
    // array, a second pass over memory as large as the offsets themselves.
    event_offsets_.reserve(static_cast<size_t>(n));
    const uint8_t* p = d + start;
    for (int64_t i = 0; i < n; ++i, p += oe::SIZE)
        event_offsets_.push_back(static_cast<int64_t>(rd_u32(p + oe::OFFSET.offset)) |
                                 (static_cast<int64_t>(p[oe::FLAGS.offset] & 1) << 32));
}

void PmlReader::parse_strings_table(PmlStrings& out) {
    namespace st = pml_layout::strings;
    const uint8_t* d = mmap_data();
    const int64_t start = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t end = static_cast<int64_t>(header_.icon_table_offset);
    // Both ends are checked before they are subtracted (no signed overflow).
    if (start < 0 || end < 0 || end > mmap_size() || end - start <= st::COUNT.end())
        throw InvalidLogError("Invalid strings table region.");
    const int64_t data_size = end - start;
    const uint8_t* base = d + start;
    out.count = rd_u32(base + st::COUNT.offset);

    // Text of the string whose entry lies at `off`: empty unless its length
    // and text fit in the region. The total converted is capped by the region
    // size, which well-formed tables (one copy of each text) never exceed.
    int64_t budget = data_size;
    auto text_at = [&](int64_t off) -> std::string {
        if (off + st::LENGTH.end() > data_size) return std::string();
        int64_t len = rd_u32(base + off + st::LENGTH.offset);
        if (len == 0 || off + st::TEXT.offset + len > data_size || len > budget) return std::string();
        budget -= len;
        return read_utf16le_bounded(base + off + st::TEXT.offset, len);
    };

    constexpr int64_t kSlot = st::OFFSET_SLOT.size;
    const int64_t slots = std::min<int64_t>(static_cast<int64_t>(out.count),
                                            (data_size - st::OFFSET_SLOT.end()) / kSlot + 1);
    out.strings.resize(static_cast<size_t>(slots));
    for (int64_t i = 0; i < slots; ++i) {
        const int64_t slot = st::OFFSET_SLOT.offset + kSlot * i;
        int64_t off = (slot + kSlot <= data_size) ? rd_u32(base + slot) : 0;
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
namespace process = pml_layout::process;
namespace module_entry = pml_layout::module_entry;

class ProcessRecords {
public:
    ProcessRecords(const uint8_t* base, int64_t data_size, int pvoid_size, const PmlStrings& strings,
                   int64_t file_size)
        : base_(base),
          data_size_(data_size),
          pv_(pvoid_size),
          stride_(module_entry::RECORD.bytes(pvoid_size)),
          strings_(strings),
          texts_(file_size),
          // Well-formed records do not overlap, so the modules of all processes
          // fit in the region; a damaged table whose records share one huge
          // module list would otherwise cost time and memory quadratic in its size.
          module_budget_(data_size / stride_ + 1) {}

    // The record at `pos` (inside the region).
    PmlProcessInfo read(int64_t pos) {
        PmlProcessInfo p;
        p.process_index = u32_at(pos, process::PROCESS_INDEX);
        p.process_id = u32_at(pos, process::PROCESS_ID);
        p.parent_process_id = u32_at(pos, process::PARENT_PROCESS_ID);
        p.parent_process_index = u32_at(pos, process::PARENT_PROCESS_INDEX);
        p.authentication_id = u64_at(pos, process::AUTHENTICATION_ID);
        p.session_number = u32_at(pos, process::SESSION_NUMBER);
        p.start_time = u64_at(pos, process::START_TIME);
        p.end_time = u64_at(pos, process::END_TIME);
        p.is_virtualized = u32_at(pos, process::IS_VIRTUALIZED);
        p.is_64bit = u32_at(pos, process::IS_64BIT) != 0;
        p.integrity = rstrip(text_at(pos, process::INTEGRITY));
        p.user = rstrip(text_at(pos, process::USER));
        p.process_name = rstrip(text_at(pos, process::PROCESS_NAME));
        p.image_path = rstrip(text_at(pos, process::IMAGE_PATH));
        p.command_line = strip(text_at(pos, process::COMMAND_LINE));
        p.company = rstrip(text_at(pos, process::COMPANY));
        p.version = rstrip(text_at(pos, process::VERSION));
        p.description = rstrip(text_at(pos, process::DESCRIPTION));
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
    // The field `f` of the record (or module) at `pos`.
    uint32_t u32_at(int64_t pos, const pml_layout::Field& f) const { return u32_at(pos, f.at(pv_)); }
    uint64_t u64_at(int64_t pos, const pml_layout::Field& f) const { return u64_at(pos, f.at(pv_)); }
    std::string text_at(int64_t pos, const pml_layout::Field& f) {
        return texts_.take(strings_, u32_at(pos, f));
    }

    void read_modules(int64_t pos, std::vector<PmlModuleInfo>& modules) {
        if (pos + process::MODULE_COUNT.end(pv_) > data_size_) return;
        const int64_t count = u32_at(pos, process::MODULE_COUNT);
        // A count larger than the rest of the region can hold is damage:
        // keep the modules that start inside the region and stop there.
        const int64_t first_module = pos + process::MODULES.at(pv_);
        const int64_t room = (data_size_ - first_module + stride_ - 1) / stride_;
        const int64_t num_modules = std::min({count, room, module_budget_});
        if (count > 100000 || num_modules <= 0) return;
        module_budget_ -= num_modules;
        modules.reserve(static_cast<size_t>(num_modules));
        for (int64_t m = 0; m < num_modules; ++m) modules.push_back(read_module(first_module + m * stride_));
    }

    // The module record at `pos` (inside the region).
    PmlModuleInfo read_module(int64_t pos) {
        PmlModuleInfo mod;
        mod.base_address = pv_ == 8 ? u64_at(pos, module_entry::BASE_ADDRESS) : u32_at(pos, module_entry::BASE_ADDRESS);
        mod.size = u32_at(pos, module_entry::SIZE);
        mod.path = text_at(pos, module_entry::PATH);
        mod.version = text_at(pos, module_entry::VERSION);
        mod.company = text_at(pos, module_entry::COMPANY);
        mod.description = text_at(pos, module_entry::DESCRIPTION);
        mod.timestamp = u32_at(pos, module_entry::TIMESTAMP);
        return mod;
    }

    const uint8_t* base_;
    int64_t data_size_;
    int pv_;
    int64_t stride_;
    const PmlStrings& strings_;
    TextBudget texts_;
    int64_t module_budget_;
};

}  // namespace

void PmlReader::parse_process_table(const PmlStrings& strings) {
    namespace processes = pml_layout::processes;
    const int64_t start = static_cast<int64_t>(header_.process_table_offset);
    const int64_t end = static_cast<int64_t>(header_.strings_table_offset);
    if (start < 0 || end < 0 || end > mmap_size() || end - start <= processes::COUNT.end())
        throw InvalidLogError("Invalid process table region.");
    const int64_t data_size = end - start;
    const uint8_t* base = mmap_data() + start;
    const int64_t num = rd_u32(base + processes::COUNT.offset);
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
    // The record-offset slots follow the `num` process-index slots.
    constexpr int64_t kSlot = processes::SLOT.size;
    const int64_t first_slot = processes::SLOT.offset + kSlot * num;
    const int64_t fitting = std::clamp<int64_t>((data_size - first_slot) / kSlot, 0, num);
    for (int64_t i = 0; i < fitting; ++i) {
        const int64_t pos = rd_u32(base + first_slot + kSlot * i);
        if (pos < data_size) keep(pos);
    }
    if (fitting < num) keep(0);

    uint32_t highest = 0;
    for (const auto& [index, process] : processes_) highest = std::max(highest, index);
    if (highest < 2 * processes_.size() + 4096) {
        process_by_index_.assign(static_cast<size_t>(highest) + 1, nullptr);
        for (const auto& [index, process] : processes_) process_by_index_[index] = &process;
    }
}

int64_t PmlReader::parse_hostnames_and_ports() {
    namespace hosts = pml_layout::hosts;
    namespace ports = pml_layout::ports;
    const int64_t size = mmap_size();
    const int64_t start = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    if (start < 0 || start > size) return start < 0 ? 0 : size;
    const int64_t total = size - start;
    if (total <= hosts::COUNT.end()) return size;
    const uint8_t* base = mmap_data() + start;
    // What the tables took so far, as a file offset.
    auto end_at = [&](int64_t pos) { return start + std::min(pos, total); };

    const int64_t num_hosts = rd_u32(base + hosts::COUNT.offset);
    if (num_hosts > 1000000) return end_at(hosts::COUNT.end());
    int64_t pos = hosts::COUNT.end();
    int64_t ports_pos = -1;
    for (int64_t i = 0; i < num_hosts; ++i) {
        // A cut entry ends the table; the ports table is looked for where
        // the cut field starts.
        if (pos + hosts::ADDRESS.end() > total) { ports_pos = pos; break; }
        if (pos + hosts::NAME_LENGTH.end() > total) { ports_pos = pos + hosts::NAME_LENGTH.offset; break; }
        const int64_t len = rd_u32(base + pos + hosts::NAME_LENGTH.offset);
        if (pos + hosts::NAME.offset + len > total) { ports_pos = pos + hosts::NAME.offset; break; }
        hostnames_[std::string(reinterpret_cast<const char*>(base + pos + hosts::ADDRESS.offset),
                               static_cast<size_t>(hosts::ADDRESS.size))] =
            read_utf16le_bounded(base + pos + hosts::NAME.offset, len);
        pos += hosts::NAME.offset + len;
    }
    if (ports_pos < 0) ports_pos = pos;

    if (ports_pos + ports::COUNT.end() > total) return end_at(ports_pos);
    const int64_t num_ports = rd_u32(base + ports_pos + ports::COUNT.offset);
    if (num_ports == 0 || num_ports > 1000000) return end_at(ports_pos + ports::COUNT.end());
    pos = ports_pos + ports::COUNT.end();
    for (int64_t i = 0; i < num_ports; ++i) {
        if (pos + ports::NAME.offset > total) return end_at(pos);
        const uint32_t port = rd_u16(base + pos + ports::PORT.offset);
        const bool is_tcp = rd_u16(base + pos + ports::IS_TCP.offset) != 0;
        const int64_t len = rd_u32(base + pos + ports::NAME_LENGTH.offset);
        if (pos + ports::NAME.offset + len > total) return end_at(pos + ports::NAME.offset);
        ports_[port * 2 + (is_tcp ? 1 : 0)] = read_utf16le_bounded(base + pos + ports::NAME.offset, len);
        pos += ports::NAME.offset + len;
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
        {0, pml_layout::header::SIZE},
        {offsets, offsets + pml_layout::offset_entry::SIZE * static_cast<int64_t>(event_offsets_.size())},
        {processes, strings},
        {strings, icons},
    };
    if (hosts >= 0 && hosts <= size) {
        taken.emplace_back(hosts, hosts_and_ports_end);
        if (icons < hosts) taken.emplace_back(icons, hosts);
    }
    for (int64_t& off : event_offsets_) {
        for (const auto& [begin, end] : taken) {
            if (off < end && off + pml_layout::event::HEADER_SIZE > begin) {
                off = -1;
                break;
            }
        }
    }
}
