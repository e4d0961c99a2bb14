#pragma once

#include <cstdint>

// A byte channel over a storage file: a position, reads and writes, a size that
// can be queried and changed, and open/close/sync. Results are signed: byte
// counts, positions and sizes, or -1 for a failure where a slot can fail.
class iChannel {
public:
    virtual ~iChannel() = default;

    // mode 0 from the start, 1 from the current position, 2 from the end.
    virtual int64_t setPosition(int64_t offset, int mode) = 0;
    virtual int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) = 0;
    virtual int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) = 0;
    virtual int64_t readBytes(void* buffer, uint64_t length) = 0;
    virtual int64_t writeBytes(const void* buffer, uint64_t length) = 0;
    // Pushes written data to the backing store: 0, or -1 when that failed.
    virtual int sync() = 0;
    // Makes the channel usable and rewinds it. Callers pass 2 for read-write
    // and 18 for decoding; no channel here looks at the mode.
    virtual bool open(int mode) = 0;
    // Makes the channel usable without moving its position, for positioned
    // transfers.
    virtual bool ensureOpen(int mode) { return open(mode); }
    // 0, or -1 when data still waiting to be written could not be written.
    virtual int close() = 0;
    virtual int64_t getSize() = 0;
    virtual int64_t truncate(uint64_t size) = 0;
    virtual int deleteFile() = 0;
    // Free bytes where the storage lies; no channel knows, so 0.
    virtual int freeSpace() { return 0; }
    // Whether positioned reads may run on several threads at once.
    virtual bool readsAtInParallel() const { return false; }
    // Asks for length bytes at offset to be fetched ahead of the reads that
    // will want them; a hint, which a channel may ignore (the default).
    virtual void adviseRead(uint64_t /*offset*/, uint64_t /*length*/) {}

protected:
    iChannel() = default;
    iChannel(const iChannel&) = delete;
    iChannel& operator=(const iChannel&) = delete;
};
