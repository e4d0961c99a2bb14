#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/interface/values/storage_entry.h"
#include "engine/session/storage_session.h"

namespace tessarine::fsextension {

// What the volume asks of its engine session. The engine's StorageSession
// serves it through EngineVolumeSession; tests hand the volume fakes. Every
// call may throw the engine's errors (tessarine::Error) except stat and exists.
class VolumeSession {
public:
    using Kind = StorageSession::Kind;
    using FileSystemType = StorageSession::FileSystemType;

    virtual ~VolumeSession() = default;

    virtual bool isReadOnly() const = 0;
    virtual std::optional<Kind> kind() const = 0;
    virtual std::optional<FileSystemType> fileSystemType() const = 0;
    virtual uint64_t usableSpace() const = 0;
    virtual uint64_t usedSpace() const = 0;
    virtual void close() = 0;
    virtual void synchronizeGuardedWrites() = 0;

    virtual std::optional<StorageEntry> stat(const std::string& path) const = 0;
    bool exists(const std::string& path) const { return stat(path).has_value(); }
    virtual std::vector<StorageEntry> list(const std::string& directory) const = 0;
    virtual void createDirectory(const std::string& path) = 0;
    virtual void createFile(const std::string& path) = 0;
    virtual void truncateFile(const std::string& path) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void rename(const std::string& source, const std::string& destination) = 0;
    virtual void setStat(const std::string& path, const StorageEntry& entry) = 0;
    virtual StorageFileHandle openFile(const std::string& path, bool writable) = 0;
    virtual void closeFile(StorageFileHandle file) = 0;
    virtual uint64_t fileSize(StorageFileHandle file) const = 0;
    virtual int64_t read(StorageFileHandle file, uint64_t offset, void* buffer, int64_t length) const = 0;
    // A file's first read by its path: read and closed when the file is
    // smaller than kOneTurnRead and the read reaches its end, else opened and
    // not read. The engine's does it in one turn; this default in three calls.
    using FirstRead = StorageSession::FirstRead;
    virtual FirstRead readFirst(const std::string& path, uint64_t offset, void* buffer, int64_t length);
    virtual int64_t write(StorageFileHandle file, uint64_t offset, const void* buffer, int64_t length) = 0;
    // Sets the file's end: bytes past `size` go, bytes before it stay where they are.
    virtual void resizeFile(StorageFileHandle file, uint64_t size) = 0;
    virtual void writeFile(const std::string& path, std::span<const uint8_t> bytes) = 0;
};

// A VolumeSession over an open engine session, which it owns.
class EngineVolumeSession final : public VolumeSession {
public:
    explicit EngineVolumeSession(std::unique_ptr<StorageSession> session) : session_(std::move(session)) {}
    StorageSession& storageSession() { return *session_; }

    bool isReadOnly() const override { return session_->isReadOnly(); }
    std::optional<Kind> kind() const override { return session_->kind(); }
    std::optional<FileSystemType> fileSystemType() const override { return session_->fileSystemType(); }
    uint64_t usableSpace() const override { return session_->usableSpace(); }
    uint64_t usedSpace() const override { return session_->usedSpace(); }
    void close() override { session_->close(); }
    void synchronizeGuardedWrites() override { session_->synchronizeGuardedWrites(); }
    std::optional<StorageEntry> stat(const std::string& path) const override { return session_->stat(path); }
    std::vector<StorageEntry> list(const std::string& directory) const override { return session_->list(directory); }
    void createDirectory(const std::string& path) override { session_->createDirectory(path); }
    void createFile(const std::string& path) override { session_->createFile(path); }
    void truncateFile(const std::string& path) override { session_->truncateFile(path); }
    void remove(const std::string& path) override { session_->remove(path); }
    void rename(const std::string& source, const std::string& destination) override {
        session_->rename(source, destination);
    }
    void setStat(const std::string& path, const StorageEntry& entry) override { session_->setStat(path, entry); }
    StorageFileHandle openFile(const std::string& path, bool writable) override {
        return session_->openFile(path, writable);
    }
    void closeFile(StorageFileHandle file) override { session_->closeFile(file); }
    uint64_t fileSize(StorageFileHandle file) const override { return session_->fileSize(file); }
    int64_t read(StorageFileHandle file, uint64_t offset, void* buffer, int64_t length) const override {
        return session_->read(file, offset, buffer, length);
    }
    FirstRead readFirst(const std::string& path, uint64_t offset, void* buffer, int64_t length) override {
        return session_->readFirst(path, offset, buffer, length);
    }
    int64_t write(StorageFileHandle file, uint64_t offset, const void* buffer, int64_t length) override {
        return session_->write(file, offset, buffer, length);
    }
    void resizeFile(StorageFileHandle file, uint64_t size) override { session_->resizeFile(file, size); }
    void writeFile(const std::string& path, std::span<const uint8_t> bytes) override {
        session_->writeFile(path, bytes);
    }

private:
    std::unique_ptr<StorageSession> session_;
};

}  // namespace tessarine::fsextension
