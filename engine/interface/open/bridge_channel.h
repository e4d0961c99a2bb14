#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "engine/contracts/ichannel.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

class OpenProgress;

// The interface's byte channel over one source: a descriptor it owns or the
// host's read callbacks. Every failing operation keeps its error number in
// lastError() and answers -1 (or false). Host callbacks are read-only; a
// descriptor is written only when the channel was made writable (decrypted
// disks opened read-write in the full edition), never past its size.
class Channel final : public iChannel {
public:
    // Takes ownership of `fd`.
    Channel(int fd, uint64_t size, bool writable = false) noexcept;
    Channel(const TVMTVCReadOnlyIO& io) noexcept;
    ~Channel() override;

    int64_t setPosition(int64_t offset, int mode) override;
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override;
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override;
    int64_t readBytes(void* buffer, uint64_t length) override;
    int64_t writeBytes(const void* buffer, uint64_t length) override;
    int sync() override;
    bool open(int mode) override;
    int close() override;
    int64_t getSize() override { return static_cast<int64_t>(size_); }
    int64_t truncate(uint64_t size) override;
    int deleteFile() override;

    int descriptor() const noexcept { return fd_; }
    bool writable() const noexcept { return writable_; }
    int lastError() const noexcept { return lastError_; }
    void clearLastError() noexcept { lastError_ = 0; }
    const TVMTVCReadOnlyIO& readIO() const noexcept { return readIO_; }
    // Polled before every read chunk while attached.
    void attachProgress(OpenProgress* progress) noexcept { progress_ = progress; }

private:
    int64_t fail(int error) noexcept;

    int fd_ = -1;
    bool writable_ = false;
    int lastError_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t readLimit_ = 0;
    TVMTVCReadOnlyIO readIO_{};
    OpenProgress* progress_ = nullptr;
};

// Same device, inode, size, modification and status-change times.
bool sameFileIdentity(const struct stat& a, const struct stat& b) noexcept;

}  // namespace tessarine::bridge
