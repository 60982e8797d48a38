// Running one piece of work per worker thread, as the scans and the column
// fill do.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/pml_errors.h"

namespace pml_threads {

// Calls body(t) for t in [0, count) on `count` threads and joins them all.
// A thread that cannot be started ends the call with ThreadStartError naming
// `what` ("Could not start a <what> thread: ..."), after the threads that did
// start have been joined. body must not throw: workers keep their own errors.
template <typename Body>
void run_workers(size_t count, const char* what, Body&& body) {
    std::vector<std::thread> pool;
    pool.reserve(count);
    std::exception_ptr start_error;
    try {
        for (size_t t = 0; t < count; ++t) pool.emplace_back([&body, t] { body(t); });
    } catch (...) {
        start_error = std::current_exception();
    }
    for (std::thread& th : pool) th.join();
    if (start_error) {
        try {
            std::rethrow_exception(start_error);
        } catch (const std::system_error& e) {
            throw ThreadStartError(std::string("Could not start a ") + what + " thread: " + e.what());
        }
    }
}

}  // namespace pml_threads
