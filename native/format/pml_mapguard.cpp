#include "format/pml_mapguard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// Registered ranges, read by the signal handler without locks: a slot is
// claimed through `used`, and `begin` is published last (0: no range).
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};

constexpr int kSlots = 1024;
Slot g_slots[kSlots];
uintptr_t g_page_size = 4096;
struct sigaction g_previous;
std::once_flag g_install_once;

// Passes a SIGBUS that is not ours to the handler installed before ours.
void chain(int sig, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action (an ignored fault would only repeat): restore it
    // and raise again; the signal is delivered once this handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only faults (si_code > 0), not a SIGBUS sent by kill().
    if (info != nullptr && info->si_code > 0) {
        const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Slot& s : g_slots) {
            const uintptr_t begin = s.begin.load(std::memory_order_acquire);
            if (begin == 0 || addr < begin || addr >= s.end.load(std::memory_order_relaxed)) continue;
            // The raw system call: no interposed wrapper runs in the handler.
            const uintptr_t page = addr & ~(g_page_size - 1);
            const long rc = syscall(SYS_mmap, page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                                    -1, 0);
            if (rc == -1) break;
            s.damaged.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
    }
    errno = saved_errno;
    chain(sig, info, context);
}

void install_handler() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<uintptr_t>(page);
    // The previous action is recorded before ours can run.
    sigaction(SIGBUS, nullptr, &g_previous);
    struct sigaction action = {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

MappingGuard::MappingGuard(const uint8_t* data, int64_t size, int fd, std::string path)
    : size_(size), fd_(fd), path_(std::move(path)) {
    std::call_once(g_install_once, install_handler);
    if (data == nullptr || size <= 0) return;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
        Slot& s = g_slots[i];
        s.damaged.store(false, std::memory_order_relaxed);
        s.end.store(reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size), std::memory_order_relaxed);
        s.begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        slot_ = i;
        return;
    }
}

MappingGuard::~MappingGuard() {
    if (slot_ < 0) return;
    Slot& s = g_slots[slot_];
    s.begin.store(0, std::memory_order_release);
    s.used.store(false, std::memory_order_release);
}

void MappingGuard::check() const {
    if (slot_ >= 0 && g_slots[slot_].damaged.load(std::memory_order_acquire)) throw FileChangedError(path_);
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<int64_t>(st.st_size) < size_)
        throw FileChangedError(path_);
}
