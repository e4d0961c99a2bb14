#pragma once

#include <QPointer>

#include <memory>

#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

// The properties model's hooks on the running system: the snapshot and the
// saved password under the manager's identity of the storage, the desktop and
// the eject flow through `services`. Holds the manager weakly: once it is
// gone the storage counts as no longer mounted and ejecting does nothing.
class LiveMountedStoragePropertiesHooks final : public MountedStoragePropertiesModel::Hooks {
public:
    LiveMountedStoragePropertiesHooks(VolumeManager& manager,
                                      std::shared_ptr<MountedStoragePropertiesModel::LiveServices> services)
        : manager_(&manager), services_(std::move(services)) {}

    QCoro::Task<MountedStoragePropertiesSnapshot> load(MountedVolume volume) override;
    bool isMounted(const MountedVolume& volume) override;
    QCoro::Task<> revealSource(MountedVolume volume) override;
    void revealVolume(const MountedVolume& volume) override;
    QCoro::Task<> forgetPassword(MountedVolume volume) override;
    QCoro::Task<> eject(MountedVolume volume) override;

private:
    // The identity the password is saved under, taken on the main actor.
    Uuid passwordIdentifier(const MountedVolume& volume) const;

    QPointer<VolumeManager> manager_;
    std::shared_ptr<MountedStoragePropertiesModel::LiveServices> services_;
};

}  // namespace tessarine
