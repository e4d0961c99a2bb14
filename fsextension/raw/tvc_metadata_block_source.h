#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/interface/sources/tvc_sources.h"
#include "platform/fskit/block_resource.h"

namespace tessarine::fsextension {

// What a metadata block source needs of a block device. Failures are thrown
// as errors; a device without plain transfers keeps the bootstrap defaults,
// which refuse with ENOTSUP.
class TVCMetadataBlockResource {
public:
    virtual ~TVCMetadataBlockResource() = default;
    virtual std::string sectorDeviceName() const = 0;
    virtual uint64_t sectorBlockSize() const = 0;
    virtual uint64_t sectorPhysicalBlockSize() const = 0;
    virtual uint64_t sectorBlockCount() const = 0;
    virtual bool sectorIsWritable() const = 0;
    virtual bool sectorIsRevoked() const = 0;
    // Fill or write the whole buffer at the byte offset.
    virtual void sectorReadMetadata(std::span<uint8_t> buffer, uint64_t offset) = 0;
    virtual void sectorWriteMetadata(std::span<const uint8_t> buffer, uint64_t offset) = 0;
    virtual void sectorFlushMetadata() = 0;
    virtual void sectorReadBootstrap(std::span<uint8_t> buffer, uint64_t offset);
    virtual void sectorWriteBootstrap(std::span<const uint8_t> buffer, uint64_t offset);
};

// The platform's block device seen through TVCMetadataBlockResource. Every
// transfer refuses the main thread (EDEADLK) and offsets beyond the signed
// 64-bit range (EINVAL); plain transfers that move another count than the
// buffer's length answer EIO; device errors pass on with their domain and code.
class BlockDeviceMetadataResource final : public TVCMetadataBlockResource {
public:
    explicit BlockDeviceMetadataResource(fskit::BlockResourceRef resource) : resource_(std::move(resource)) {}

    std::string sectorDeviceName() const override { return resource_->bsdName(); }
    uint64_t sectorBlockSize() const override { return resource_->blockSize(); }
    uint64_t sectorPhysicalBlockSize() const override { return resource_->physicalBlockSize(); }
    uint64_t sectorBlockCount() const override { return resource_->blockCount(); }
    bool sectorIsWritable() const override { return resource_->isWritable(); }
    bool sectorIsRevoked() const override { return resource_->isRevoked(); }
    void sectorReadMetadata(std::span<uint8_t> buffer, uint64_t offset) override;
    void sectorWriteMetadata(std::span<const uint8_t> buffer, uint64_t offset) override;
    void sectorFlushMetadata() override;
    void sectorReadBootstrap(std::span<uint8_t> buffer, uint64_t offset) override;
    void sectorWriteBootstrap(std::span<const uint8_t> buffer, uint64_t offset) override;

    const fskit::BlockResourceRef& resource() const noexcept { return resource_; }

private:
    fskit::BlockResourceRef resource_;
};

// Byte-addressed, thread-safe access to a block device in whole chunks of
// one granule (the larger of 4096 and the physical block size), with
// read-modify-write for partial chunks. In the bootstrap phase it uses the
// device's plain transfers; afterwards metadata reads, delayed metadata
// writes and flushes. Before and after every chunk it checks that the device
// is still the one it was made for: a revoked device answers ENXIO, a changed
// name, geometry or writability ESTALE, for good.
//
// All operations refuse the main thread (EDEADLK) and hold the source's lock
// for their whole run. Errors are POSIX errors, except those the device
// passes on. A failed chunk leaves the chunks before it written.
class TVCMetadataBlockSource final : public TVCReadWriteSource {
public:
    TVCMetadataBlockSource(std::shared_ptr<TVCMetadataBlockResource> resource, uint64_t expectedLength, bool bootstrap);

    void finishBootstrap();
    bool isBootstrapping() const;

    // TVCReadOnlySource and TVCReadWriteSource.
    uint64_t length() const override { return length_; }
    size_t read(void* destination, size_t count, uint64_t offset) override;
    void verify() override;
    bool isWritable() const override { return isWritable_; }
    size_t write(const void* source, size_t count, uint64_t offset) override;
    void synchronize() override;

    uint64_t granule() const noexcept { return granule_; }
    const std::shared_ptr<TVCMetadataBlockResource>& resource() const noexcept { return resource_; }

private:
    void checkResourceUnchanged() const;
    void readChunk(uint8_t* scratch, uint64_t chunkStart, uint64_t chunkLength);

    uint64_t length_ = 0;
    bool isWritable_ = false;
    std::shared_ptr<TVCMetadataBlockResource> resource_;
    std::string name_;
    uint64_t blockSize_ = 0;
    uint64_t physicalBlockSize_ = 0;
    uint64_t blockCount_ = 0;
    uint64_t granule_ = 4096;
    mutable std::mutex lock_;
    bool bootstrapping_ = false;
    bool metadataDirty_ = false;
};

}  // namespace tessarine::fsextension
