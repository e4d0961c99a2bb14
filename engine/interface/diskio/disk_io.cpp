// Reading, syncing and closing an opened decrypted disk (writing: disk_write.cpp).

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/container/engine_status.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "engine/interface/diskio/disk_users.h"

using namespace tessarine::bridge;

namespace {

constexpr uint64_t kSector = 512;

// Decrypts [offset, offset + length) of the disk into `buffer`, one engine
// call per piece that stays inside one extent and one bounce buffer. Whole
// sectors go straight into the caller's buffer; a piece that starts or ends
// inside a sector goes through the disk's bounce buffer.
TVMTVCResult readPieces(TVMTVCDisk& disk, DiskUse& use, uint64_t offset, uint8_t* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        // Example: offset 1000 and length 100 give within 488 and run 100, so sectors 1 and 2 are
        // decrypted into the bounce buffer and 100 bytes are copied from its byte 488.
        const uint64_t position = offset + done;
        const uint64_t within = position % kSector;
        // Taking off the lead-in keeps within + run, rounded up to whole sectors, inside the
        // bounce buffer.
        const uint64_t chunk = std::min<uint64_t>(DiskUse::kBounceBytes - within, length - done);
        // Finds the first end strictly above the position, so a position equal to an end belongs
        // to the next extent: with ends 1024 and 4096, position 1024 picks 4096.
        const auto end = std::upper_bound(disk.extentEnds.begin(), disk.extentEnds.end(), position);
        if (end == disk.extentEnds.end()) return {4, 1};
        const uint64_t run = std::min(*end - position, chunk);
        const bool direct = within == 0 && run % kSector == 0;
        uint8_t* target = direct ? buffer + done : use.bounceBuffer();
        const int status =
            TVReadVolumeSectors(&disk.volume, position / kSector, target, (within + run + kSector - 1) / kSector);
        if (status != TV_OK) {
            // An error recorded by the channel is reported in place of the engine's own status.
            const int channelError = disk.channel->lastError();
            return channelError != 0 ? posixResult(channelError) : TVMTVCResult{2, status};
        }
        if (!direct) std::memcpy(buffer + done, target + within, run);
        done += run;
    }
    return kSuccess;
}

TVMTVCResult readUnderLock(TVMTVCDisk& disk, DiskUse& use, uint64_t offset, uint8_t* buffer, uint64_t length,
                           uint64_t* count) {
    std::lock_guard io(disk.ioMutex);
    TVMTVCResult stable = checkSourceStability(disk);
    if (failed(stable)) return stable;
    // Reading at or past the end succeeds with a count of 0, and a longer read is cut: with 4096
    // readable bytes, offset 4000 and length 200 deliver 96.
    if (length == 0 || offset >= disk.readableSize) return kSuccess;
    const uint64_t wanted = std::min(length, disk.readableSize - offset);
    const TVMTVCResult read = readPieces(disk, use, offset, buffer, wanted);
    if (failed(read)) return read;
    // Checked again because the file may have been replaced while it was read; the caller then
    // wipes what was decrypted.
    stable = checkSourceStability(disk);
    if (failed(stable)) return stable;
    *count = wanted;
    return kSuccess;
}

}  // namespace

TVMTVCResult tvm_tvc_probe_read(TVMTVCDisk* disk, uint64_t offset, void* buffer, uint64_t length, uint64_t* count) {
    if (count) *count = 0;
    if (onMainThread()) return kMainThreadRefusal;
    if (!count || !disk || (!buffer && length != 0)) return posixResult(EINVAL);
    const TVMTVCResult result = guardedCall([&] {
        // Must come before any access through the pointer, which may belong to a disk already
        // freed; DiskUse only looks it up.
        DiskUse use(disk);
        if (!use.entered()) return posixResult(ENXIO);
        return readUnderLock(*disk, use, offset, static_cast<uint8_t*>(buffer), length, count);
    });
    // No partial plaintext stays behind a failure.
    if (failed(result) && buffer && length != 0) tvm_tvc_secure_zero(buffer, length);
    return result;
}

TVMTVCResult tvm_tvc_probe_sync(TVMTVCDisk* disk) {
    if (onMainThread()) return kMainThreadRefusal;
    if (!disk) return posixResult(EINVAL);
    return guardedCall([&] {
        DiskUse use(disk);
        if (!use.entered()) return posixResult(ENXIO);
        // Declared after the DiskUse, so the mutex is released before the disk is left. The other
        // way round, a waiting close could destroy the mutex while it is still locked.
        std::lock_guard io(disk->ioMutex);
        TVMTVCResult stable = checkSourceStability(*disk);
        if (failed(stable)) return stable;
        // A read-only channel has nothing to write out.
        disk->channel->clearLastError();
        if (disk->channel->sync() != 0) return posixResult(disk->channel->lastError());
        // Adopts the file's times after the flush, so that later stability checks do not take the
        // disk's own writes for a foreign change.
        return disk->channel->writable() ? takeOwnWrites(*disk) : kSuccess;
    });
}

TVMTVCResult tvm_tvc_probe_close(TVMTVCDisk** disk) {
    if (onMainThread()) return kMainThreadRefusal;
    if (!disk) return posixResult(EINVAL);
    return guardedCall([&] {
        EngineLockGuard lock;
        if (!lock.held()) return posixResult(EIO);
        // A null disk is accepted, and the pointer is cleared below, so closing twice through the
        // same variable succeeds.
        if (TVMTVCDisk* open = *disk) {
            // Waits until the readers inside have left; deleting first would pull the disk from
            // under them. The destructor then removes the registry entry.
            retireDisk(open);
            delete open;
        }
        *disk = nullptr;
        return kSuccess;
    });
}
