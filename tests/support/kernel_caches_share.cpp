/*
 * Takes part in a machine-wide flock(2) on one lock file. Loading this code takes a shared lock
 * for the life of the process; KernelCachesDrop turns it into an exclusive one for its scope,
 * polling until a deadline.
 */
#include "tests/support/kernel_caches_share.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tessarine::testing {
namespace {

constexpr const char* kLock = "/run/lock/tessarine-kernel-caches.lock";

int openLock() {
    ::mkdir("/run/lock", 0755);
    return ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// The process's share, taken before any test starts and kept until it ends.
const int share = [] {
    const int fd = openLock();
    if (fd >= 0) ::flock(fd, LOCK_SH);
    return fd;
}();

}  // namespace

// Reuses the share's descriptor because flock locks belong to the open file: a second open would
// conflict with this process's own share until the deadline.
KernelCachesDrop::KernelCachesDrop() : fd_(share >= 0 ? share : openLock()) {
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "another test run kept its share of %s for ten minutes\n", kLock);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

KernelCachesDrop::~KernelCachesDrop() {
    if (fd_ < 0) return;
    // The borrowed descriptor stays open and goes back to a shared lock; closing a descriptor of
    // its own releases that lock.
    if (fd_ == share) {
        ::flock(fd_, LOCK_SH);
    } else {
        ::close(fd_);
    }
}

bool KernelCachesDrop::possible() { return ::access("/proc/sys/vm/drop_caches", W_OK) == 0; }

void KernelCachesDrop::drop() const { std::ofstream("/proc/sys/vm/drop_caches") << "2"; }

}  // namespace tessarine::testing
