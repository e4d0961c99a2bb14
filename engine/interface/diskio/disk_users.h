#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

// Who is using a disk right now. A disk is known here from its creation to
// its destruction. Reads enter and leave; closing waits until every read that
// entered has left, and turns away reads that come during or after the close
// (the pointer is only looked up, never followed), so a disk is never freed
// under a reader on another thread. Each disk also keeps one bounce buffer
// here, reused by its (serialised) reads and wiped when the disk retires.
class DiskUse {
public:
    explicit DiskUse(TVMTVCDisk* disk);
    ~DiskUse();
    DiskUse(const DiskUse&) = delete;
    DiskUse& operator=(const DiskUse&) = delete;

    // False when the disk is being closed, or is not (or no longer) open.
    bool entered() const noexcept { return entered_; }
    // The disk's bounce buffer of kBounceBytes; only while holding its I/O mutex.
    uint8_t* bounceBuffer();

    static constexpr size_t kBounceBytes = 1024 * 1024;

private:
    TVMTVCDisk* disk_;
    bool entered_;
};

// A new disk is known; its destruction forgets it.
void registerDisk(const TVMTVCDisk* disk);
void forgetDisk(const TVMTVCDisk* disk) noexcept;
// Turns new readers away, waits for those inside to leave and wipes the
// disk's buffer; the disk stays known (refusing readers) until it is freed.
void retireDisk(TVMTVCDisk* disk);

}  // namespace tessarine::bridge
