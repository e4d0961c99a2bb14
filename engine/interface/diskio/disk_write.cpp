// Writing an opened read-write disk, and filling a new one with the used
// blocks of a file-system image (full edition; read-only disks refuse).
// Hidden-part protection is never open on a disk of this build, so no range
// of a disk is protected from writes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/container/engine_status.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "engine/interface/diskio/apfs_checksum.h"
#include "engine/interface/diskio/disk_users.h"
#include "engine/interface/diskio/free_map_readers.h"
#include "engine/interface/open/open_progress.h"
#include "engine/interface/policy/storage_build_policy.h"

using namespace tessarine::bridge;

namespace {

constexpr uint64_t kWriteSector = 512;
constexpr size_t kHeadBlock = 4096;
// Equal to kHeadBlock, so the one block read from the image's start is the whole superblock that
// the checksum covers.
constexpr uint32_t kApfsBlock = 4096;

// Prefers the channel's error, which tells of the file itself, over the engine status, reported in
// domain 2.
TVMTVCResult engineFailure(TVMTVCDisk& disk, int status) {
    const int channelError = disk.channel->lastError();
    return channelError != 0 ? posixResult(channelError) : TVMTVCResult{2, status};
}

// Enciphers [offset, offset + length) of `buffer` into the disk, one engine
// call per piece inside one extent and one bounce buffer. Whole sectors go
// straight from the caller's buffer; a piece that starts or ends inside a
// sector is read, patched and written back in the disk's bounce buffer.
TVMTVCResult writePieces(TVMTVCDisk& disk, DiskUse& use, uint64_t offset, const uint8_t* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        // Example: offset 700 and length 1000 give within 188, first 1 and sectors 3, so bytes 512
        // to 2047 are read, patched from byte 188 of the bounce buffer and written back.
        const uint64_t position = offset + done;
        const uint64_t within = position % kWriteSector;
        const uint64_t chunk = std::min<uint64_t>(DiskUse::kBounceBytes - within, length - done);
        // A position equal to an extent's end falls to the next extent; past the last end there is
        // nowhere to write.
        const auto end = std::upper_bound(disk.extentEnds.begin(), disk.extentEnds.end(), position);
        if (end == disk.extentEnds.end()) return {4, 1};
        const uint64_t run = std::min(*end - position, chunk);
        const uint64_t first = position / kWriteSector;
        const uint64_t sectors = (within + run + kWriteSector - 1) / kWriteSector;
        int status;
        if (within == 0 && run % kWriteSector == 0) {
            status = TVWriteVolumeSectors(&disk.volume, first, buffer + done, sectors);
        } else {
            uint8_t* bounce = use.bounceBuffer();
            // The sectors must be read before they are patched, or the bytes around the caller's
            // range would be replaced by whatever the bounce buffer held before.
            status = TVReadVolumeSectors(&disk.volume, first, bounce, sectors);
            if (status != TV_OK) return engineFailure(disk, status);
            std::memcpy(bounce + within, buffer + done, run);
            status = TVWriteVolumeSectors(&disk.volume, first, bounce, sectors);
        }
        if (status != TV_OK) return engineFailure(disk, status);
        done += run;
    }
    return kSuccess;
}

// Under the disk's I/O mutex: what fits before the disk's end is written.
TVMTVCResult writeLocked(TVMTVCDisk& disk, DiskUse& use, uint64_t offset, const uint8_t* buffer, uint64_t length,
                         uint64_t& written) {
    written = 0;
    if (!disk.channel->writable()) return kReadOnlyRefusal;
    TVMTVCResult stable = checkSourceStability(disk);
    if (failed(stable)) return stable;
    if (length == 0 || offset >= disk.readableSize) return kSuccess;
    const uint64_t wanted = std::min(length, disk.readableSize - offset);
    // Without this, engineFailure could report an error left over from an earlier call.
    disk.channel->clearLastError();
    const TVMTVCResult result = writePieces(disk, use, offset, buffer, wanted);
    // Even a failed write may have changed the file's times.
    const TVMTVCResult taken = takeOwnWrites(disk);
    // The write's own failure is reported ahead of a failure to take over the file's times.
    if (failed(result)) return result;
    if (failed(taken)) return taken;
    // Stays 0 after a failure, even when earlier pieces have already reached the disk, so a failed
    // write may have changed part of the range.
    written = wanted;
    return kSuccess;
}

// Keeps a zero or negative code from being passed on as an errno value, where 0 would read as
// success.
int32_t positiveOr(int32_t code, int32_t fallback) { return code > 0 ? code : fallback; }

// A 1 MiB buffer of image bytes, wiped and freed on every path.
struct CopyBuffer {
    uint8_t* bytes = static_cast<uint8_t*>(secure_alloc(DiskUse::kBounceBytes));
    ~CopyBuffer() { secure_free(bytes); }
};

