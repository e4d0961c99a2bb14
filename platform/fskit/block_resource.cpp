/*
 * Serves byte ranges from a Linux block device or a regular image file. Opening takes over a
 * descriptor, checks its kind and records the size before the resource is handed out. Transfers
 * check the range, then loop over pread or pwrite, which leave the descriptor's own position
 * alone. The device class also remembers when its device has gone, learned from its path, its disk
 * sequence number or a failed transfer; the image class refuses writes.
 */
#include "platform/fskit/block_resource.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tessarine::fskit {
namespace {

bool fitsOffset(uint64_t offset, size_t length) {
    constexpr uint64_t limit = uint64_t(std::numeric_limits<off_t>::max());
    // Subtracting from the limit avoids the wrap that offset + length could have. At offset ==
    // limit only a length of 0 fits.
    return offset <= limit && length <= limit - offset;
}

// Moves the whole range in one or more calls; a call that moves nothing
// before the end is a short transfer (EIO). Answers the errno of a failure.
template <class Call>
int transferAll(Call&& call, size_t length) {
    size_t done = 0;
    while (done < length) {
        // `call` gets the count already moved and must go on from there: after 1000 of 4096 bytes
        // it asks for 3096 more at offset + 1000. A failure does not tell how much was moved
        // before it, so a failed write may have changed part of the range.
        const ssize_t moved = call(done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return errno;
        if (moved == 0) return EIO;
        done += size_t(moved);
    }
    return 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::shared_ptr<LinuxBlockDeviceResource>> LinuxBlockDeviceResource::open(std::string devicePath, int descriptor,
                                                                                 bool writable) {
    // The resource exists before any check, so each early return below destroys it and its
    // destructor closes the descriptor. The caller must not close it, even on failure.
    std::shared_ptr<LinuxBlockDeviceResource> resource(new LinuxBlockDeviceResource());
    resource->descriptor_ = descriptor;  // owned from here on
    resource->path_ = std::move(devicePath);
    resource->name_ = baseName(resource->path_);
    if (descriptor < 0) return FSError::posix(EBADF);
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return FSError::posix(errno);
    if (!S_ISBLK(info.st_mode)) return FSError::posix(ENOTBLK);
    // st_rdev is the device the node stands for; st_dev would be the file system the node lies on.
    resource->device_ = info.st_rdev;
    uint64_t bytes = 0;
    int logical = 0;
    unsigned physical = 0;
    if (ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) return FSError::posix(errno);
    if (ioctl(descriptor, BLKSSZGET, &logical) != 0) return FSError::posix(errno);
    if (ioctl(descriptor, BLKPBSZGET, &physical) != 0) return FSError::posix(errno);
    // Keeps zero out of the division below and a negative size out of the unsigned cast.
    if (logical <= 0 || physical == 0) return FSError::posix(EINVAL);
    resource->blockSize_ = uint64_t(logical);
    resource->physicalBlockSize_ = physical;
    resource->blockCount_ = bytes / resource->blockSize_;
    uint64_t sequence = 0;
    // Optional: a kernel without this ioctl leaves hasDiskSequence_ unset, and isRevoked then goes
    // by the path alone.
    if (ioctl(descriptor, BLKGETDISKSEQ, &sequence) == 0) {
        resource->hasDiskSequence_ = true;
        resource->diskSequence_ = sequence;
    }
    int readOnly = 0;
    if (ioctl(descriptor, BLKROGET, &readOnly) != 0) return FSError::posix(errno);
    // Should fcntl fail, -1 & O_ACCMODE is 3, which is not O_RDWR, so the resource ends up
    // read-only.
    const int access = fcntl(descriptor, F_GETFL) & O_ACCMODE;
    // Takes the caller's wish, the descriptor's mode and the device's own read-only switch
    // together; any one of them can rule writing out.
    resource->writable_ = writable && access == O_RDWR && readOnly == 0;
    return resource;
}

Result<std::shared_ptr<LinuxBlockDeviceResource>> LinuxBlockDeviceResource::open(std::string devicePath,
                                                                                 bool writable) {
    // When O_RDWR is refused the open fails; there is no second try for reading only.
    const int descriptor = ::open(devicePath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (descriptor < 0) return FSError::posix(errno);
    return open(std::move(devicePath), descriptor, writable);
}

LinuxBlockDeviceResource::~LinuxBlockDeviceResource() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool LinuxBlockDeviceResource::isRevoked() const {
    // Revocation is final: once seen, it is answered without another check, even if the path later
    // names the same device again.
    if (revoked_) return true;
    struct stat info {};
    // The path names another device node, or none any more.
    if (stat(path_.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device_) revoked_ = true;
    uint64_t sequence = 0;
    // Catches another disk behind the same node and device number, which the check above cannot
    // tell apart. An ioctl that fails here proves nothing and is passed over.
    if (hasDiskSequence_ && ioctl(descriptor_, BLKGETDISKSEQ, &sequence) == 0 && sequence != diskSequence_)
        revoked_ = true;
    return revoked_;
}

FSError LinuxBlockDeviceResource::transferFailure(int code) {
    // These two codes mean the device is gone, so a failed transfer or flush revokes the resource
    // without waiting for isRevoked to look. Other errors leave it usable.
    if (code == ENODEV || code == ENXIO) revoked_ = true;
    return FSError::posix(code);
}

// All or nothing: a range that runs past the end of the device gives EIO, not a smaller count.
Result<size_t> LinuxBlockDeviceResource::read(void* buffer, uint64_t offset, size_t length) {
    if (!fitsOffset(offset, length)) return FSError::posix(EINVAL);
    const int failed = transferAll(
        [&](size_t done) {
            return pread(descriptor_, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
        },
        length);
    if (failed) return transferFailure(failed);
    return length;
}

Result<size_t> LinuxBlockDeviceResource::write(const void* buffer, uint64_t offset, size_t length) {
    // Tested before the range, so even an empty write gets EROFS on a read-only resource.
    if (!writable_) return FSError::posix(EROFS);
    if (!fitsOffset(offset, length)) return FSError::posix(EINVAL);
    const int failed = transferAll(
        [&](size_t done) {
            return pwrite(descriptor_, static_cast<const char*>(buffer) + done, length - done, off_t(offset + done));
        },
        length);
    if (failed) return transferFailure(failed);
    return length;
}

Result<void> LinuxBlockDeviceResource::metadataRead(void* buffer, uint64_t offset, size_t length) {
    auto moved = read(buffer, offset, length);
    if (!moved.ok()) return moved.error();
    return {};
}

// The write is issued at once and can remain in the kernel's cache; metadataFlush is what forces
// it out.
Result<void> LinuxBlockDeviceResource::delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) {
    auto moved = write(buffer, offset, length);
    if (!moved.ok()) return moved.error();
    return {};
}

Result<void> LinuxBlockDeviceResource::metadataFlush() {
    if (fsync(descriptor_) != 0) return transferFailure(errno);
    return {};
}

Result<std::shared_ptr<ImageFileResource>> ImageFileResource::open(std::string path, int descriptor) {
    std::shared_ptr<ImageFileResource> resource(new ImageFileResource());
    resource->descriptor_ = descriptor;  // owned from here on
    resource->path_ = std::move(path);
    resource->name_ = baseName(resource->path_);
    if (descriptor < 0) return FSError::posix(EBADF);
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return FSError::posix(errno);
    if (!S_ISREG(info.st_mode)) return FSError::posix(ENODEV);
    // Taken once at open, and a last part shorter than kBlockBytes is not counted. Reads are not
    // held to this count, only to the file's actual end.
    resource->blockCount_ = uint64_t(info.st_size) / kBlockBytes;
    return resource;
}

ImageFileResource::~ImageFileResource() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

Result<size_t> ImageFileResource::read(void* buffer, uint64_t offset, size_t length) {
    if (!fitsOffset(offset, length)) return FSError::posix(EINVAL);
    const int failed = transferAll(
        [&](size_t done) {
            return pread(descriptor_, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
        },
        length);
    // An image has no revoked state, so the error goes straight back.
    if (failed) return FSError::posix(failed);
    return length;
}

Result<size_t> ImageFileResource::write(const void*, uint64_t, size_t) { return FSError::posix(EROFS); }

Result<void> ImageFileResource::metadataRead(void* buffer, uint64_t offset, size_t length) {
    auto moved = read(buffer, offset, length);
    if (!moved.ok()) return moved.error();
    return {};
}

Result<void> ImageFileResource::delayedMetadataWrite(const void*, uint64_t, size_t) { return FSError::posix(EROFS); }

}  // namespace tessarine::fskit
