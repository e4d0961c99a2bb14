#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/creation/freemap/apfs/apfs_bytes.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::apfs {

inline constexpr uint64_t kBlockSize = 4096;

// Every read of one scan: cancellation before each request, the bounds of
// the image and of the container, and the scan's work budget.
class BlockReader {
public:
    static constexpr uint64_t kMaxRequests = 1'000'000;
    static constexpr uint64_t kMaxBytes = 256ull << 20;
    static constexpr size_t kMaxRequestBytes = 65536;
    static constexpr unsigned kMaxRetries = 1024;

    explicit BlockReader(const TVMTVCFreeMapSource& source) : source_(source) {}

    // Answers 89 (by failing the scan) when the caller asked to stop.
    void checkCancel() const;
    // One request of `length` bytes at a byte offset inside the image.
    Bytes readAt(uint64_t offset, size_t length);
    // `length` bytes from a block of the container, which must hold them.
    Bytes readBlocks(uint64_t block, size_t length);

    uint64_t imageLength() const { return source_.length; }
    void setBlockCount(uint64_t count) { blockCount_ = count; }
    uint64_t blockCount() const { return blockCount_; }

private:
    const TVMTVCFreeMapSource& source_;
    uint64_t blockCount_ = 0;
    uint64_t requests_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace tessarine::apfs
