#pragma once

// The lifecycle owner's live steps over the volume manager: the owner
// protocol's, the session store's and the lock's blocking steps, the
// manager's `sleep`, the inventory it is given over the manager's mount host,
// and the close of a session rebuilt from its record with the manager's
// session operations.

#include <memory>

#include "app/volumes/native/native_lifecycle_inventory.h"
#include "app/volumes/native/native_lifecycle_owner_mode.h"
#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

class VolumeManager;

// The manager must outlive the steps. Not final: a test answers a few steps
// its own way over the live others.
class LiveNativeLifecycleOwnerSteps : public NativeLifecycleOwnerSteps {
public:
    LiveNativeLifecycleOwnerSteps(VolumeManager& manager, std::shared_ptr<NativeSessionOperations> operations,
                                  std::unique_ptr<NativeLifecycleInventoryOperations> inventory);

    StorageURL recordURL(Uuid requestID, SectorProbeWorkerIdentity parent) override;
    std::vector<uint8_t> handshake() override;
    bool recordShowsClosed(StorageURL recordURL, Uuid requestID) override;
    bool hasExited(SectorProbeWorkerIdentity parent) override;
    std::shared_ptr<NativeTVCLifecycleLock> acquireLock(StorageURL recordURL, Uuid requestID) override;
    void releaseLock(std::shared_ptr<NativeTVCLifecycleLock> lock) override;
    NativeSessionSnapshot readRecord(StorageURL recordURL, Uuid requestID) override;
    void writeError(std::string_view text) override;
    Task<void> sleep(std::chrono::nanoseconds duration) override;
    Task<bool> inventory(NativeSessionSnapshot record) override;
    Task<void> close(NativeSessionSnapshot record, StorageURL recordURL) override;
    bool readOnlyMountsOnly() const override;

private:
    VolumeManager& manager_;
    std::shared_ptr<NativeSessionOperations> operations_;
    std::unique_ptr<NativeLifecycleInventoryOperations> inventory_;
};

}  // namespace tessarine
