/*
 * Passes reads straight to a host callback and keeps only a size and a position of its own. open()
 * has to succeed before a read gives data, because it fetches the size that bounds both reads and
 * seeks. Sequential and positioned reads share one position, and writing, truncating and deleting
 * are refused with -1.
 */
#include "engine/container/channels/callback_channel.h"

#include "engine/crypto/base/engine_log.h"

cCallbackChannel::cCallbackChannel(void* userData, HostReadFunc read, HostSizeFunc size)
    : userData_(userData), m_readFunc(read), m_sizeFunc(size) {}

int64_t cCallbackChannel::setPosition(int64_t offset, int mode) {
    int64_t position = host_channel_seek(size_, position_, offset, mode);
    if (position >= 0) position_ = static_cast<uint64_t>(position);
    return position;
}

int64_t cCallbackChannel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    if (!buffer || !opened_ || !m_readFunc || offset >= size_) return 0;
    // Comparing with the remaining bytes avoids an offset + length sum that could wrap. With size
    // 100, offset 90 and length 20, the host is asked for 10 bytes.
    uint64_t wanted = length < size_ - offset ? length : size_ - offset;
    int64_t got = m_readFunc(userData_, buffer, wanted, offset);
    // A failed or impossible count reads as 0 bytes and leaves the position where it was.
    if (got < 0 || static_cast<uint64_t>(got) > wanted) {
        ENGINE_LOG_ERROR("Host read failed: result=%lld", (long long)got);
        return 0;
    }
    position_ = offset + static_cast<uint64_t>(got);
    return got;
}

int64_t cCallbackChannel::writeBytesAt(const void*, uint64_t, uint64_t) {
    ENGINE_LOG_ERROR("Write not supported on callback channel");
    return -1;
}

int64_t cCallbackChannel::readBytes(void* buffer, uint64_t length) { return readBytesAt(buffer, length, position_); }

int64_t cCallbackChannel::writeBytes(const void*, uint64_t) {
    ENGINE_LOG_ERROR("Write not supported on callback channel");
    return -1;
}

bool cCallbackChannel::open(int) {
    position_ = 0;
    // Without a size callback size_ stays 0, so open() answers false.
    if (m_sizeFunc) size_ = m_sizeFunc(userData_);
    opened_ = size_ != 0;
    return opened_;
}

int cCallbackChannel::close() {
    position_ = 0;
    return 0;
}

int64_t cCallbackChannel::truncate(uint64_t) {
    ENGINE_LOG_ERROR("Truncate not supported on callback channel");
    return -1;
}

int cCallbackChannel::deleteFile() {
    ENGINE_LOG_ERROR("Delete not supported on callback channel");
    return -1;
}
