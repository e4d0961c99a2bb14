#pragma once

#include <atomic>
#include <cstdint>

#include "engine/container/channels/read_ahead_streams.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/user_query.h"

// A channel over a file descriptor. Transfers go on through short counts and
// interruptions until they are complete, end of file or a real error. A
// read-only channel refuses writes and truncation itself, whatever the
// descriptor would allow. With a path, a closed descriptor is reopened from it.
class cFileChannel : public iChannel, public iUserQuery {
public:
    // ownsDescriptor: close the descriptor on close() and on destruction. The
    // storage API wraps a caller's descriptor without owning it and without a path.
    cFileChannel(int fd, bool readOnly, bool ownsDescriptor = false, const char* path = nullptr);
    ~cFileChannel() override;

    int64_t setPosition(int64_t offset, int mode) override;
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override;
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override;
    int64_t readBytes(void* buffer, uint64_t length) override;
    int64_t writeBytes(const void* buffer, uint64_t length) override;
    int sync() override;
    bool open(int mode) override;
    bool ensureOpen(int mode) override;
    int close() override;
    int64_t getSize() override;
    int64_t truncate(uint64_t size) override;
    int deleteFile() override;
    // pread keeps no position, and the read-ahead bookkeeping takes its own lock.
    bool readsAtInParallel() const override { return true; }
    void adviseRead(uint64_t offset, uint64_t length) override;

    int descriptor() const { return fd_; }

private:
    // Reopens a closed descriptor from the path; true when one is open.
    bool reopen();
    // offset < 0: at the descriptor's position (read/write), else pread/pwrite there.
    int64_t readFrom(void* buffer, uint64_t length, int64_t offset);
    int64_t writeTo(const void* buffer, uint64_t length, int64_t offset);
    // Starts reading ahead around a small positioned read that missed the cache.
    void readAheadAround(int64_t offset);
    uint64_t readCachedOnly(void* buffer, uint64_t length, int64_t offset);

    int fd_;
    bool ownsDescriptor_;
    bool readOnly_;
    char* path_ = nullptr;
    ReadAheadStreams readAhead_;
    std::atomic<bool> cachedReadsWork_{true};  // the descriptor answers RWF_NOWAIT
};
