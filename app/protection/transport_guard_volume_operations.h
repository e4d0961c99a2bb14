#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/protection/storage_guard_mount_preparation.h"

namespace tessarine {

// The operations over `transport`: reservations of sources opened read-only
// exactly when `readOnlySource`. A failure is logged (the user is only told
// that protection could not verify the mount) and thrown unchanged.
class TransportGuardVolumeOperations final : public StorageGuardVolumeOperations {
public:
    TransportGuardVolumeOperations(std::shared_ptr<StorageGuardMountTransport> transport, bool readOnlySource);

    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override;
    QCoro::Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) override;
    QCoro::Task<void> guardRelease(StorageGuardMountLease lease) override;
    QCoro::Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) override;
    QCoro::Task<void> guardDetachNativeImage(Uuid attachment) override;

private:
    std::shared_ptr<StorageGuardMountTransport> transport_;
    bool readOnlySource_;
};

// The live operations: the service named by the environment, real time, and
// read-only sources exactly in the read-only edition. Make them on the main actor.
std::shared_ptr<StorageGuardVolumeOperations> liveStorageGuardVolumeOperations();

}  // namespace tessarine
