/*
 * Gives positioned access to a fixed-size storage, backed either by a file descriptor or by a read
 * callback. A negative descriptor selects the callback, which can only read. Transfers run in
 * chunks and either complete in full or return -1 with the error kept in lastError_. The
 * sequential calls start at a shared position, while the calls with an offset leave it alone.
 */
#include "engine/interface/open/bridge_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/interface/open/open_progress.h"

namespace tessarine::bridge {
namespace {
constexpr uint64_t kChunkBytes = 1024 * 1024;
constexpr uint64_t kLargestOffset = INT64_MAX;
}  // namespace

Channel::Channel(int fd, uint64_t size, bool writable) noexcept
    : fd_(fd), writable_(writable), size_(size), readLimit_(size) {}

Channel::Channel(const TVMTVCReadOnlyIO& io) noexcept : size_(io.length), readLimit_(io.length), readIO_(io) {}

// The channel owns its descriptor, and this is where it is closed; close() leaves it open.
Channel::~Channel() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t Channel::fail(int error) noexcept {
    lastError_ = error;
    return -1;
}

// Mode 0 counts from the start, 1 from the position, and other values from the end. With position
// 200 and size 1000, mode 1 and -50 give 150, while -300 fails as it goes below zero. The end
// itself is a valid target, and a failure leaves the position unchanged.
int64_t Channel::setPosition(int64_t offset, int mode) {
    uint64_t base = mode == 0 ? 0 : mode == 1 ? position_ : size_;
    uint64_t target = base + static_cast<uint64_t>(offset);
    if ((offset < 0 && static_cast<uint64_t>(-offset) > base) || target > size_) return fail(EINVAL);
    position_ = target;
    return static_cast<int64_t>(position_);
}

int64_t Channel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    // Compares with the remaining room instead of adding first, so huge values cannot wrap. With a
    // limit of 4096, offset 4000 and length 100 fail because only 96 bytes remain.
    if (offset > readLimit_ || length > readLimit_ - offset || length > kLargestOffset ||
        offset > kLargestOffset - length)
        return fail(EINVAL);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        uint64_t chunk = std::min(kChunkBytes, length - done);
        // Polled before each chunk, so a cancel takes effect after at most one more chunk of 1
        // MiB, and also between interrupted attempts.
        if (progress_ && progress_->poll()) return fail(ECANCELED);
        if (fd_ < 0) {
            if (!readIO_.read) return fail(EIO);
            size_t got = 0;
            int32_t answer = readIO_.read(readIO_.context, offset + done, out + done, chunk, &got);
            if (answer == EINTR) continue;
            if (answer != 0) return fail(answer > 0 ? answer : EIO);
            if (got > chunk || got == 0) return fail(EIO);
            done += got;
        } else {
            ssize_t got = pread(fd_, out + done, chunk, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(errno != 0 ? errno : EIO);
            // The range lies within the read limit, so an early end of file is an error and not a
            // short read.
            if (got == 0) return fail(EIO);
            done += static_cast<uint64_t>(got);
        }
    }
    return static_cast<int64_t>(length);
}

int64_t Channel::writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) {
    if (!writable_ || fd_ < 0) return fail(EROFS);
    // Writes must stay within the size given at construction, so they never extend the storage.
    if (offset > size_ || length > size_ - offset || length > kLargestOffset) return fail(EINVAL);
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t chunk = std::min(kChunkBytes, length - done);
        ssize_t put = pwrite(fd_, in + done, chunk, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // Earlier chunks may already be in the file when this fails; nothing is rolled back.
        if (put < 0) return fail(errno != 0 ? errno : EIO);
        if (put == 0) return fail(EIO);
        done += static_cast<uint64_t>(put);
    }
    return static_cast<int64_t>(length);
}

int64_t Channel::readBytes(void* buffer, uint64_t length) {
    int64_t got = readBytesAt(buffer, length, position_);
    // A failed read returns -1 and leaves the position where it was, so the caller can retry.
    if (got > 0) position_ += static_cast<uint64_t>(got);
    return got;
}

int64_t Channel::writeBytes(const void* buffer, uint64_t length) { return writeBytesAt(buffer, length, position_); }

// Nothing was written through a read-only channel, so there is nothing to sync.
int Channel::sync() {
    if (!writable_ || fd_ < 0) return 0;
    while (fsync(fd_) != 0) {
        if (errno != EINTR) return static_cast<int>(fail(errno != 0 ? errno : EIO));
    }
    return 0;
}

bool Channel::open(int mode) {
    if ((mode == 2 && !writable_) || (fd_ < 0 && !readIO_.read)) {
        fail(EROFS);
        return false;
    }
    return true;
}

// Only rewinds, so the channel can be used again afterwards.
int Channel::close() {
    position_ = 0;
    return 0;
}

int64_t Channel::truncate(uint64_t) { return fail(EROFS); }

int Channel::deleteFile() { return static_cast<int>(fail(EROFS)); }

// Size and both timestamps must match down to the nanosecond, so the same inode counts as
// different once it has been modified. Device numbers are compared by their low 32 bits.
bool sameFileIdentity(const struct stat& a, const struct stat& b) noexcept {
    return static_cast<uint32_t>(a.st_dev) == static_cast<uint32_t>(b.st_dev) && a.st_ino == b.st_ino &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace tessarine::bridge
