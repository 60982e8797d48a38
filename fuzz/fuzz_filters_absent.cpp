// Stand-in for fuzz_filters.cpp while the facade has no filter engine.
#include "fuzz_exercise.h"

namespace fuzz {

void run_filters(const VeskoReader&, int32_t, bool) {}

}  // namespace fuzz
