/*
 * Carries block reads and writes to a file descriptor, with all four data calls meeting in
 * transfer. Plain calls pass the test's transfer limit and may move less than asked; metadata
 * calls pass 0 and move everything or fail. The mutex guards the geometry alone, while the revoked
 * flag, limit and flush count are atomics, so a test can change them during use.
 */
#include "tests/support/file_block_resource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tessarine::fskit {

Result<std::shared_ptr<FileBlockResource>> FileBlockResource::open(const std::string& path, Geometry geometry) {
    std::shared_ptr<FileBlockResource> resource(new FileBlockResource());
    resource->descriptor_ = ::open(path.c_str(), (geometry.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // The descriptor stays -1 here, so the destructor closes nothing. Without O_CREAT, a missing
    // file ends here with ENOENT.
    if (resource->descriptor_ < 0) return FSError::posix(errno);
    resource->geometry_ = std::move(geometry);
    return resource;
}

FileBlockResource::~FileBlockResource() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string FileBlockResource::bsdName() const {
    std::lock_guard lock(mutex_);
    return geometry_.name;
}
uint64_t FileBlockResource::blockSize() const {
    std::lock_guard lock(mutex_);
    return geometry_.blockSize;
}
uint64_t FileBlockResource::physicalBlockSize() const {
    std::lock_guard lock(mutex_);
    return geometry_.physicalBlockSize;
}
uint64_t FileBlockResource::blockCount() const {
    std::lock_guard lock(mutex_);
    return geometry_.blockCount;
}
bool FileBlockResource::isWritable() const {
    std::lock_guard lock(mutex_);
    return geometry_.writable;
}

// Changes what is reported and whether transfer accepts writes. The descriptor keeps the access
// mode it was opened with.
void FileBlockResource::setGeometry(Geometry geometry) {
    std::lock_guard lock(mutex_);
    geometry_ = std::move(geometry);
}

// A non-null writeBuffer selects writing, otherwise readBuffer is filled. With length 4096, a
// limit of 1024 returns 1024 and a limit of 0 returns 4096.
Result<size_t> FileBlockResource::transfer(void* readBuffer, const void* writeBuffer, uint64_t offset, size_t length,
                                           size_t limit) {
    if (revoked_) return FSError::posix(ENXIO);
    // isWritable takes the mutex, so transfer must be called without holding it.
    if (writeBuffer && !isWritable()) return FSError::posix(EROFS);
    constexpr uint64_t limitOffset = uint64_t(std::numeric_limits<off_t>::max());
    // Comparing with the remaining room avoids a wrapping offset + length: 100 bytes below the
    // limit, a length of 200 gives EINVAL.
    if (offset > limitOffset || length > limitOffset - offset) return FSError::posix(EINVAL);
    const size_t wanted = limit && length > limit ? limit : length;
    for (size_t done = 0; done < wanted;) {
        // A partial move continues where it stopped: after 200 of 512 bytes, the next call asks
        // for 312 at offset + 200.
        const ssize_t moved =
            writeBuffer
                ? pwrite(descriptor_, static_cast<const char*>(writeBuffer) + done, wanted - done, off_t(offset + done))
                : pread(descriptor_, static_cast<char*>(readBuffer) + done, wanted - done, off_t(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return FSError::posix(errno);
        // pread returns 0 at the end of the file, so a read reaching past it fails even if earlier
        // bytes arrived.
        if (moved == 0) return FSError::posix(EIO);  // a short transfer
        done += size_t(moved);
    }
    return wanted;
}

Result<size_t> FileBlockResource::read(void* buffer, uint64_t offset, size_t length) {
    return transfer(buffer, nullptr, offset, length, transferLimit_);
}

Result<size_t> FileBlockResource::write(const void* buffer, uint64_t offset, size_t length) {
    return transfer(nullptr, buffer, offset, length, transferLimit_);
}

Result<void> FileBlockResource::metadataRead(void* buffer, uint64_t offset, size_t length) {
    // Without a limit, success means the whole length moved, so the count can be dropped.
    auto moved = transfer(buffer, nullptr, offset, length, 0);
    if (!moved.ok()) return moved.error();
    return {};
}

Result<void> FileBlockResource::delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) {
    auto moved = transfer(nullptr, buffer, offset, length, 0);
    if (!moved.ok()) return moved.error();
    return {};
}

Result<void> FileBlockResource::metadataFlush() {
    if (revoked_) return FSError::posix(ENXIO);
    if (fsync(descriptor_) != 0) return FSError::posix(errno);
    // Counted only after fsync succeeds; revoked or failed flushes leave the count alone.
    ++flushes_;
    return {};
}

}  // namespace tessarine::fskit
