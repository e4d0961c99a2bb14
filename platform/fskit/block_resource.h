#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fskit/file_system.h"

namespace tessarine::fskit {

// A block device as a volume reads and writes it: a name, a block geometry,
// writability and revocation; plain transfers and metadata transfers at byte
// offsets. Every call may come from any thread.
class BlockResource : public Resource {
public:
    std::string typeName() const override { return "FSBlockDeviceResource"; }

    // The device's short name ("loop3").
    virtual std::string bsdName() const = 0;
    virtual uint64_t blockSize() const = 0;
    virtual uint64_t physicalBlockSize() const = 0;
    virtual uint64_t blockCount() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isRevoked() const = 0;

    // Plain transfers: answer the bytes moved.
    virtual Result<size_t> read(void* buffer, uint64_t offset, size_t length) = 0;
    virtual Result<size_t> write(const void* buffer, uint64_t offset, size_t length) = 0;
    // Metadata transfers move all the bytes or fail.
    virtual Result<void> metadataRead(void* buffer, uint64_t offset, size_t length) = 0;
    virtual Result<void> delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) = 0;
    virtual Result<void> metadataFlush() = 0;
};
using BlockResourceRef = std::shared_ptr<BlockResource>;

// A block device over a descriptor that stays open for the resource's life,
// so the device cannot be bound to another backing under it. Transfers are
// pread and pwrite (a short one is EIO); the delayed metadata write is a
// pwrite without sync and the flush an fsync. The device counts as revoked
// once a transfer answers ENODEV or ENXIO, once its path names another device
// node, or once its disk sequence number differs from the one read at open.
class LinuxBlockDeviceResource final : public BlockResource {
public:
    // Takes ownership of the descriptor, also on failure. Writable only when
    // the descriptor was opened for writing, `writable` is asked and the
    // device is not read-only.
    static Result<std::shared_ptr<LinuxBlockDeviceResource>> open(std::string devicePath, int descriptor,
                                                                  bool writable);
    // Opens the path itself (O_RDWR when writable is asked, else O_RDONLY).
    static Result<std::shared_ptr<LinuxBlockDeviceResource>> open(std::string devicePath, bool writable);
    ~LinuxBlockDeviceResource() override;
    LinuxBlockDeviceResource(const LinuxBlockDeviceResource&) = delete;
    LinuxBlockDeviceResource& operator=(const LinuxBlockDeviceResource&) = delete;

    std::string bsdName() const override { return name_; }
    uint64_t blockSize() const override { return blockSize_; }
    uint64_t physicalBlockSize() const override { return physicalBlockSize_; }
    uint64_t blockCount() const override { return blockCount_; }
    bool isWritable() const override { return writable_; }
    bool isRevoked() const override;

    Result<size_t> read(void* buffer, uint64_t offset, size_t length) override;
    Result<size_t> write(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataRead(void* buffer, uint64_t offset, size_t length) override;
    Result<void> delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataFlush() override;

    const std::string& path() const noexcept { return path_; }

private:
    LinuxBlockDeviceResource() = default;
    FSError transferFailure(int code);

    std::string path_;
    std::string name_;
    int descriptor_ = -1;
    dev_t device_ = 0;
    bool hasDiskSequence_ = false;
    uint64_t diskSequence_ = 0;
    uint64_t blockSize_ = 512;
    uint64_t physicalBlockSize_ = 512;
    uint64_t blockCount_ = 0;
    bool writable_ = false;
    mutable std::atomic<bool> revoked_{false};
};

// The block device resource the host hands to file systems.
using BlockDeviceResource = LinuxBlockDeviceResource;

// A regular file served read-only as a block device ("--image FILE"): an
// attached disk image without a loop device, which only root could make.
// The descriptor stays open for the resource's life; blocks of 512 bytes,
// as many as the file's size holds whole when it was opened. The name is
// the file's last path component. Writes answer EROFS; reads are pread, a
// short one EIO. Every call may come from any thread.
class ImageFileResource final : public BlockResource {
public:
    // Takes ownership of the descriptor, also on failure. ENODEV for
    // anything but a regular file.
    static Result<std::shared_ptr<ImageFileResource>> open(std::string path, int descriptor);
    ~ImageFileResource() override;
    ImageFileResource(const ImageFileResource&) = delete;
    ImageFileResource& operator=(const ImageFileResource&) = delete;

    std::string bsdName() const override { return name_; }
    uint64_t blockSize() const override { return kBlockBytes; }
    uint64_t physicalBlockSize() const override { return kBlockBytes; }
    uint64_t blockCount() const override { return blockCount_; }
    bool isWritable() const override { return false; }
    bool isRevoked() const override { return false; }

    Result<size_t> read(void* buffer, uint64_t offset, size_t length) override;
    Result<size_t> write(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataRead(void* buffer, uint64_t offset, size_t length) override;
    Result<void> delayedMetadataWrite(const void* buffer, uint64_t offset, size_t length) override;
    Result<void> metadataFlush() override { return {}; }

    const std::string& path() const noexcept { return path_; }

private:
    static constexpr uint64_t kBlockBytes = 512;
    ImageFileResource() = default;

    std::string path_;
    std::string name_;
    int descriptor_ = -1;
    uint64_t blockCount_ = 0;
};

}  // namespace tessarine::fskit
