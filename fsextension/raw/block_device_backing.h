#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "fsextension/raw/tvc_metadata_block_source.h"

namespace tessarine::fsextension {

// A block device read and written at byte offsets; failures are thrown.
class RawBlockDevice {
public:
    virtual ~RawBlockDevice() = default;
    virtual std::string deviceName() const = 0;
    virtual uint64_t deviceBlockSize() const = 0;
    virtual uint64_t devicePhysicalBlockSize() const = 0;
    virtual uint64_t deviceBlockCount() const = 0;
    virtual bool deviceIsWritable() const = 0;
    // Bytes moved.
    virtual size_t read(void* buffer, size_t length, uint64_t offset) = 0;
    virtual size_t write(const void* buffer, size_t length, uint64_t offset) = 0;
    virtual void synchronize() = 0;
};

// A block resource behind a metadata block source, with the geometry it had
// when the device was made.
class MetadataBlockDevice final : public RawBlockDevice {
public:
    // EINVAL when block size times block count does not fit in 64 bits; the
    // source's refusals pass on.
    MetadataBlockDevice(std::shared_ptr<TVCMetadataBlockResource> resource, bool bootstrap);

    std::string deviceName() const override { return name_; }
    uint64_t deviceBlockSize() const override { return blockSize_; }
    uint64_t devicePhysicalBlockSize() const override { return physicalBlockSize_; }
    uint64_t deviceBlockCount() const override { return blockCount_; }
    bool deviceIsWritable() const override { return writable_; }
    size_t read(void* buffer, size_t length, uint64_t offset) override;
    size_t write(const void* buffer, size_t length, uint64_t offset) override;
    void synchronize() override;

    const std::shared_ptr<TVCMetadataBlockSource>& source() const noexcept { return source_; }

private:
    std::shared_ptr<TVCMetadataBlockSource> source_;
    std::string name_;
    uint64_t blockSize_ = 0;
    uint64_t physicalBlockSize_ = 0;
    uint64_t blockCount_ = 0;
    bool writable_ = false;
};

// The engine's stream channel over a block device: byte ranges become aligned
// block transfers through a page-aligned bounce buffer (read-modify-write for
// partial blocks), in device calls of at most 1 MiB. The stream members never
// throw: failures are short or zero transfers with a log line. A write moves
// all its bytes or reports 0, though the device may then hold part of them.
class BlockDeviceBacking final : public StorageStreamBacking {
public:
    explicit BlockDeviceBacking(std::shared_ptr<RawBlockDevice> device);

    int64_t read(void* buffer, int64_t count, uint64_t offset) override;
    int64_t write(const void* buffer, int64_t count, uint64_t offset) override;
    uint64_t size() override { return totalSize_; }
    // Synchronises and drops the error (it stays in syncFailure()).
    void synchronize() override;
    bool truncate(uint64_t) override { return false; }

    // Synchronises the device; a failure is kept until the next success and thrown.
    void synchronizeDevice();
    std::shared_ptr<const Error> syncFailure() const;

    uint64_t blockSize() const noexcept { return blockSize_; }
    const std::shared_ptr<RawBlockDevice>& device() const noexcept { return device_; }

private:
    uint64_t readDevice(uint8_t* buffer, uint64_t offset, uint64_t length);
    uint64_t writeDevice(const uint8_t* buffer, uint64_t offset, uint64_t length);

    std::shared_ptr<RawBlockDevice> device_;
    uint64_t blockSize_ = 512;
    uint64_t totalSize_ = 0;
    mutable std::mutex syncStateLock_;
    std::shared_ptr<const Error> syncFailure_;
};

}  // namespace tessarine::fsextension
