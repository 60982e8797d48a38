// Reads of a mapped file that another process truncates. A read of a page
// past the new end of the file raises SIGBUS, which would kill the process.
// While a mapping is registered here, a SIGBUS inside it maps a zero page over
// the faulting page (the read goes on and sees zeros) and marks the mapping
// damaged; a call that reads the mapping checks the file before and after its
// work and fails with FileChangedError. Any other SIGBUS goes to the handler
// that was installed before this one (or the default action).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pml_errors.h"  // FileChangedError

// One guarded mapping of the file open on `fd`, registered from construction
// to destruction. Construct it after mapping and destroy it before unmapping.
// Neither owns the descriptor or the mapping.
class MappingGuard {
public:
    MappingGuard(const uint8_t* data, int64_t size, int fd, std::string path);
    ~MappingGuard();
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Throws FileChangedError when the file is now shorter than the mapping
    // or a read has faulted on a page past its end.
    void check() const;

private:
    int slot_ = -1;  // -1: no free slot, only the size check protects reads
    int64_t size_;
    int fd_;
    std::string path_;
};

// Brackets a call's reads of one mapping: checks the file on entry (so a call
// on an already truncated file fails before reading) and again in finish(),
// which the call runs after its work; a fault in between turns into the same
// error there. A null guard (a closed reader) checks nothing.
class GuardedRead {
public:
    explicit GuardedRead(const MappingGuard* guard) : guard_(guard) {
        if (guard_ != nullptr) guard_->check();
    }
    void finish() const {
        if (guard_ != nullptr) guard_->check();
    }

private:
    const MappingGuard* guard_;
};
