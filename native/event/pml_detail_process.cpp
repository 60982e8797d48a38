#include "event/pml_detail_process.h"

#include "event/pml_detail_common.h"
#include "format/pml_bytes.h"
#include "render/pml_display.h"
#include "render/pml_json.h"

namespace {

// Reads the counted text described by `info` at the cursor and moves past it;
// false (nothing read, cursor unchanged) when the count is 0 or the text does
// not fit in the rest of the block.
bool read_counted_text(DetailReader& r, uint16_t info, std::string& out) {
    const int64_t chars = path_info_chars(info);
    const bool ascii = path_info_is_ascii(info);
    const int64_t bytes = ascii ? chars : chars * 2;
    if (chars == 0 || !r.has(bytes)) return false;
    out = read_pml_string(r.data, r.pos, r.size, ascii, chars);
    r.skip(bytes);
    return true;
}

void handle_process_defined_create(DetailReader& r, JsonBuilder& j, uint32_t, int) {
    r.skip(4);
    j.add_uint("PID", r.u32());
    r.skip(36);
    const uint8_t first_len = r.u8();
    const uint8_t second_len = r.u8();
    uint16_t image_info = 0;
    uint16_t command_info = 0;
    r.read_path_info(image_info);
    r.read_path_info(command_info);
    r.skip(2 + static_cast<int64_t>(first_len) + second_len);
    r.skip(path_info_is_ascii(image_info) ? path_info_chars(image_info) : 2 * path_info_chars(image_info));
    std::string command;
    if (read_counted_text(r, command_info, command)) j.add_str("Command line", command);
}

void handle_process_exit_stats(DetailReader& r, JsonBuilder& j, uint32_t, int) {
    j.add_uint("Exit Status", r.u32());
    const uint64_t kernel = r.u64();
    const uint64_t user = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t peak_working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    const uint64_t peak_private_bytes = r.u64();
    j.add_str("User Time", format_profiling_ticks(user));
    j.add_str("Kernel Time", format_profiling_ticks(kernel));
    j.add_str("Private Bytes", std::to_string(private_bytes));
    j.add_str("Peak Private Bytes", std::to_string(peak_private_bytes));
    j.add_str("Working Set", std::to_string(working_set));
    j.add_str("Peak Working Set", std::to_string(peak_working_set));
}

void handle_thread_create(DetailReader& r, JsonBuilder& j, uint32_t, int) {
    j.add_uint("Thread ID", r.u32());
}

void handle_thread_exit(DetailReader& r, JsonBuilder& j, uint32_t tid, int) {
    // The thread is the one that issued the event; the block holds only times.
    j.add_uint("Thread ID", tid);
    r.skip(4);
    const uint64_t kernel = r.u64();
    const uint64_t user = r.u64();
    j.add_str("User Time", format_cpu_ticks(user));
    j.add_str("Kernel Time", format_cpu_ticks(kernel));
}

void handle_load_image(DetailReader& r, JsonBuilder& j, uint32_t, int pvoid_size) {
    const uint64_t base = pvoid_size == 8 ? r.u64() : r.u32();
    const uint32_t size = r.u32();
    j.add_hex("Image Base", base);
    j.add_hex("Image Size", size);
}

// Environment block: NUL-terminated UTF-16 entries ended by an empty one (or
// by the end of the block). Each entry is shown on its own indented paragraph.
std::string format_environment(DetailReader env) {
    std::string out;
    while (env.size - env.pos >= 2) {
        const uint8_t* start = env.data + env.pos;
        int units = 0;
        while (env.has(2) && env.u16() != 0) ++units;
        if (units == 0) break;
        out += "\n\n\t";
        out += utf16le_to_utf8(start, units);
    }
    return out;
}

void handle_process_start(DetailReader& r, JsonBuilder& j, uint32_t, int) {
    j.add_uint("Parent PID", r.u32());
    uint16_t command_info = 0;
    uint16_t directory_info = 0;
    r.read_path_info(command_info);
    r.read_path_info(directory_info);
    const uint32_t env_units = r.u32();
    std::string text;
    if (read_counted_text(r, command_info, text)) j.add_str("Command line", text);
    if (read_counted_text(r, directory_info, text)) j.add_str("Current directory", text);
    const int64_t env_bytes = 2 * static_cast<int64_t>(env_units);
    if (env_units != 0 && r.has(env_bytes)) {
        std::string env = format_environment(DetailReader(r.data + r.pos, static_cast<int32_t>(env_bytes)));
        if (!env.empty()) j.add_str("Environment", env);
    }
}

using ProcessHandler = void (*)(DetailReader&, JsonBuilder&, uint32_t tid, int pvoid_size);

struct ProcessHandlerRow {
    uint16_t operation;
    ProcessHandler handler;
};

constexpr ProcessHandlerRow kProcessHandlers[] = {
    {0, handle_process_defined_create},  // Process Defined
    {1, handle_process_defined_create},  // Process Create
    {2, handle_process_exit_stats},      // Process Exit
    {3, handle_thread_create},           // Thread Create
    {4, handle_thread_exit},             // Thread Exit
    {5, handle_load_image},              // Load Image
    {7, handle_process_start},           // Process Start
    {8, handle_process_exit_stats},      // Process Statistics
};

}  // namespace

std::string extract_process_detail_json(const uint8_t* detail, int32_t details_size, uint16_t operation,
                                        uint32_t tid, int pvoid_size) {
    for (const ProcessHandlerRow& row : kProcessHandlers) {
        if (row.operation != operation) continue;
        DetailReader r(detail, detail == nullptr ? 0 : details_size);
        JsonBuilder j;
        row.handler(r, j, tid, pvoid_size);
        return j.build();
    }
    return "{}";
}
