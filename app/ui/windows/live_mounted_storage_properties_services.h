#pragma once

#include <memory>

#include "app/ui/mount/mounted_storage_properties_model.h"

namespace tessarine {

class AlertPresenter;
class CloudDomain;
class VolumeManager;
class Workspace;

// The properties' live hooks' services on the running system: the desktop's
// reveals through `workspace` (none: nothing shown), the cloud items through
// `domain`, and the eject flow with the alerts of `alerts`; the manager, the
// alerts and the domain outlive them. No sidebar to refresh.
class LiveMountedStoragePropertiesServices final : public MountedStoragePropertiesModel::LiveServices {
public:
    LiveMountedStoragePropertiesServices(VolumeManager& manager, AlertPresenter& alerts, CloudDomain& domain,
                                         std::shared_ptr<Workspace> workspace)
        : manager_(manager), alerts_(alerts), domain_(domain), workspace_(std::move(workspace)) {}

    void revealFile(const std::string& path) override;
    void openFolder(const std::string& path) override;
    bool hasCloudItems() const override { return true; }
    QCoro::Task<> revealCloudItem(std::string itemIdentifier) override;
    QCoro::Task<> signalCloudContainer(std::string itemIdentifier) override;
    QCoro::Task<> ejectInteractively(MountedVolume volume) override;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
    CloudDomain& domain_;
    std::shared_ptr<Workspace> workspace_;
};

}  // namespace tessarine
