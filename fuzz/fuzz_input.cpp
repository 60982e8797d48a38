// The in-memory input file shared by the fuzz targets and the thread check.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

namespace fuzz {

namespace {
dev_t g_input_dev = 0;
ino_t g_input_ino = 0;
}  // namespace

InputFile::InputFile() {
    fd_ = memfd_create("tavik-input", MFD_CLOEXEC);
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        g_input_dev = st.st_dev;
        g_input_ino = st.st_ino;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

const std::string& InputFile::write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    return path_;
}

// True when `fd` refers to the input file (another descriptor of it included).
bool is_input_file(int fd) {
    struct stat st;
    return g_input_ino != 0 && fstat(fd, &st) == 0 && st.st_ino == g_input_ino &&
           st.st_dev == g_input_dev;
}

}  // namespace fuzz
