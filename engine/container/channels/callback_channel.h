#pragma once

#include "engine/container/channels/host_io.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/user_query.h"

// A read-only channel over host read and size callbacks. It is usable while
// the host reports a non-zero size; open() asks the host again each time.
class cCallbackChannel : public iChannel, public iUserQuery {
public:
    cCallbackChannel(void* userData, HostReadFunc read, HostSizeFunc size);

    int64_t setPosition(int64_t offset, int mode) override;
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override;
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override;
    int64_t readBytes(void* buffer, uint64_t length) override;
    int64_t writeBytes(const void* buffer, uint64_t length) override;
    int sync() override { return 0; }
    bool open(int mode) override;
    int close() override;
    int64_t getSize() override { return static_cast<int64_t>(size_); }
    int64_t truncate(uint64_t size) override;
    int deleteFile() override;

    bool opened() const { return opened_; }

private:
    void* userData_;
    HostReadFunc m_readFunc;
    HostSizeFunc m_sizeFunc;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool opened_ = false;
};
