#pragma once

// Private state of the extension's file system and volume, read by tests only:
// the shipped classes name these structs friends, so the programs carry no
// accessor of their own for it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fsextension/tessarine_file_system.h"
#include "fsextension/tessarine_volume.h"

namespace tessarine::fsextension {

struct TessarineFileSystemAccess {
    // Every log line of the file system also goes to observer.
    static void setLogObserver(TessarineFileSystem& fs, std::function<void(const std::string&)> observer) {
        std::lock_guard lock(fs.logObserverLock_);
        fs.logObserver_ = std::move(observer);
    }
    // The loaded storage volume, if any.
    static std::shared_ptr<TessarineVolume> storageVolume(TessarineFileSystem& fs) {
        std::shared_ptr<TessarineVolume> volume;
        fs.resourceWorker_->sync([&] { volume = fs.volume_; });
        return volume;
    }
    // Waits until every queued request has run.
    static void drain(TessarineFileSystem& fs) { fs.resourceWorker_->drain(); }
};

struct TessarineVolumeAccess {
    // Whether a password waits for the engine session.
    static bool hasPendingPassword(const TessarineVolume& volume) {
        std::lock_guard lock(volume.stateLock_);
        return volume.password_ != nullptr;
    }
    static size_t liveItemCount(const TessarineVolume& volume) {
        std::lock_guard lock(volume.stateLock_);
        return volume.liveItems_.size();
    }
    // The identifier the volume holds for a path, if any.
    static std::optional<fskit::ItemIdentifier> registeredIdentifier(const TessarineVolume& volume,
                                                                     const std::string& path) {
        std::lock_guard lock(volume.stateLock_);
        auto found = volume.idsByPath_.find(path);
        if (found == volume.idsByPath_.end()) return std::nullopt;
        return found->second;
    }
    // How many paths the volume holds numbers for.
    static size_t registeredPathCount(const TessarineVolume& volume) {
        std::lock_guard lock(volume.stateLock_);
        return volume.idsByPath_.size();
    }
    static bool hasEnumerationSnapshot(const TessarineVolume& volume, const std::string& path) {
        std::lock_guard lock(volume.stateLock_);
        return volume.enumerationSnapshots_.count(path) != 0;
    }
    static std::optional<std::string> fileCloseFailureDescription(const TessarineVolume& volume) {
        std::lock_guard lock(volume.stateLock_);
        if (!volume.fileCloseFailure_) return std::nullopt;
        return volume.fileCloseFailure_->description();
    }
};

}  // namespace tessarine::fsextension

namespace fsextension_test {
using tessarine::fsextension::TessarineFileSystemAccess;
using tessarine::fsextension::TessarineVolumeAccess;
}  // namespace fsextension_test
