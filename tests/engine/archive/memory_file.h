#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/contracts/ichannel.h"

namespace archive_test {

// A writable file in memory. It can be told to stop after a number of writes,
// as a process or a disk would at a crash: the write after the last allowed
// one transfers only a prefix (torn) or nothing, and every later write and
// truncation fails.
class cMemoryFile : public iChannel {
public:
    std::vector<uint8_t> bytes;

    // With 2 and 4096, two writes pass, the third transfers at most 4096 bytes and the fourth
    // returns -1. Earlier writes count too, since the counter is not reset; a negative number
    // lifts the limit.
    void stopAfterWrites(int allowed, uint64_t tornBytes) {
        allowedWrites_ = allowed;
        tornBytes_ = tornBytes;
    }
    int writesDone() const { return writes_; }
    void failNextReadsShort(bool on) { shortReads_ = on; }

    int64_t setPosition(int64_t offset, int mode) override {
        int64_t base = mode == 0 ? 0 : mode == 1 ? static_cast<int64_t>(position_) : static_cast<int64_t>(bytes.size());
        if (base + offset < 0) return -1;
        position_ = static_cast<uint64_t>(base + offset);
        return static_cast<int64_t>(position_);
    }
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override {
        if (offset >= bytes.size()) return 0;
        uint64_t n = std::min<uint64_t>(length, bytes.size() - offset);
        // A one-byte read stays whole, so a caller that loops over short reads still reaches the
        // end.
        if (shortReads_ && n > 1) n /= 2;
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    int64_t readBytes(void* buffer, uint64_t length) override {
        int64_t n = readBytesAt(buffer, length, position_);
        position_ += static_cast<uint64_t>(n);
        return n;
    }
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override {
        if (stopped()) return -1;
        uint64_t n = length;
        if (allowedWrites_ >= 0 && writes_ == allowedWrites_) n = std::min(length, tornBytes_);
        ++writes_;
        if (n == 0) return 0;
        // A write that starts behind the end fills the gap with zeros.
        if (bytes.size() < offset + n) bytes.resize(offset + n);
        std::memcpy(bytes.data() + offset, buffer, n);
        return static_cast<int64_t>(n);
    }
    int64_t writeBytes(const void* buffer, uint64_t length) override {
        int64_t n = writeBytesAt(buffer, length, position_);
        if (n > 0) position_ += static_cast<uint64_t>(n);
        return n;
    }
    int sync() override { return stopped() ? -1 : 0; }
    bool open(int) override { return true; }
    int close() override { return 0; }
    int64_t getSize() override { return static_cast<int64_t>(bytes.size()); }
    int64_t truncate(uint64_t size) override {
        if (stopped()) return -1;
        bytes.resize(size);
        return static_cast<int64_t>(size);
    }
    int deleteFile() override { return 0; }

private:
    // The torn write runs while the counter equals the limit; its own increment makes this true.
    bool stopped() const { return allowedWrites_ >= 0 && writes_ > allowedWrites_; }

    uint64_t position_ = 0;
    int allowedWrites_ = -1;
    uint64_t tornBytes_ = 0;
    int writes_ = 0;
    bool shortReads_ = false;
};

}  // namespace archive_test
