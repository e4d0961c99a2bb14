#pragma once

// Test runs on one machine share the kernel's caches. A test executable that
// needs the kernel to keep its inodes (exfat-fuse numbers a file anew once the
// kernel forgot it) holds a share of the machine's lock for its whole life;
// a test that drops the caches takes all of it for as long as it drops them.
// CTest's resource lock "kernel-caches" orders the tests of one run; this
// lock orders runs. tessarine_test() links the share into every executable
// with that resource lock, and the acceptance script holds one too.

namespace tessarine::testing {

// The whole lock for the scope: waits for other runs' shares to go (ten
// minutes at most, then drops all the same), and gives the share back after.
class KernelCachesDrop {
public:
    KernelCachesDrop();
    ~KernelCachesDrop();
    KernelCachesDrop(const KernelCachesDrop&) = delete;
    KernelCachesDrop& operator=(const KernelCachesDrop&) = delete;

    // Whether this process may drop the caches.
    static bool possible();
    // Drops the dentries and inodes.
    void drop() const;

private:
    int fd_ = -1;
};

}  // namespace tessarine::testing
