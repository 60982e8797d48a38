// Fuzz target: the input is a whole PML log. When it opens, every query of the
// facade runs over it (fuzz_exercise.cpp); when it does not, the refusal must
// be an ordinary runtime error.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "facade/vesko_reader.h"
#include "fuzz_exercise.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    std::unique_ptr<VeskoReader> reader;
    try {
        reader = std::make_unique<VeskoReader>(path);
    } catch (const std::runtime_error&) {
        return 0;  // refused at open: fine, as long as it is this kind of error
    }
    // A time-zone offset that varies with the input, up to +-14 hours.
    const int32_t tz = static_cast<int32_t>(size % 29) * 3600 - 14 * 3600;
    fuzz::exercise_reader(*reader, tz, true);
    return 0;
}
