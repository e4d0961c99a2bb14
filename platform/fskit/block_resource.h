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

    // Test controls.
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
