#include "engine/interface/backup/backup_buffer_channel.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/crypto/base/secure_memory.h"

namespace tessarine::bridge {

BackupBufferChannel::BackupBufferChannel() : data_(static_cast<uint8_t*>(secure_alloc_zeroed(kCapacity))) {
    if (!data_) throw std::bad_alloc();
}

BackupBufferChannel::~BackupBufferChannel() { secure_free(data_); }

int64_t BackupBufferChannel::fail(int error) noexcept {
    lastError_ = error;
    return -1;
}

bool BackupBufferChannel::open(int) {
    position_ = 0;
    return true;
}

int64_t BackupBufferChannel::setPosition(int64_t offset, int mode) {
    const int64_t base = mode == 1 ? static_cast<int64_t>(position_) : mode == 2 ? static_cast<int64_t>(highWater_) : 0;
    if (offset < -base || static_cast<uint64_t>(base + offset) > kCapacity) return fail(EINVAL);
    position_ = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(position_);
}

int64_t BackupBufferChannel::writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) {
    if (offset > kCapacity || length > kCapacity - offset) return fail(EOVERFLOW);
    if (length == 0) return 0;
    std::memcpy(data_ + offset, buffer, length);
    if (offset + length > highWater_) highWater_ = offset + length;
    return static_cast<int64_t>(length);
}

int64_t BackupBufferChannel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    if (offset > highWater_ || length > highWater_ - offset) return fail(EINVAL);
    std::memcpy(buffer, data_ + offset, length);
    return static_cast<int64_t>(length);
}

int64_t BackupBufferChannel::writeBytes(const void* buffer, uint64_t length) {
    const int64_t written = writeBytesAt(buffer, length, position_);
    if (written > 0) position_ += static_cast<uint64_t>(written);
    return written;
}

int64_t BackupBufferChannel::readBytes(void* buffer, uint64_t length) {
    const int64_t got = readBytesAt(buffer, length, position_);
    if (got > 0) position_ += static_cast<uint64_t>(got);
    return got;
}

}  // namespace tessarine::bridge
