#pragma once

#include "engine/contracts/ichannel.h"

// A read-only channel over a caller's buffer (not owned). It cannot be opened
// (open answers false), writes transfer nothing, and truncation only shrinks.
class cMemChannel : public iChannel {
public:
    cMemChannel(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    int64_t setPosition(int64_t offset, int mode) override;
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override;
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override;
    int64_t readBytes(void* buffer, uint64_t length) override;
    int64_t writeBytes(const void*, uint64_t) override { return 0; }
    int sync() override { return 0; }
    bool open(int) override { return false; }
    int close() override { return 0; }
    int64_t getSize() override { return static_cast<int64_t>(size_); }
    int64_t truncate(uint64_t size) override;
    int deleteFile() override { return 0; }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};
