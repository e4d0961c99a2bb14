/*
 * Puts a write-back block cache between callers and the host's read and write callbacks. Transfers
 * are cut at block boundaries; a block that findBlock() does not know gets a slot from
 * acquireSlot(), which may first have to save a dirty block. Written bytes therefore reach the
 * host later, on such an eviction or through flushAll(), which sync(), close(), truncate() and the
 * destructor run. size_ also counts bytes that are so far only cached, and sequential and
 * positioned calls share position_.
 */
#include "engine/container/channels/smb_channel.h"

#include <cstdlib>
#include <cstring>

#include "engine/crypto/base/engine_log.h"

namespace {
uint64_t lesser(uint64_t a, uint64_t b) { return a < b ? a : b; }
}  // namespace

cSMBChannel::cSMBChannel(void* userData, HostReadFunc read, HostWriteFunc write, HostSizeFunc size, HostFlushFunc flush,
                         HostTruncateFunc truncate, bool readOnly)
    : userData_(userData),
      m_readFunc(read),
      m_writeFunc(write),
      m_sizeFunc(size),
      m_flushFunc(flush),
      m_truncateFunc(truncate),
      readOnly_(readOnly) {
    // The size is asked for here already, so a channel over a non-empty storage can be used
    // without calling open().
    if (m_sizeFunc) size_ = m_sizeFunc(userData_);
    opened_ = size_ != 0;
}

cSMBChannel::~cSMBChannel() {
    // This calls back into the host, so the callbacks and userData must stay valid until the
    // channel is destroyed.
    if (flushAll() != 0) ENGINE_LOG_ERROR("Written data could not be saved before the channel closed");
    for (SMBCacheBlock& slot : blocks_) std::free(slot.data);
}

int64_t cSMBChannel::setPosition(int64_t offset, int mode) {
    int64_t position = host_channel_seek(size_, position_, offset, mode);
    if (position >= 0) position_ = static_cast<uint64_t>(position);
    return position;
}

SMBCacheBlock* cSMBChannel::findBlock(uint64_t blockStart) {
    // A slot is in use exactly when it has data, and blockOffset is a multiple of the block size,
    // so comparing starts is enough.
    for (SMBCacheBlock& slot : blocks_)
        if (slot.data && slot.blockOffset == blockStart) return &slot;
    return nullptr;
}

bool cSMBChannel::writeBack(SMBCacheBlock& slot) {
    if (!m_writeFunc) {
        ENGINE_LOG_ERROR("No write function to save the block at %llu", (unsigned long long)slot.blockOffset);
        return false;
    }
    // The whole valid part goes out from the block's start, not just the changed bytes. On a
    // failure or short count the block stays dirty, so a later flush tries it again.
    int64_t written = m_writeFunc(userData_, slot.data, slot.validLength, slot.blockOffset);
    if (written != static_cast<int64_t>(slot.validLength)) {
        ENGINE_LOG_ERROR("Write-back of the block at %llu failed: %lld of %u bytes",
                         (unsigned long long)slot.blockOffset, (long long)written, slot.validLength);
        return false;
    }
    slot.dirty = false;
    return true;
}

// Takes the first unused slot, or else the one with the smallest lastUse. A reused slot still
// carries its old block's offset and bytes, so the caller must pass it to loadBlock() or
// startBlock() at once. A null answer with writeBackFailed unset means memory ran out.
SMBCacheBlock* cSMBChannel::acquireSlot(bool& writeBackFailed) {
    writeBackFailed = false;
    SMBCacheBlock* chosen = nullptr;
    for (SMBCacheBlock& slot : blocks_) {
        if (!slot.data) {
            chosen = &slot;
            break;
        }
        if (!chosen || slot.lastUse < chosen->lastUse) chosen = &slot;
    }
    // The old block is saved before its slot is given away. If that fails it stays cached, as its
    // bytes exist nowhere else.
    if (chosen->data && chosen->dirty && !writeBack(*chosen)) {
        writeBackFailed = true;
        return nullptr;
    }
    if (!chosen->data) {
        chosen->data = static_cast<uint8_t*>(std::malloc(blockSize));
        if (!chosen->data) return nullptr;
    }
    return chosen;
}

void cSMBChannel::emptySlot(SMBCacheBlock& slot) {
    std::free(slot.data);
    slot = SMBCacheBlock{};
}

