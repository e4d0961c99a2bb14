// A session's state getters, its close, and the retirement of a released session.
#include <unistd.h>

#include "engine/container/api/storage_api.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_session.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

using session::underEngineLock;

namespace {

// What is left of a released session: the engine handle, the stream that must
// outlive it and a descriptor the session owned.
struct StorageSessionRetirement {
    int32_t handle;
    std::shared_ptr<StreamBackingBox> stream;
    std::optional<int> descriptor;

    // Engine handle first, then the descriptor; the stream goes with the object.
    // Files still open in the storage are closed first, so that the storage's
    // engine slot does not stay taken by a session nobody holds.
    void run() const {
        if (handle >= 0) {
            underEngineLock([&] {
                if (storage_apple_close(handle) == -2) {
                    storage_apple_closeOpenObjects(handle);
                    storage_apple_close(handle);
                }
            });
        }
        if (descriptor) ::close(*descriptor);
    }
};

}  // namespace

std::optional<StorageSession::FileSystemType> StorageSession::fileSystemTypeFromRaw(int32_t raw) noexcept {
    if (raw < 0 || raw > 5) return std::nullopt;
    return FileSystemType(raw);
}

uint64_t StorageSession::maximumFileSize(FileSystemType type) noexcept {
    switch (type) {
        case FileSystemType::fat12:
        case FileSystemType::fat16:
        case FileSystemType::fat32:
            return 0xFFFFFFFFull;
        default:
            return 0x7FFFFFFFFFFFFFFFull;
    }
}

StorageSession::~StorageSession() {
    auto retirement = std::make_shared<StorageSessionRetirement>(
        StorageSessionRetirement{handle_, std::move(streamBox_), ownedDescriptor_});
    if (retirement->handle < 0 && !retirement->descriptor) return;
    if (MainThread::isCurrent())
        utilityQueue().async([retirement] { retirement->run(); });
    else
        retirement->run();
}

bool StorageSession::isOpen() const {
    std::lock_guard guard(lock_);
    return handle_ >= 0;
}

std::optional<StorageSession::Kind> StorageSession::kind() const {
    std::lock_guard guard(lock_);
    if (handle_ < 0) return std::nullopt;
    int32_t type = underEngineLock([&] { return storage_apple_getOpenedStorageType(handle_); });
    if (type == 0) return Kind::container;
    if (type == kStorageTypeArchive) return Kind::archive;
    return std::nullopt;
}

std::optional<StorageSession::FileSystemType> StorageSession::fileSystemType() const {
    std::lock_guard guard(lock_);
    if (handle_ < 0) return std::nullopt;
    return fileSystemTypeFromRaw(underEngineLock([&] { return storage_apple_getFileSystemType(handle_); }));
}

uint64_t StorageSession::usableSpace() const {
    std::lock_guard guard(lock_);
    if (handle_ < 0) return 0;
    int64_t space = underEngineLock([&] { return storage_apple_getSpace(handle_); });
    return space >= 1 ? uint64_t(space) : 0;
}

uint64_t StorageSession::usedSpace() const {
    std::lock_guard guard(lock_);
    if (handle_ < 0) return 0;
    int64_t space = underEngineLock([&] { return storage_apple_getUsedSpace(handle_); });
    return space >= 1 ? uint64_t(space) : 0;
}

void StorageSession::checkWritableFileSystem() const {
    session::refuseMainThread();
    TVMTVCResult result{};
    {
        std::lock_guard guard(lock_);
        if (handle_ < 0) throw StorageError::notOpen();
        result = underEngineLock([&] { return tvm_tvc_file_write_readiness(handle_); });
    }
    session::requireSuccess(result);
}

void StorageSession::close() {
    std::lock_guard guard(lock_);
    if (handle_ < 0) return;
    for (int running; (running = detachedRuns_.load()) != 0;) detachedRuns_.wait(running);
    int32_t result = underEngineLock([&] { return storage_apple_close(handle_); });
    if (result == -2) throw StorageError::hasOpenFiles();
    if (result == -1) throw StorageError::closeFailed(result);
    // Any other answer released the storage, a failed final save included.
    handle_ = -1;
    openFiles_.clear();
    streamBox_.reset();
    if (ownedDescriptor_) ::close(*ownedDescriptor_);
    ownedDescriptor_.reset();
    if (result != 0) throw StorageError::closeFailed(result);
}

int32_t StorageSession::backupWriteCallback(void* context, const uint8_t* bytes, size_t length) {
    constexpr size_t kLargestBackup = 8 * 1024 * 1024;
    if (!context || !bytes || length < 1 || length > kLargestBackup) return 22;
    auto* output = static_cast<Output*>(context);
    if (!output->bytes.empty()) return 17;
    output->bytes.assign(bytes, bytes + length);
    return 0;
}

}  // namespace tessarine
