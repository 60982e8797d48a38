// Replaces the mapping of the fuzz input file: the reader gets a private copy
// whose last byte is the last byte of a page, followed by an inaccessible
// page. A read past the end of the file then faults at once instead of
// landing in the zero-filled rest of the file's last page. Every other
// mapping goes straight to the kernel.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fuzz {
bool is_input_file(int fd);
}

namespace {

struct Guarded {
    uintptr_t start = 0;  // what the caller got
    uintptr_t base = 0;   // the whole reservation
    size_t total = 0;
};

// The reader maps one file at a time; a few slots cover nested opens.
Guarded g_maps[8];

void* raw_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
    return r == -1 ? MAP_FAILED : reinterpret_cast<void*>(r);
}

int raw_munmap(void* addr, size_t len) { return static_cast<int>(syscall(SYS_munmap, addr, len)); }

void* guarded_copy(size_t len, int fd) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (len + page - 1) / page * page;
    const size_t total = data_pages + page;
    void* base = raw_mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return MAP_FAILED;
    uint8_t* b = static_cast<uint8_t*>(base);
    if (mprotect(b, data_pages, PROT_READ | PROT_WRITE) != 0) {
        raw_munmap(base, total);
        return MAP_FAILED;
    }
    uint8_t* start = b + data_pages - len;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, start + done, len - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    mprotect(b, data_pages, PROT_READ);
    for (Guarded& g : g_maps) {
        if (g.start == 0) {
            g = {reinterpret_cast<uintptr_t>(start), reinterpret_cast<uintptr_t>(base), total};
            return start;
        }
    }
    raw_munmap(base, total);
    errno = ENOMEM;
    return MAP_FAILED;
}

}  // namespace

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    if (fd >= 0 && addr == nullptr && off == 0 && len > 0 && prot == PROT_READ &&
        (flags & MAP_PRIVATE) && fuzz::is_input_file(fd))
        return guarded_copy(len, fd);
    return raw_mmap(addr, len, prot, flags, fd, off);
}

extern "C" int munmap(void* addr, size_t len) noexcept {
    for (Guarded& g : g_maps) {
        if (g.start != 0 && g.start == reinterpret_cast<uintptr_t>(addr)) {
            const Guarded copy = g;
            g = Guarded{};
            return raw_munmap(reinterpret_cast<void*>(copy.base), copy.total);
        }
    }
    return raw_munmap(addr, len);
}