bool cSMBChannel::loadBlock(SMBCacheBlock& slot, uint64_t blockStart) {
    // Callers make sure that blockStart lies below size_, otherwise this subtraction would wrap.
    uint64_t wanted = lesser(size_ - blockStart, blockSize);
    uint64_t got = 0;
    // A host may answer in pieces; 0 (or a failure) ends what it can give.
    while (m_readFunc && got < wanted) {
        int64_t n = m_readFunc(userData_, slot.data + got, wanted - got, blockStart + got);
        if (n <= 0 || static_cast<uint64_t>(n) > wanted - got) break;
        got += static_cast<uint64_t>(n);
    }
    if (got == 0) {
        // The slot may still name its previous block while its buffer no longer matches it, so
        // findBlock() must not find it again.
        emptySlot(slot);
        return false;
    }
    // A later write may start beyond validLength; the gap it leaves then holds zeros instead of
    // bytes from the slot's previous block.
    std::memset(slot.data + got, 0, blockSize - got);
    slot.blockOffset = blockStart;
    slot.validLength = static_cast<uint32_t>(got);
    slot.dirty = false;
    touch(slot);
    return true;
}

void cSMBChannel::startBlock(SMBCacheBlock& slot, uint64_t blockStart, bool zeroFill) {
    // Clearing is skipped when the caller is about to overwrite the entire block.
    if (zeroFill) std::memset(slot.data, 0, blockSize);
    slot.blockOffset = blockStart;
    slot.validLength = 0;
    slot.dirty = false;
    touch(slot);
}

int64_t cSMBChannel::cachedRead(void* buffer, uint64_t length, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length && offset < size_) {
        uint64_t blockStart = offset - offset % blockSize;
        SMBCacheBlock* slot = findBlock(blockStart);
        if (slot) {
            touch(*slot);
        } else {
            bool writeBackFailed;
            slot = acquireSlot(writeBackFailed);
            // Even a read can fail on a write: making room may mean saving a dirty block. The
            // answer is then -1, whatever was copied before.
            if (writeBackFailed) return -1;
            if (!slot || !loadBlock(*slot, blockStart)) break;
        }
        uint64_t within = offset - blockStart;
        // The block ends early here, so the read stops short instead of handing out the zeroed
        // tail as data.
        if (within >= slot->validLength) break;
        // A block cached before the host's size shrank may hold bytes past the end.
        uint64_t n = lesser(lesser(slot->validLength - within, length - done), size_ - offset);
        std::memcpy(out + done, slot->data + within, n);
        done += n;
        offset += n;
    }
    return static_cast<int64_t>(done);
}

int64_t cSMBChannel::cachedWrite(const void* source, uint64_t byteCount, uint64_t offset) {
    if (byteCount > UINT64_MAX - offset) return -1;
    auto* in = static_cast<const uint8_t*>(source);
    uint64_t done = 0;
    while (done < byteCount) {
        uint64_t blockStart = offset - offset % blockSize;
        uint64_t within = offset - blockStart;
        // A write of 10 bytes that starts 4 bytes before a block's end takes two rounds, with n =
        // 4 and then n = 6.
        uint64_t n = lesser(byteCount - done, blockSize - within);
        SMBCacheBlock* slot = findBlock(blockStart);
        if (slot) {
            touch(*slot);
        } else {
            bool partial = within != 0 || n < blockSize;
            bool writeBackFailed;
            slot = acquireSlot(writeBackFailed);
            if (writeBackFailed) return -1;
            if (!slot) break;
            // Write-back sends the block from its start, so a partial write must first load what
            // the host already has around it. A fully overwritten block, or one that starts at or
            // past the end, needs no read.
            if (partial && blockStart < size_) {
                if (!loadBlock(*slot, blockStart)) break;
            } else {
                startBlock(*slot, blockStart, partial);
            }
        }
        std::memcpy(slot->data + within, in + done, n);
        // The valid part only grows here: rewriting the front of a block must not drop the bytes
        // behind it.
        if (within + n > slot->validLength) slot->validLength = static_cast<uint32_t>(within + n);
        slot->dirty = true;
        touch(*slot);
        done += n;
        offset += n;
        // The size grows at once, so the new bytes can be read back before the host has them.
        if (offset > size_) size_ = offset;
    }
    return static_cast<int64_t>(done);
}

