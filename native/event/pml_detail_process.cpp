#include "event/pml_detail_process.h"

#include "event/pml_detail_common.h"
#include "format/pml_bytes.h"

namespace {

// Reads the counted text described by `info` at the cursor and moves past it;
// false (nothing read, cursor unchanged) when the count is 0 or the text does
// not fit in the rest of the block.
bool read_counted_text(DetailReader& r, uint16_t info, std::string& out) {
    const int64_t chars = path_info_chars(info);
    const bool ascii = path_info_is_ascii(info);
    const int64_t bytes = ascii ? chars : chars * 2;
    if (chars == 0 || !r.has(bytes)) return false;
    out.clear();
    append_pml_string(out, r.data, r.pos, r.size, ascii, chars);
    r.skip(bytes);
    return true;
}

void handle_process_defined_create(DetailReader& r, DetailMembers& j, uint32_t, int) {
    r.skip(4);
    j.add_unsigned("PID", r.u32(), 0, DictForm::Number);
    r.skip(36);
    const uint8_t first_len = r.u8();
    const uint8_t second_len = r.u8();
    uint16_t image_info = 0;
    uint16_t command_info = 0;
    r.read_path_info(image_info);
    r.read_path_info(command_info);
    r.skip(2 + static_cast<int64_t>(first_len) + second_len);
    r.skip(path_info_is_ascii(image_info) ? path_info_chars(image_info) : 2 * path_info_chars(image_info));
    std::string& command = j.scratch();
    if (read_counted_text(r, command_info, command)) j.add_text("Command line", command);
}

void handle_process_exit_stats(DetailReader& r, DetailMembers& j, uint32_t, int) {
    // An NTSTATUS, shown signed; the dict has always held it unsigned.
    j.add_signed("Exit Status", static_cast<int32_t>(r.u32()), 0, DictForm::Number32);
    const uint64_t kernel = r.u64();
    const uint64_t user = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t peak_working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    const uint64_t peak_private_bytes = r.u64();
    j.add_duration("User Time", user, true);
    j.add_duration("Kernel Time", kernel, true);
    j.add_unsigned("Private Bytes", private_bytes, kGrouped);
    j.add_unsigned("Peak Private Bytes", peak_private_bytes, kGrouped);
    j.add_unsigned("Working Set", working_set, kGrouped);
    j.add_unsigned("Peak Working Set", peak_working_set, kGrouped);
}

void handle_thread_create(DetailReader& r, DetailMembers& j, uint32_t, int) {
    j.add_unsigned("Thread ID", r.u32(), 0, DictForm::Number);
}

void handle_thread_exit(DetailReader& r, DetailMembers& j, uint32_t tid, int) {
    // The thread is the one that issued the event; the block holds only times.
    j.add_unsigned("Thread ID", tid, 0, DictForm::Number);
    r.skip(4);
    const uint64_t kernel = r.u64();
    const uint64_t user = r.u64();
    j.add_duration("User Time", user, false);
    j.add_duration("Kernel Time", kernel, false);
}

void handle_load_image(DetailReader& r, DetailMembers& j, uint32_t, int pvoid_size) {
    const uint64_t base = pvoid_size == 8 ? r.u64() : r.u32();
    const uint32_t size = r.u32();
    j.add_hex("Image Base", base);
    j.add_hex("Image Size", size);
}

// Environment block: NUL-terminated UTF-16 entries ended by an empty one (or
// by the end of the block), one list item each; no member without any.
void add_environment(DetailReader env, DetailMembers& j) {
    bool any = false;
    while (env.size - env.pos >= 2) {
        const uint8_t* start = env.data + env.pos;
        int units = 0;
        while (env.has(2) && env.u16() != 0) ++units;
        if (units == 0) break;
        if (!any) j.begin_list("Environment");
        any = true;
        j.list_item(utf16le_to_utf8(start, units));
    }
}

void handle_process_start(DetailReader& r, DetailMembers& j, uint32_t, int) {
    j.add_unsigned("Parent PID", r.u32(), 0, DictForm::Number);
    uint16_t command_info = 0;
    uint16_t directory_info = 0;
    r.read_path_info(command_info);
    r.read_path_info(directory_info);
    const uint32_t env_units = r.u32();
    std::string& text = j.scratch();
    if (read_counted_text(r, command_info, text)) j.add_text("Command line", text);
    if (read_counted_text(r, directory_info, text)) j.add_text("Current directory", text);
    const int64_t env_bytes = 2 * static_cast<int64_t>(env_units);
    if (env_units != 0 && r.has(env_bytes))
        add_environment(DetailReader(r.data + r.pos, static_cast<int32_t>(env_bytes)), j);
}

using ProcessHandler = void (*)(DetailReader&, DetailMembers&, uint32_t tid, int pvoid_size);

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

void decode_process_detail(const uint8_t* detail, int32_t details_size, uint16_t operation, uint32_t tid,
                           int pvoid_size, DetailMembers& members) {
    for (const ProcessHandlerRow& row : kProcessHandlers) {
        if (row.operation != operation) continue;
        DetailReader r(detail, detail == nullptr ? 0 : details_size);
        row.handler(r, members, tid, pvoid_size);
        return;
    }
}
