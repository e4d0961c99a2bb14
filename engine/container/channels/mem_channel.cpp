/*
 * Copies out of a caller's memory block, with one position shared by sequential and positioned
 * calls.
 */
#include "engine/container/channels/mem_channel.h"

#include <cstring>

int64_t cMemChannel::setPosition(int64_t offset, int mode) {
    // Modes other than 0 and 1 count from the end. The target is not clamped, and readBytes()
    // answers 0 at a position past the end.
    uint64_t base = mode == 0 ? 0 : mode == 1 ? position_ : size_;
    position_ = base + static_cast<uint64_t>(offset);
    return static_cast<int64_t>(position_);
}

int64_t cMemChannel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    position_ = offset;
    return readBytes(buffer, length);
}

int64_t cMemChannel::writeBytesAt(const void*, uint64_t, uint64_t offset) {
    position_ = offset;
    return 0;
}

int64_t cMemChannel::readBytes(void* buffer, uint64_t length) {
    if (!buffer || !data_ || position_ >= size_) return 0;
    uint64_t n = length < size_ - position_ ? length : size_ - position_;
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

int64_t cMemChannel::truncate(uint64_t size) {
    // A larger size changes nothing, and the answer is then the current size.
    if (size_ >= size) size_ = size;
    return static_cast<int64_t>(size_);
}