// Releases the map on every way out of run. The release pointer stays null until freeMap sets it,
// so an APFS copy, which builds no map, releases nothing.
struct FreeMapHolder {
    TVMTVCFreeMap map{};
    void (*release)(TVMTVCFreeMap*) = nullptr;
    ~FreeMapHolder() {
        if (release) release(&map);
    }
};

// Fills a disk with an image's bytes, leaving out the ranges its free map lists. Holds references
// to the disk and the source, so both must outlive it.
class Initialization {
public:
    Initialization(TVMTVCDisk& disk, const TVMTVCReadOnlyIO& source, const TVMTVCOpenControl* control)
        : disk_(disk), source_(source), progress_(control) {}

    TVMTVCResult run();

private:
    TVMTVCResult verify() {
        const int32_t answer = source_.verify(source_.context);
        return answer == 0 ? kSuccess : posixResult(positiveOr(answer, EIO));
    }
    TVMTVCResult readSource(uint64_t offset, uint8_t* buffer, size_t count);
    TVMTVCResult copyRange(uint64_t from, uint64_t to);
    TVMTVCResult freeMap(FreeMapHolder& holder);

    TVMTVCDisk& disk_;
    const TVMTVCReadOnlyIO& source_;
    OpenProgress progress_;
    CopyBuffer buffer_;
};

// Gathers exactly count bytes from a source that may deliver fewer at a time. An interrupted read
// is repeated, with cancellation polled before each attempt.
TVMTVCResult Initialization::readSource(uint64_t offset, uint8_t* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        if (progress_.poll()) return posixResult(ECANCELED);
        size_t delivered = 0;
        const int32_t answer = source_.read(source_.context, offset + got, buffer + got, count - got, &delivered);
        if (answer == EINTR) continue;
        if (answer != 0) return posixResult(positiveOr(answer, EIO));
        // No bytes without an error would repeat forever, and more than was asked for would push
        // got past count.
        if (delivered == 0 || delivered > count - got) return posixResult(EIO);
        got += delivered;
    }
    return kSuccess;
}

TVMTVCResult Initialization::copyRange(uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to;) {
        if (progress_.poll()) return posixResult(ECANCELED);
        const size_t chunk = size_t(std::min<uint64_t>(to - at, DiskUse::kBounceBytes));
        TVMTVCResult read = readSource(at, buffer_.bytes, chunk);
        if (failed(read)) return read;
        // The disk is entered and locked anew for each chunk, after the source has been read. A
        // slow source therefore holds up neither other I/O nor a close, and a close between chunks
        // ends the copy with ENXIO.
        DiskUse use(&disk_);
        if (!use.entered()) return posixResult(ENXIO);
        uint64_t written = 0;
        TVMTVCResult result;
        {
            std::lock_guard io(disk_.ioMutex);
            result = writeLocked(disk_, use, at, buffer_.bytes, chunk, written);
        }
        // Codes outside domain 1 are not errno values and become EIO.
        if (failed(result)) return posixResult(result.domain == 1 ? positiveOr(result.code, EIO) : EIO);
        // writeLocked cuts a write at the disk's end and calls it a success; here a missing byte
        // is a failure.
        if (written != chunk) return posixResult(EIO);
        at += chunk;
    }
    return kSuccess;
}

uint64_t littleEndianAt(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    // Goes from the last byte down, so bytes 01 02 with width 2 give 0x0201. Widths up to 8 fit
    // the result.
    for (size_t k = width; k > 0; --k) value = value << 8 | bytes[k - 1];
    return value;
}

// An APFS container is copied whole, once its superblock proves consistent
// with the image it heads.
bool consistentApfsHead(const uint8_t* head, uint64_t length) {
    // The declared size must match the image exactly: a 1 MiB image has to state 256 blocks of
    // 4096 bytes.
    return length % kApfsBlock == 0 && littleEndianAt(head + 36, 4) == kApfsBlock &&
           littleEndianAt(head + 40, 8) == length / kApfsBlock && littleEndianAt(head + 24, 2) == 1 &&
           tessarine::apfs::objectChecksumValid(head, kHeadBlock);
}

// The map reader sees the image through one context: the source's read and
// this initialisation's cancellation.
struct MapReading {
    const TVMTVCReadOnlyIO* source;
    OpenProgress* progress;
};

int32_t mapRead(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    const auto* reading = static_cast<const MapReading*>(context);
    return reading->source->read(reading->source->context, offset, buffer, count, delivered);
}

int32_t mapShouldCancel(void* context) { return static_cast<MapReading*>(context)->progress->poll() ? 1 : 0; }

