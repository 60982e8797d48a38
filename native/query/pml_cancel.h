// Stopping a long call early: another thread requests it through a
// CancelFlag, the call's workers poll the flag between events and the call
// ends with Cancelled.
#pragma once

#include <atomic>
#include <exception>

class CancelFlag {
public:
    void request() { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
};

// Thrown by a call that stopped because its flag was requested.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

// Whether a call given `flag` (may be null) should stop now.
inline bool cancel_requested(const CancelFlag* flag) { return flag != nullptr && flag->requested(); }
