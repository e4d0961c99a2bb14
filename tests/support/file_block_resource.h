#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fskit/block_resource.h"

namespace tessarine::fskit {

// A regular file standing in for a block device in tests: the geometry,
// the name and the writability are what the test sets, and can change under
// the resource's users like a swapped device would.
class FileBlockResource final : public BlockResource {
public:
    struct Geometry {
        std::string name = "loop9";
        uint64_t blockSize = 512;
        uint64_t physicalBlockSize = 512;
        uint64_t blockCount = 0;
        bool writable = true;
    };
    // Opens the file (read-write when writable); the file keeps its size.
    static Result<std::shared_ptr<FileBlockResource>> open(const std::string& path, Geometry geometry);
    ~FileBlockResource() override;
    FileBlockResource(const FileBlockResource&) = delete;
    FileBlockResource& operator=(const FileBlockResource&) = delete;

    std::string bsdName() const override;
    uint64_t blockSize() const override;
    uint64_t physicalBlockSize() const override;
    uint64_t blockCount() const override;
    bool isWritable() const override;
    bool isRevoked() const override { return revoked_.load(); }

    Result<size_t> read(void* buffer, uint64_t offset, size_t length) override;
    Result<size_t> write(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataRead(void* buffer, uint64_t offset, size_t length) override;
    Result<void> delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataFlush() override;

    // What the test changes under the resource's users.
    void setGeometry(Geometry geometry);
    void revoke() noexcept { revoked_ = true; }
    // Plain transfers move at most this many bytes per call (0: no limit).
    void limitTransfers(size_t bytes) noexcept { transferLimit_ = bytes; }
    unsigned flushCount() const noexcept { return flushes_.load(); }

private:
    FileBlockResource() = default;
    // Reads into readBuffer or writes writeBuffer; at most `limit` bytes (0: all).
    Result<size_t> transfer(void* readBuffer, const void* writeBuffer, uint64_t offset, size_t length, size_t limit);
    int descriptor_ = -1;
    mutable std::mutex mutex_;
    Geometry geometry_;
    std::atomic<bool> revoked_{false};
    std::atomic<size_t> transferLimit_{0};
    std::atomic<unsigned> flushes_{0};
};

}  // namespace tessarine::fskit
