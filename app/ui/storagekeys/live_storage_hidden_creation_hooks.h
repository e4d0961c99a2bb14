/*
 * Implements the wizard model's hook interface over a replaceable StorageHiddenEngine. The object
 * holds nothing but the engine, so it keeps no state between an inspection and the creation or
 * mount that follows: whatever a later step needs has to be passed in again.
 */
#pragma once

#include <memory>

#include "app/ui/storagekeys/live_storage_hidden_engine.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

namespace tessarine {

// The hidden-part wizard's operations on the running system over `engine`,
// the one with a certificate included.
class LiveStorageHiddenCreationHooks final : public StorageHiddenCreationModel::Hooks {
public:
    using Credential = StorageHiddenCreationModel::Credential;
    using Credentials = StorageHiddenCreationModel::Credentials;
    using Cancellation = StorageHiddenCreationModel::Cancellation;

    // Without an argument each object makes a LiveStorageHiddenEngine of its own; another engine
    // can be passed in its place. The pointer is not checked for null.
    explicit LiveStorageHiddenCreationHooks(
        std::shared_ptr<const StorageHiddenEngine> engine = std::make_shared<LiveStorageHiddenEngine>())
        : engine_(std::move(engine)) {}

    QCoro::Task<StorageHiddenInspection> inspect(StorageURL url, std::optional<StorageSourceAccess> expected,
                                                 Credential main, Credentials protecting,
                                                 Cancellation cancellation) override;
    QCoro::Task<> create(StorageURL url, StorageSourceAccess expected, Credential main, Credential added,
                         Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem) override;
    QCoro::Task<> mount(VolumeManager& manager, StorageURL url, Credential credential) override;
    // Constant, since createWithCertificate is overridden below; the two have to change together.
    bool hasCreateWithCertificate() const override { return true; }
    QCoro::Task<> createWithCertificate(StorageURL url, StorageSourceAccess expected, Credential main, Credential added,
                                        Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                                        TVCKeyFileCapability certificate) override;

private:
    // Points to a const engine, so only the engine's const methods can be called through it.
    std::shared_ptr<const StorageHiddenEngine> engine_;
};

}  // namespace tessarine
