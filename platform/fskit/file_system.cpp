#include "platform/fskit/file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessarine::fskit {

Result<std::shared_ptr<BlockDeviceResource>> BlockDeviceResource::open(std::string devicePath, int descriptor,
                                                                       bool writable) {
    std::shared_ptr<BlockDeviceResource> resource(new BlockDeviceResource());
    resource->descriptor_ = descriptor;  // owned from here on, also on failure
    resource->bsdName_ = std::move(devicePath);
    resource->writable_ = writable;
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return FSError::posix(errno);
    if (!S_ISBLK(info.st_mode)) return FSError::posix(ENOTBLK);
    uint64_t bytes = 0;
    int logical = 0;
    unsigned physical = 0;
    if (ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) return FSError::posix(errno);
    if (ioctl(descriptor, BLKSSZGET, &logical) == 0 && logical > 0) resource->blockSize_ = logical;
    if (ioctl(descriptor, BLKPBSZGET, &physical) == 0 && physical > 0) resource->physicalBlockSize_ = physical;
    resource->blockCount_ = bytes / resource->blockSize_;
    return resource;
}

BlockDeviceResource::~BlockDeviceResource() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

Result<size_t> BlockDeviceResource::read(void* buffer, uint64_t offset, size_t length) const {
    if (revoked_) return FSError::posix(ENXIO);
    size_t done = 0;
    while (done < length) {
        ssize_t got =
            pread(descriptor_, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FSError::posix(errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

Result<size_t> BlockDeviceResource::write(const void* buffer, uint64_t offset, size_t length) const {
    if (revoked_) return FSError::posix(ENXIO);
    if (!writable_) return FSError::posix(EROFS);
    size_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(descriptor_, static_cast<const char*>(buffer) + done, length - done,
                             static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return FSError::posix(errno);
        if (put == 0) return FSError::posix(EIO);
        done += static_cast<size_t>(put);
    }
    return done;
}

Result<void> BlockDeviceResource::delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) const {
    auto written = write(buffer, offset, length);
    if (!written.ok()) return written.error();
    return {};
}

Result<void> BlockDeviceResource::metadataFlush() const {
    if (revoked_) return FSError::posix(ENXIO);
    if (fsync(descriptor_) != 0) return FSError::posix(errno);
    return {};
}

namespace {
std::mutex platformMutex;
std::optional<Platform::Version> versionOverride;
bool securityScopeFails = false;
long activeScopes = 0;
}  // namespace

Platform::Version Platform::osVersion() {
    std::lock_guard lock(platformMutex);
    return versionOverride.value_or(Version{27, 0});
}

bool Platform::isAtLeast(int major, int minor) {
    Version v = osVersion();
    return v.major > major || (v.major == major && v.minor >= minor);
}

bool Platform::startAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    if (securityScopeFails) return false;
    ++activeScopes;
    return true;
}

void Platform::stopAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    if (activeScopes > 0) --activeScopes;
}

long Platform::securityScopedAccessCount() {
    std::lock_guard lock(platformMutex);
    return activeScopes;
}

Platform::ScopedOverride::ScopedOverride(std::optional<Version> version, bool scopeFails) {
    std::lock_guard lock(platformMutex);
    versionOverride = version;
    securityScopeFails = scopeFails;
}

Platform::ScopedOverride::~ScopedOverride() {
    std::lock_guard lock(platformMutex);
    versionOverride.reset();
    securityScopeFails = false;
}

}  // namespace tessarine::fskit
