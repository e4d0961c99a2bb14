/*
 * Serves byte ranges from a block resource by moving whole granules through a scratch buffer,
 * throwing on failure. The constructor validates the geometry and records it, and later operations
 * compare the resource with that record again and again. One mutex serialises transfers and guards
 * two flags: one selects the bootstrap or the metadata calls until finishBootstrap switches over
 * for good, the other notes metadata writes that synchronize still has to flush. Construction,
 * transfers and flushes are refused on the registered main thread.
 */
#include "fsextension/raw/tvc_metadata_block_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"
#include "registry/canonical_text.h"

namespace tessarine::fsextension {
namespace {

// The source's methods call this before they take the lock, so a refused call does not first wait
// behind a running transfer.
void refuseMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 4608 &
// 4607 is 4096. Zero would pass that test, so it is excluded first.
bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

constexpr uint64_t kSignedLimit = uint64_t(std::numeric_limits<int64_t>::max());

// A device error keeps its domain and code.
[[noreturn]] void throwDeviceError(const fskit::FSError& error) {
    if (error.domain == fskit::kPOSIXErrorDomain) throw PlatformError::posix(error.code);
    throw PlatformError(error.domain, error.code, error.message);
}

struct ScratchFree {
    void operator()(uint8_t* bytes) const noexcept { std::free(bytes); }
};
using Scratch = std::unique_ptr<uint8_t, ScratchFree>;

Scratch allocateScratch(uint64_t granule) {
    // aligned_alloc wants a power of two and a size that is a multiple of it; the granule serves
    // as both.
    void* bytes = std::aligned_alloc(size_t(granule), size_t(granule));
    if (!bytes) throw PlatformError::posix(ENOMEM);
    return Scratch(static_cast<uint8_t*>(bytes));
}

}  // namespace

// The default for a resource without bootstrap transfers; one that supports them overrides this
// and the write below.
void TVCMetadataBlockResource::sectorReadBootstrap(std::span<uint8_t>, uint64_t) {
    throw PlatformError::posix(ENOTSUP);
}

void TVCMetadataBlockResource::sectorWriteBootstrap(std::span<const uint8_t>, uint64_t) {
    throw PlatformError::posix(ENOTSUP);
}

void BlockDeviceMetadataResource::sectorReadMetadata(std::span<uint8_t> buffer, uint64_t offset) {
    refuseMainThread();
    if (offset > kSignedLimit) throw PlatformError::posix(EINVAL);
    auto result = resource_->metadataRead(buffer.data(), offset, buffer.size());
    if (!result.ok()) throwDeviceError(result.error());
}

void BlockDeviceMetadataResource::sectorWriteMetadata(std::span<const uint8_t> buffer, uint64_t offset) {
    refuseMainThread();
    // An empty write is refused here, while the read above passes an empty buffer on.
    if (offset > kSignedLimit || buffer.empty()) throw PlatformError::posix(EINVAL);
    auto result = resource_->delayedMetadataWrite(buffer.data(), offset, buffer.size());
    if (!result.ok()) throwDeviceError(result.error());
}

void BlockDeviceMetadataResource::sectorFlushMetadata() {
    refuseMainThread();
    auto result = resource_->metadataFlush();
    if (!result.ok()) throwDeviceError(result.error());
}

void BlockDeviceMetadataResource::sectorReadBootstrap(std::span<uint8_t> buffer, uint64_t offset) {
    refuseMainThread();
    if (offset > kSignedLimit) throw PlatformError::posix(EINVAL);
    auto moved = resource_->read(buffer.data(), offset, buffer.size());
    if (!moved.ok()) throwDeviceError(moved.error());
    // A partial transfer is not continued but reported as EIO, so a normal return means the whole
    // buffer was filled.
    if (moved.value() != buffer.size()) throw PlatformError::posix(EIO);
}

void BlockDeviceMetadataResource::sectorWriteBootstrap(std::span<const uint8_t> buffer, uint64_t offset) {
    refuseMainThread();
    if (offset > kSignedLimit) throw PlatformError::posix(EINVAL);
    auto moved = resource_->write(buffer.data(), offset, buffer.size());
    if (!moved.ok()) throwDeviceError(moved.error());
    if (moved.value() != buffer.size()) throw PlatformError::posix(EIO);
}

TVCMetadataBlockSource::TVCMetadataBlockSource(std::shared_ptr<TVCMetadataBlockResource> resource,
                                               uint64_t expectedLength, bool bootstrap) {
    refuseMainThread();
    if (!resource) throw PlatformError::posix(EINVAL);
    if (resource->sectorIsRevoked()) throw PlatformError::posix(ENXIO);
    const uint64_t blockSize = resource->sectorBlockSize();
    const uint64_t physical = resource->sectorPhysicalBlockSize();
    const uint64_t count = resource->sectorBlockCount();
    uint64_t product = 0;
    const bool overflow = __builtin_mul_overflow(blockSize, count, &product);
    // The length must also be whole physical blocks: 1000 blocks of 512 bytes over 4096-byte
    // physical ones pass as 125, while 1001 leave 512 bytes over and are refused. Two powers of
    // two with physical not below logical also mean that a physical block holds whole logical
    // ones.
    if (overflow || product != expectedLength || product == 0 || product > kSignedLimit || blockSize < 512 ||
        !isPowerOfTwo(blockSize) || physical < blockSize || physical > 1048576 || !isPowerOfTwo(physical) ||
        expectedLength % physical != 0)
        throw PlatformError::posix(EINVAL);
    // The parameter is empty after this move, so the lines below go through the member.
    resource_ = std::move(resource);
    bootstrapping_ = bootstrap;
    name_ = resource_->sectorDeviceName();
    if (name_.empty()) throw PlatformError::posix(EINVAL);
    blockSize_ = blockSize;
    physicalBlockSize_ = physical;
    blockCount_ = count;
    length_ = expectedLength;
    // Never below 4096: physical blocks of 512 give 4096, and 16384 stays 16384. Either way it is
    // a power of two and a multiple of both block sizes.
    granule_ = physical > 4096 ? physical : 4096;
    isWritable_ = resource_->sectorIsWritable();
}

// Callers hold the lock. A revoked resource gives ENXIO, and one whose name, geometry or
// writability differs from the record gives ESTALE.
void TVCMetadataBlockSource::checkResourceUnchanged() const {
    if (resource_->sectorIsRevoked()) throw PlatformError::posix(ENXIO);
    if (!canonicallyEquivalent(resource_->sectorDeviceName(), name_)) throw PlatformError::posix(ESTALE);
    if (resource_->sectorBlockSize() != blockSize_ || resource_->sectorPhysicalBlockSize() != physicalBlockSize_ ||
        resource_->sectorBlockCount() != blockCount_ || resource_->sectorIsWritable() != isWritable_)
        throw PlatformError::posix(ESTALE);
}

void TVCMetadataBlockSource::verify() {
    refuseMainThread();
    std::lock_guard guard(lock_);
    checkResourceUnchanged();
}

void TVCMetadataBlockSource::finishBootstrap() {
    refuseMainThread();
    std::lock_guard guard(lock_);
    // Checked before the switch, so a changed resource leaves the source in bootstrap mode.
    checkResourceUnchanged();
    bootstrapping_ = false;
}

bool TVCMetadataBlockSource::isBootstrapping() const {
    std::lock_guard guard(lock_);
    return bootstrapping_;
}

// Reads the mode flag without locking, so the caller must hold the lock.
void TVCMetadataBlockSource::readChunk(uint8_t* scratch, uint64_t chunkStart, uint64_t chunkLength) {
    std::span<uint8_t> chunk(scratch, size_t(chunkLength));
    if (bootstrapping_) {
        resource_->sectorReadBootstrap(chunk, chunkStart);
    } else {
        resource_->sectorReadMetadata(chunk, chunkStart);
    }
}

size_t TVCMetadataBlockSource::read(void* destination, size_t count, uint64_t offset) {
    refuseMainThread();
    std::lock_guard guard(lock_);
    checkResourceUnchanged();
    // Comes after the resource check, so even an empty read throws when the resource has changed.
    if (count == 0 || offset >= length_) return 0;
    const uint64_t total = std::min<uint64_t>(length_ - offset, count);
    Scratch scratch = allocateScratch(granule_);
    auto* out = static_cast<uint8_t*>(destination);
    uint64_t done = 0;
    for (;;) {
        // Placed ahead of the completion test so that it also runs after the last chunk: if the
        // resource changed during that transfer, the read throws instead of returning.
        checkResourceUnchanged();
        if (done == total) return size_t(total);
        const uint64_t position = offset + done;
        const uint64_t within = position % granule_;
        const uint64_t chunkStart = position - within;
        // The last chunk may be shorter than a granule. With a length of 10240 and granules of
        // 4096, reading 3000 bytes at 7000 takes 1192 from the chunk at 4096, then 1808 from the
        // 2048-byte chunk at 8192.
        const uint64_t chunkLength = std::min(granule_, length_ - chunkStart);
        const uint64_t n = std::min(chunkLength - within, total - done);
        readChunk(scratch.get(), chunkStart, chunkLength);
        std::memcpy(out + done, scratch.get() + within, size_t(n));
        done += n;
    }
}

size_t TVCMetadataBlockSource::write(const void* source, size_t count, uint64_t offset) {
    refuseMainThread();
    std::lock_guard guard(lock_);
    checkResourceUnchanged();
    if (!resource_->sectorIsWritable()) throw PlatformError::posix(EROFS);
    // A write that does not fit is refused whole, before the first chunk; it is not shortened as a
    // read is.
    if (offset > length_ || count > length_ - offset) throw PlatformError::posix(ENOSPC);
    if (count == 0) return 0;
    Scratch scratch = allocateScratch(granule_);
    const auto* in = static_cast<const uint8_t*>(source);
    uint64_t done = 0;
    for (;;) {
        checkResourceUnchanged();
        if (done == count) return count;
        const uint64_t position = offset + done;
        const uint64_t within = position % granule_;
        const uint64_t chunkStart = position - within;
        const uint64_t chunkLength = std::min(granule_, length_ - chunkStart);
        const uint64_t n = std::min(chunkLength - within, uint64_t(count) - done);
        // A partly covered chunk is read first, or its other bytes would be overwritten with what
        // the scratch buffer happened to hold. Comparing with chunkLength, not the granule, spares
        // a fully covered short last chunk the read.
        if (within != 0 || n != chunkLength) readChunk(scratch.get(), chunkStart, chunkLength);
        std::memcpy(scratch.get() + within, in + done, size_t(n));
        std::span<const uint8_t> chunk(scratch.get(), size_t(chunkLength));
        if (bootstrapping_) {
            resource_->sectorWriteBootstrap(chunk, chunkStart);
        } else {
            // Set before the call, so that a write that throws midway is still followed by a flush
            // at the next synchronize.
            metadataDirty_ = true;
            resource_->sectorWriteMetadata(chunk, chunkStart);
        }
        done += n;
    }
}

void TVCMetadataBlockSource::synchronize() {
    refuseMainThread();
    std::lock_guard guard(lock_);
    checkResourceUnchanged();
    // Bootstrap writes never set the dirty flag, and a flush with nothing written is skipped.
    if (!resource_->sectorIsWritable() || bootstrapping_ || !metadataDirty_) return;
    resource_->sectorFlushMetadata();
    checkResourceUnchanged();
    // Reached only when the flush and the second check both passed; if either throws, the flag
    // stays set and the next call flushes again.
    metadataDirty_ = false;
}

}  // namespace tessarine::fsextension
