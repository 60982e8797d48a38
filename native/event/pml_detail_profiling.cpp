#include "event/pml_detail_profiling.h"

#include "event/pml_detail_common.h"
#include "render/pml_display.h"
#include "render/pml_json.h"

std::string extract_profiling_detail_json(const uint8_t* detail, int32_t details_size) {
    if (detail == nullptr || details_size < 32) return "{}";
    DetailReader r(detail, details_size);
    const uint64_t user = r.u64();
    const uint64_t kernel = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    JsonBuilder j;
    j.add_str("User Time", format_profiling_ticks(user));
    j.add_str("Kernel Time", format_profiling_ticks(kernel));
    j.add_str("Private Bytes", std::to_string(private_bytes));
    j.add_str("Working Set", std::to_string(working_set));
    return j.build();
}
