/*
 * Reads four 64-bit fields (user time, kernel time, working set, private bytes) from a Profiling
 * detail block and adds them as duration and grouped-number members.
 */
#include "event/pml_detail_profiling.h"

#include "event/pml_detail_common.h"

void decode_profiling_detail(const uint8_t* detail, int32_t details_size, DetailMembers& members) {
    if (detail == nullptr || details_size < 32) return;
    DetailReader r(detail, details_size);
    const uint64_t user = r.u64();
    const uint64_t kernel = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    members.add_duration("User Time", user, true);
    members.add_duration("Kernel Time", kernel, true);
    // Members are added in a different order from the block's layout: private bytes come before
    // working set.
    members.add_unsigned("Private Bytes", private_bytes, kGrouped);
    members.add_unsigned("Working Set", working_set, kGrouped);
}
