#pragma once

#include "engine/container/channels/host_io.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/user_query.h"

// One slot of the SMB write-back cache. While a slot holds a block, the bytes
// of its buffer past validLength are zero, so a reused buffer never carries
// bytes of another block into the file.
struct SMBCacheBlock {
    uint8_t* data;
    uint64_t blockOffset;
    uint32_t validLength;
    uint64_t lastUse;
    bool dirty;
};

// A channel over host callbacks (typically a file on an SMB share) with a
// write-back cache of 64 blocks of 256 KiB in front of them: sector-sized
// transfers become whole-block host transfers, the least recently used block
// is replaced, and a dirty block reaches the host when it is evicted or
// flushed. A failed write-back is reported to the caller and the block stays
// dirty, so no written data is dropped silently.
class cSMBChannel : public iChannel, public iUserQuery {
public:
    static constexpr uint32_t blockSize = 262144;
    static constexpr int blockCount = 64;

    cSMBChannel(void* userData, HostReadFunc read, HostWriteFunc write, HostSizeFunc size, HostFlushFunc flush,
                HostTruncateFunc truncate, bool readOnly);
    ~cSMBChannel() override;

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

    // Writes every dirty block back, then asks the host to flush: 0, or -1
    // when a block could not be written (it stays dirty).
    int flushAll();
    bool opened() const { return opened_; }

private:
    SMBCacheBlock* findBlock(uint64_t blockStart);
    // A slot with a buffer, free for a new block; none when a dirty block
    // could not be written back (writeBackFailed) or memory ran out.
    SMBCacheBlock* acquireSlot(bool& writeBackFailed);
    bool writeBack(SMBCacheBlock& slot);
    void touch(SMBCacheBlock& slot) { slot.lastUse = ++useCounter_; }
    void emptySlot(SMBCacheBlock& slot);
    bool loadBlock(SMBCacheBlock& slot, uint64_t blockStart);
    void startBlock(SMBCacheBlock& slot, uint64_t blockStart, bool zeroFill);
    int64_t cachedRead(void* buffer, uint64_t length, uint64_t offset);
    int64_t cachedWrite(const void* source, uint64_t byteCount, uint64_t offset);
    // 1 when the write may go on, else the answer to give: 0 without a buffer
    // or an opened channel, -1 on a read-only channel.
    int64_t writeRefusal(const void* buffer) const;

    void* userData_;
    HostReadFunc m_readFunc;
    HostWriteFunc m_writeFunc;
    HostSizeFunc m_sizeFunc;
    HostFlushFunc m_flushFunc;
    HostTruncateFunc m_truncateFunc;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool opened_ = false;
    bool readOnly_;
    SMBCacheBlock blocks_[blockCount] = {};
    uint64_t useCounter_ = 0;
};
