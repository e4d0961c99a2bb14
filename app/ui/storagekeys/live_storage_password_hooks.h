/*
 * Declares the password sheet's hooks, which join a volume manager they do not own with an engine
 * they share. The four operations differ in their arguments and meet in one private run(), so
 * whatever must hold for all of them belongs there.
 */
#pragma once

#include <memory>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/live_storage_password_engine.h"

namespace tessarine {

// A forward declaration is enough, as the manager is only held and passed by reference here.
class VolumeManager;

// The password sheet's operations on the running system: each runs
// storagePasswordOperationTask inside withUnmountedStorage of `manager`,
// which outlives the hooks, over `engine`.
class LiveStoragePasswordHooks final : public ChangeStoragePasswordModel::Hooks {
public:
    using KeyFiles = ChangeStoragePasswordModel::KeyFiles;
    using Cancellation = ChangeStoragePasswordModel::Cancellation;

    // The engine may be replaced, while the manager has no default and must be given.
    explicit LiveStoragePasswordHooks(VolumeManager& manager, std::shared_ptr<const StoragePasswordEngine> engine =
                                                                  std::make_shared<LiveStoragePasswordEngine>())
        : manager_(manager), engine_(std::move(engine)) {}

    QCoro::Task<> changePassword(StorageURL url, std::string current, std::string added) override;
    QCoro::Task<> addPassword(StorageURL url, std::string current, std::string added, KeyFiles currentKeyFiles,
                              KeyFiles addedKeyFiles, Cancellation cancellation) override;
    QCoro::Task<> addHiddenPassword(StorageURL url, std::string current, std::string added, KeyFiles currentKeyFiles,
                                    KeyFiles addedKeyFiles, StorageHiddenCredential hidden,
                                    std::vector<StorageHiddenCredential> protectedCredentials,
                                    Cancellation cancellation) override;
    QCoro::Task<> addProtectedMainPassword(StorageURL url, std::string current, std::string added,
                                           KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                           std::vector<StorageHiddenCredential> protectedCredentials,
                                           Cancellation cancellation) override;

private:
    // Takes the request by value, so a caller moves it in and keeps no copy of the passwords in
    // it.
    QCoro::Task<> run(StoragePasswordRequest request);

    VolumeManager& manager_;
    // Shared, so that an operation still running keeps the engine after the hooks are gone.
    std::shared_ptr<const StoragePasswordEngine> engine_;
};

}  // namespace tessarine
