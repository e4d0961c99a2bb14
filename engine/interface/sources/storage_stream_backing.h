#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/container/channels/host_io.h"

namespace tessarine {

// The byte source of a storage opened by stream. Nothing here fails with an
// error: shortfalls show in the counts and the Boolean.
class StorageStreamBacking {
public:
    virtual ~StorageStreamBacking() = default;
    virtual int64_t read(void* buffer, int64_t count, uint64_t offset) = 0;
    virtual int64_t write(const void* buffer, int64_t count, uint64_t offset) = 0;
    virtual uint64_t size() = 0;
    virtual void synchronize() = 0;
    virtual bool truncate(uint64_t length) = 0;
};

// A backing that wants to know when a session reads on a caller's behalf;
// the two calls always come in pairs.
class StorageStreamReadHinting {
public:
    virtual ~StorageStreamReadHinting() = default;
    virtual void beginSessionRead() = 0;
    virtual void endSessionRead() = 0;
};

// A backing over a file descriptor, closed on release when owned.
class FileDescriptorStreamBacking final : public StorageStreamBacking {
public:
    FileDescriptorStreamBacking(int fileDescriptor, bool ownsDescriptor) noexcept
        : fileDescriptor_(fileDescriptor), ownsDescriptor_(ownsDescriptor) {}
    // Owns a close-on-exec duplicate; throws the POSIX error of a failed duplicate.
    static std::shared_ptr<FileDescriptorStreamBacking> duplicating(int fileDescriptor);
    // Opens a local path (read-write only in the full edition); throws the
    // edition's refusal or the POSIX error of the open.
    static std::shared_ptr<FileDescriptorStreamBacking> opening(const std::string& path, bool writable);
    ~FileDescriptorStreamBacking() override;
    FileDescriptorStreamBacking(const FileDescriptorStreamBacking&) = delete;
    FileDescriptorStreamBacking& operator=(const FileDescriptorStreamBacking&) = delete;

    int fileDescriptor() const noexcept { return fileDescriptor_; }

    int64_t read(void* buffer, int64_t count, uint64_t offset) override;
    int64_t write(const void* buffer, int64_t count, uint64_t offset) override;
    uint64_t size() override;
    void synchronize() override;
    bool truncate(uint64_t length) override;

private:
    int fileDescriptor_;
    bool ownsDescriptor_;
};

// Carries one backing across the C interface: the context of the engine
// channel's five callbacks, each of which keeps the backing alive while it runs.
class StreamBackingBox {
public:
    explicit StreamBackingBox(std::shared_ptr<StorageStreamBacking> backing) : backing(std::move(backing)) {}
    std::shared_ptr<StorageStreamBacking> backing;

    static int64_t readCallback(void* context, void* buffer, uint64_t count, uint64_t offset);
    static int64_t writeCallback(void* context, const void* buffer, uint64_t count, uint64_t offset);
    static uint64_t sizeCallback(void* context);
    static void synchronizeCallback(void* context);
    // 0 when truncated, 1 otherwise.
    static int truncateCallback(void* context, uint64_t length);
};

}  // namespace tessarine
