/*
 * Lets byte ranges be read from and written to a device that moves whole blocks.
 * MetadataBlockDevice copies a resource's geometry and sends its transfers to a metadata block
 * source, letting exceptions through. BlockDeviceBacking works over any RawBlockDevice: it widens
 * a request to block boundaries, goes through an aligned bounce buffer and loops over bounded
 * device calls, turning exceptions into short counts. Synchronising is apart from this: its last
 * failure is kept under a mutex for others to ask for.
 */
#include "fsextension/raw/block_device_backing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "platform/fskit/fs_log.h"

namespace tessarine::fsextension {
namespace {

// Bounds one device call, so a span of 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
constexpr uint64_t kMaxDeviceCall = 1048576;
constexpr size_t kBounceAlignment = 4096;

std::string text(bool value) { return value ? "true" : "false"; }

struct AlignedFree {
    void operator()(uint8_t* bytes) const noexcept { std::free(bytes); }
};
using Bounce = std::unique_ptr<uint8_t, AlignedFree>;

// A page-aligned buffer of at least 4096 bytes, or none (logged).
Bounce allocateAlignedBuffer(uint64_t size) {
    void* bytes = nullptr;
    // Only small sizes are raised: 512 becomes 4096, while 4608 stays, because posix_memalign
    // restricts the alignment and not the size.
    const uint64_t wanted = size < kBounceAlignment ? kBounceAlignment : size;
    const int result = posix_memalign(&bytes, kBounceAlignment, size_t(wanted));
    // posix_memalign returns its error code and does not report through errno, so the result
    // itself is logged.
    if (result != 0) {
        fskit::fsLog("posix_memalign failed (" + std::to_string(result) + ") for " + std::to_string(size) + " bytes");
        return nullptr;
    }
    return Bounce(static_cast<uint8_t*>(bytes));
}

}  // namespace

MetadataBlockDevice::MetadataBlockDevice(std::shared_ptr<TVCMetadataBlockResource> resource, bool bootstrap) {
    if (!resource) throw PlatformError::posix(EINVAL);
    uint64_t product = 0;
    // The product becomes the length the source must confirm, so a wrapped value must not get
    // through: 4096-byte blocks times 2^52 is 2^64 and is refused.
    if (__builtin_mul_overflow(resource->sectorBlockSize(), resource->sectorBlockCount(), &product))
        throw PlatformError::posix(EINVAL);
    // Made before the fields are filled, since its constructor checks the geometry and throws. The
    // pointer is copied, not moved, because the resource is still read below.
    source_ = std::make_shared<TVCMetadataBlockSource>(resource, product, bootstrap);
    name_ = resource->sectorDeviceName();
    blockSize_ = resource->sectorBlockSize();
    physicalBlockSize_ = resource->sectorPhysicalBlockSize();
    blockCount_ = resource->sectorBlockCount();
    writable_ = resource->sectorIsWritable();
}

size_t MetadataBlockDevice::read(void* buffer, size_t length, uint64_t offset) {
    return source_->read(buffer, length, offset);
}

size_t MetadataBlockDevice::write(const void* buffer, size_t length, uint64_t offset) {
    return source_->write(buffer, length, offset);
}

void MetadataBlockDevice::synchronize() { source_->synchronize(); }

BlockDeviceBacking::BlockDeviceBacking(std::shared_ptr<RawBlockDevice> device) : device_(std::move(device)) {
    const uint64_t deviceBlock = device_->deviceBlockSize();
    // At least 512 even if the device reports less, so the divisions in read and write never meet
    // a zero. The total size still uses the device's own figure.
    blockSize_ = deviceBlock > 512 ? deviceBlock : 512;
    totalSize_ = deviceBlock * device_->deviceBlockCount();
    fskit::fsLog("block device " + device_->deviceName() + ": blockSize " + std::to_string(deviceBlock) + " physical " +
                 std::to_string(device_->devicePhysicalBlockSize()) + " blocks " +
                 std::to_string(device_->deviceBlockCount()) + " total " + std::to_string(totalSize_) + " writable " +
                 text(device_->deviceIsWritable()));
}

// Returns how many bytes arrived without a gap from the start. An exception or an empty transfer
// ends the loop, and what earlier calls delivered still counts.
uint64_t BlockDeviceBacking::readDevice(uint8_t* buffer, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t call = std::min(kMaxDeviceCall, length - done);
        size_t moved = 0;
        try {
            moved = device_->read(buffer + done, size_t(call), offset + done);
        } catch (const std::exception& error) {
            fskit::fsLog("block read failed at " + std::to_string(offset + done) + " (" + std::to_string(call) +
                         " bytes): " + describeError(error));
            return done;
        }
        if (moved == 0) return done;
        // Clamped so that a device reporting more than was asked cannot push done past length,
        // which would make the next subtraction wrap.
        done += std::min<uint64_t>(moved, call);
    }
    return done;
}

// Counts as readDevice does. Bytes moved before a failure are not taken back.
uint64_t BlockDeviceBacking::writeDevice(const uint8_t* buffer, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t call = std::min(kMaxDeviceCall, length - done);
        size_t moved = 0;
        try {
            moved = device_->write(buffer + done, size_t(call), offset + done);
        } catch (const std::exception& error) {
            fskit::fsLog("block write failed at " + std::to_string(offset + done) + " (" + std::to_string(call) +
                         " bytes): " + describeError(error));
            return done;
        }
        if (moved == 0) return done;
        done += std::min<uint64_t>(moved, call);
    }
    return done;
}