TVMTVCResult Initialization::freeMap(FreeMapHolder& holder) {
    const FreeMapReaders readers = installedFreeMapReaders();
    if (!readers.map || !readers.release) return posixResult(ENOTSUP);
    // Set before the map is read, so that whatever a failing reader has already put into it is
    // released too.
    holder.release = readers.release;
    // Lives on this stack frame, so the callbacks may use it only while the map reader runs.
    MapReading reading{&source_, &progress_};
    const TVMTVCFreeMapSource source{&reading, source_.length, &mapRead, &mapShouldCancel};
    const int32_t status = readers.map(&source, &holder.map);
    return status == 0 ? kSuccess : posixResult(status);
}

// The order matters: the source is verified before its head is read, again before the copy, and
// once more before the sync, so a source that stops verifying ends in failure.
TVMTVCResult Initialization::run() {
    if (!buffer_.bytes) return posixResult(ENOMEM);
    TVMTVCResult result = verify();
    if (failed(result)) return result;
    // The entry point has already matched the image's length to readableSize, so this also makes
    // sure the image holds a whole head block.
    if (disk_.readableSize < kHeadBlock) return posixResult(EINVAL);
    uint8_t head[kHeadBlock];
    result = readSource(0, head, kHeadBlock);
    if (failed(result)) return result;

    FreeMapHolder holder;
    // An APFS image never needs the installed readers. Its map stays empty, so the loop below does
    // nothing and the last copyRange takes the whole image.
    if (std::memcmp(head + 32, "NXSB", 4) == 0) {
        const bool consistent = consistentApfsHead(head, source_.length);
        tvm_tvc_secure_zero(head, sizeof head);
        if (!consistent) return posixResult(EIO);
    } else {
        tvm_tvc_secure_zero(head, sizeof head);
        result = freeMap(holder);
        if (failed(result)) return result;
    }
    // The map comes from the source's bytes, so the source is verified again before the map
    // decides what is skipped.
    result = verify();
    if (failed(result)) return result;

    // The end of the last free extent, where the next used range begins. For a length of 1000 with
    // free extents at 200 (length 100) and 500 (length 300), the copies are 0 to 200, 300 to 500
    // and 800 to 1000. Free ranges are not written and keep what the disk held.
    uint64_t used = 0;
    for (uint64_t k = 0; k < holder.map.count; ++k) {
        const TVMTVCFreeExtent& extent = holder.map.extents[k];
        // Extents must ascend without overlap; adjacent ones are fine and give an empty copy
        // between them.
        if (extent.offset < used || extent.offset > source_.length) return posixResult(EIO);
        result = copyRange(used, extent.offset);
        if (failed(result)) return result;
        used = extent.offset + extent.length;
    }
    // The loop tests where extents start, so the end of the last one is tested here.
    if (used > source_.length) return posixResult(EIO);
    result = copyRange(used, source_.length);
    if (failed(result)) return result;

    result = verify();
    if (failed(result)) return result;
    // Enters the disk and takes its I/O mutex itself, so that mutex must not be held here.
    const TVMTVCResult synced = tvm_tvc_probe_sync(&disk_);
    if (failed(synced)) return posixResult(positiveOr(synced.domain == 1 ? synced.code : 0, EIO));
    return kSuccess;
}

}  // namespace

TVMTVCResult tvm_tvc_probe_write(TVMTVCDisk* disk, uint64_t offset, const void* source, size_t count, size_t* written) {
    if (written) *written = 0;
    if (onMainThread()) return kMainThreadRefusal;
    // The read-only edition answers as its stub, whatever it is given.
    if (!tessarine::StorageBuildPolicy::allowsContainerMutations()) return kReadOnlyRefusal;
    if (!written || !disk || (!source && count != 0)) return posixResult(EINVAL);
    return guardedCall([&] {
        DiskUse use(disk);
        if (!use.entered()) return posixResult(ENXIO);
        std::lock_guard io(disk->ioMutex);
        uint64_t done = 0;
        const TVMTVCResult result = writeLocked(*disk, use, offset, static_cast<const uint8_t*>(source), count, done);
        *written = size_t(done);
        return result;
    });
}

TVMTVCResult tvm_tvc_probe_initialize_filesystem(TVMTVCDisk* disk, const TVMTVCReadOnlyIO* source,
                                                 const TVMTVCOpenControl* control) {
    if (onMainThread()) return kMainThreadRefusal;
    if (!disk || !source) return posixResult(EINVAL);
    if (!disk->channel->writable()) return kReadOnlyRefusal;
    // Equal lengths mean that every byte of the image has a place on the disk and none of the disk
    // lies beyond the image.
    if (!source->read || !source->verify || source->length != disk->readableSize) return posixResult(EINVAL);
    return guardedCall([&] { return Initialization(*disk, *source, control).run(); });
}
