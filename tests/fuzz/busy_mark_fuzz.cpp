// The in-use mark of a storage file, in both formats (a TVC container's header
// or a TVA archive's): the capacity probe and the mark read through the
// read-only descriptor the host hands over. The reads refuse the main thread,
// so each input is read on a worker thread. They also refuse files they
// cannot trace to a local volume (a memfd), so the input is written to an
// unlinked file in /dev/shm, reopened read-only once.
#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "engine/interface/c/tvm_tvc.h"

namespace {

// Small and exact buffers too: the read cuts the name at a character boundary.
constexpr size_t kLengths[] = {2, 5, 64};

struct InputFile {
    int writable = -1;
    int readOnly = -1;
    InputFile() {
        char path[] = "/dev/shm/tessarine-busy-mark-XXXXXX";
        writable = mkstemp(path);
        if (writable < 0) std::abort();
        readOnly = open(path, O_RDONLY | O_CLOEXEC);
        unlink(path);
        if (readOnly < 0) std::abort();
    }
};

void readMark(int fd) {
    uint32_t capacity = 0;
    tvm_tvc_busy_name_capacity(fd, &capacity);
    for (size_t length : kLengths) {
        char buffer[64];
        int32_t status = 0;
        tvm_tvc_busy_read(fd, buffer, length, &status);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InputFile file;
    if (ftruncate(file.writable, 0) != 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file.writable, data + done, size - done, off_t(done));
        if (n <= 0) return 0;
        done += size_t(n);
    }
    std::thread(readMark, file.readOnly).join();
    return 0;
}