int64_t BlockDeviceBacking::read(void* buffer, int64_t count, uint64_t offset) {
    if (count <= 0 || offset >= totalSize_) return 0;
    const uint64_t n = uint64_t(count);
    const uint64_t alignedStart = offset - offset % blockSize_;
    // The count is compared with the room left, because offset + n could overflow. The check above
    // ensures that the room is not negative.
    const uint64_t end = n > totalSize_ - offset ? totalSize_ : offset + n;
    // With 4096-byte blocks, 100 bytes at 5000 give a start of 4096, an end of 5100 and an aligned
    // end of 8192. The minimum keeps the span on the device when its size is no multiple of the
    // block.
    const uint64_t alignedEnd = std::min(totalSize_, (end + blockSize_ - 1) / blockSize_ * blockSize_);
    const uint64_t span = alignedEnd - alignedStart;
    Bounce bounce = allocateAlignedBuffer(span);
    if (!bounce) return 0;
    const uint64_t got = readDevice(bounce.get(), alignedStart, span);
    const uint64_t lead = offset - alignedStart;
    // The device's count starts at the aligned offset, so only what exceeds the lead belongs to
    // the caller. In the example above the lead is 904, and a device that returned 1000 bytes
    // leaves 96.
    if (got > lead) {
        const uint64_t available = std::min(end, alignedStart + got) - offset;
        std::memcpy(buffer, bounce.get() + lead, size_t(available));
        if (available < n)
            fskit::fsLog("read offset " + std::to_string(offset) + " count " + std::to_string(n) + " -> short " +
                         std::to_string(available));
        return int64_t(available);
    }
    fskit::fsLog("read offset " + std::to_string(offset) + " count " + std::to_string(n) + ": device returned " +
                 std::to_string(got) + " of " + std::to_string(span) + " -> 0");
    return 0;
}

int64_t BlockDeviceBacking::write(const void* buffer, int64_t count, uint64_t offset) {
    if (count <= 0 || !device_->deviceIsWritable()) return 0;
    const uint64_t n = uint64_t(count);
    // A read that crosses the end is cut short, but such a write is refused whole before anything
    // reaches the device.
    if (offset > totalSize_ || n > totalSize_ - offset) {
        fskit::fsLog("write past end of device: offset " + std::to_string(offset) + " count " + std::to_string(n) +
                     " size " + std::to_string(totalSize_));
        return 0;
    }
    const uint64_t alignedStart = offset - offset % blockSize_;
    const uint64_t end = offset + n;
    const uint64_t alignedEnd = std::min(totalSize_, (end + blockSize_ - 1) / blockSize_ * blockSize_);
    const uint64_t span = alignedEnd - alignedStart;
    Bounce bounce = allocateAlignedBuffer(span);
    if (!bounce) return 0;
    // A write that covers its blocks exactly needs no read first; one loose edge is enough to need
    // it.
    const bool rmw = offset != alignedStart || end != alignedEnd;
    if (rmw) {
        const uint64_t got = readDevice(bounce.get(), alignedStart, span);
        // Must stop here: the rest of the bounce buffer was never filled, and going on would write
        // those stray bytes over the neighbouring data.
        if (got < span) {
            fskit::fsLog("read-modify-write: short read " + std::to_string(got) + "/" + std::to_string(span) + " at " +
                         std::to_string(alignedStart));
            return 0;
        }
    }
    std::memcpy(bounce.get() + (offset - alignedStart), buffer, size_t(n));
    const uint64_t wrote = writeDevice(bounce.get(), alignedStart, span);
    const int64_t result = wrote == span ? int64_t(n) : 0;
    fskit::fsLog("write offset " + std::to_string(offset) + " count " + std::to_string(n) + " aligned [" +
                 std::to_string(alignedStart) + ", " + std::to_string(alignedEnd) + ") rmw " + text(rmw) +
                 " -> device wrote " + std::to_string(wrote) + "/" + std::to_string(span) + " -> " +
                 std::to_string(result));
    return result;
}

// The mutex is taken only to store the outcome, not during the device call, so syncFailure() does
// not wait for a slow flush.
void BlockDeviceBacking::synchronizeDevice() {
    try {
        device_->synchronize();
    } catch (const Error& error) {
        std::lock_guard guard(syncStateLock_);
        // Copied because the caught object ends with its handling, while the record outlives it.
        syncFailure_ = error.copy();
        throw;
    } catch (const std::exception&) {
        std::lock_guard guard(syncStateLock_);
        // An exception of another type is recorded as EIO, but the caller still receives the
        // original.
        syncFailure_ = PlatformError::posix(EIO).copy();
        throw;
    }
    std::lock_guard guard(syncStateLock_);
    syncFailure_.reset();
}

void BlockDeviceBacking::synchronize() {
    try {
        synchronizeDevice();
    } catch (const std::exception&) {
        // Kept in syncFailure for the volume to report.
    }
}

std::shared_ptr<const Error> BlockDeviceBacking::syncFailure() const {
    std::lock_guard guard(syncStateLock_);
    // Hands out a share of the record, so a later success that clears the field does not take it
    // from the caller.
    return syncFailure_;
}

}  // namespace tessarine::fsextension
