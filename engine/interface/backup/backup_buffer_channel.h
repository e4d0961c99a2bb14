#pragma once

#include <cerrno>
#include <cstdint>

#include "engine/contracts/ichannel.h"

namespace tessarine::bridge {

// The write target of a header backup: a fixed secure buffer, zeroed when made
// and wiped when it goes. Writes beyond it fail with EOVERFLOW; the largest
// end written is the backup's length, and reads stay below it.
class BackupBufferChannel final : public iChannel {
public:
    static constexpr uint64_t kCapacity = 8 * 1024 * 1024;

    BackupBufferChannel();
    ~BackupBufferChannel() override;

    int64_t setPosition(int64_t offset, int mode) override;
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override;
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override;
    int64_t readBytes(void* buffer, uint64_t length) override;
    int64_t writeBytes(const void* buffer, uint64_t length) override;
    int sync() override { return 0; }
    bool open(int) override;
    int close() override { return 0; }
    int64_t getSize() override { return static_cast<int64_t>(highWater_); }
    int64_t truncate(uint64_t) override { return fail(EROFS); }
    int deleteFile() override { return static_cast<int>(fail(EROFS)); }

    const uint8_t* data() const noexcept { return data_; }
    uint64_t length() const noexcept { return highWater_; }
    int lastError() const noexcept { return lastError_; }

private:
    int64_t fail(int error) noexcept;

    uint8_t* data_;
    uint64_t highWater_ = 0;
    uint64_t position_ = 0;
    int lastError_ = 0;
};

}  // namespace tessarine::bridge