int64_t cSMBChannel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    if (!buffer || !opened_) return 0;
    int64_t got = cachedRead(buffer, length, offset);
    if (got >= 0) position_ = offset + static_cast<uint64_t>(got);
    return got;
}

int64_t cSMBChannel::readBytes(void* buffer, uint64_t length) {
    if (!buffer || !opened_) return 0;
    int64_t got = cachedRead(buffer, length, position_);
    if (got > 0) position_ += static_cast<uint64_t>(got);
    return got;
}

// Answers 1 when the write may go on; other values are what the caller returns: 0 for a null
// buffer or an unopened channel, -1 for a read-only one.
int64_t cSMBChannel::writeRefusal(const void* buffer) const {
    if (!buffer || !opened_) return 0;
    if (!readOnly_) return 1;
    ENGINE_LOG_ERROR("Write not supported on read-only SMB channel");
    return -1;
}

int64_t cSMBChannel::writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) {
    if (int64_t refusal = writeRefusal(buffer); refusal != 1) return refusal;
    int64_t written = cachedWrite(buffer, length, offset);
    if (written >= 0) position_ = offset + static_cast<uint64_t>(written);
    return written;
}

int64_t cSMBChannel::writeBytes(const void* buffer, uint64_t length) {
    if (int64_t refusal = writeRefusal(buffer); refusal != 1) return refusal;
    int64_t written = cachedWrite(buffer, length, position_);
    if (written > 0) position_ += static_cast<uint64_t>(written);
    return written;
}

int cSMBChannel::flushAll() {
    int result = 0;
    // One failed block does not stop the others from being saved. The host's flush comes last, so
    // that it covers the blocks just written.
    for (SMBCacheBlock& slot : blocks_)
        if (slot.data && slot.dirty && !writeBack(slot)) result = -1;
    if (m_flushFunc) m_flushFunc(userData_);
    return result;
}

int cSMBChannel::sync() { return flushAll(); }

bool cSMBChannel::open(int) {
    position_ = 0;
    if (m_sizeFunc) {
        // Cached writes past the host's end are not there yet: keep them visible.
        uint64_t size = m_sizeFunc(userData_);
        // If the host reports 100 bytes and a dirty block's valid part ends at 104, the size
        // becomes 104.
        for (const SMBCacheBlock& slot : blocks_)
            if (slot.data && slot.dirty && slot.blockOffset + slot.validLength > size)
                size = slot.blockOffset + slot.validLength;
        size_ = size;
    }
    opened_ = size_ != 0;
    return opened_;
}

int cSMBChannel::close() {
    int result = flushAll();
    position_ = 0;
    return result;
}

int64_t cSMBChannel::truncate(uint64_t newSize) {
    if (!m_truncateFunc) {
        ENGINE_LOG_ERROR("Truncate not supported on SMB channel (no callback)");
        return -1;
    }
    if (readOnly_) {
        ENGINE_LOG_ERROR("Truncate not supported on read-only SMB channel");
        return -1;
    }
    // A failed flush ends the truncation before the host is asked to cut anything, and size_ stays
    // as it was.
    if (flushAll() != 0) return -1;
    int answer = m_truncateFunc(userData_, newSize);
    if (answer != 0) {
        ENGINE_LOG_ERROR("SMB truncate failed: result=%lld", (long long)answer);
        return -1;
    }
    // Every block is clean now, so cutting the cache loses nothing.
    for (SMBCacheBlock& slot : blocks_) {
        if (!slot.data) continue;
        if (slot.blockOffset >= newSize) {
            emptySlot(slot);
        } else if (slot.blockOffset + slot.validLength > newSize) {
            // For a block at 0 with 50 valid bytes and a new size of 30, kept is 30 and bytes 30
            // to 49 are zeroed, so a later write past the end cannot bring them back.
            uint32_t kept = static_cast<uint32_t>(newSize - slot.blockOffset);
            std::memset(slot.data + kept, 0, slot.validLength - kept);
            slot.validLength = kept;
        }
    }
    size_ = newSize;
    if (position_ > newSize) position_ = newSize;
    return static_cast<int64_t>(newSize);
}

int cSMBChannel::deleteFile() {
    ENGINE_LOG_ERROR("Delete not supported on SMB channel");
    return -1;
}
