#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

// Who is using a disk right now. Reads enter and leave; closing waits until
// every read that entered has left, and turns away reads that come during the
// close, so a disk is never freed under a reader on another thread. Each disk
// also keeps one bounce buffer here, reused by its (serialised) reads and
// wiped when the disk retires.
class DiskUse {
public:
    explicit DiskUse(TVMTVCDisk* disk);
    ~DiskUse();
    DiskUse(const DiskUse&) = delete;
    DiskUse& operator=(const DiskUse&) = delete;

    // False when the disk is being closed.
    bool entered() const noexcept { return entered_; }
    // The disk's bounce buffer of kBounceBytes; only while holding its I/O mutex.
    uint8_t* bounceBuffer();

    static constexpr size_t kBounceBytes = 1024 * 1024;

private:
    TVMTVCDisk* disk_;
    bool entered_;
};

// Waits for the disk's readers to leave, then forgets it and wipes its buffer.
void retireDisk(TVMTVCDisk* disk);

}  // namespace tessarine::bridge
