#pragma once

// Disconnect and Log Out of a cloud provider: its mounted storages are
// ejected first (a busy one asks the user to cancel or force), the leftover
// mounts of the earlier cloud mechanism go next, and only then does the
// stored account state change.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <vector>

#include "app/runtime/alert_content.h"
#include "app/volumes/volume_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

class AlertPresenter;
class VolumeManager;

// What a removal reaches beyond the stored accounts;
// LiveCloudAccountRemovalServices on the running system.
class CloudAccountRemovalServices {
public:
    virtual ~CloudAccountRemovalServices() = default;

    // Both outlive every removal.
    virtual VolumeManager& manager() = 0;
    virtual AlertPresenter& alerts() = 0;
    // Signs the Google sign-in out before its records go; nothing where
    // this build keeps no Google sign-in.
    virtual QCoro::Task<> googleSignOut() = 0;
};

// As the user invokes them: a busy storage shows the alert, Cancel ends
// without error, Force runs the attempt once more with force.
QCoro::Task<> disconnectCloudProvider(CloudProviderKind provider,
                                      std::shared_ptr<CloudAccountRemovalServices> services);
QCoro::Task<> logOutCloudProvider(CloudProviderKind provider, std::shared_ptr<CloudAccountRemovalServices> services);

// One attempt without a question; throws DependentCloudVolumesBusyError when
// storages stay mounted. The provider is marked as being removed for its
// whole length.
QCoro::Task<> disconnectProvider(CloudProviderKind provider, bool forceEject,
                                 std::shared_ptr<CloudAccountRemovalServices> services);
QCoro::Task<> logOutProvider(CloudProviderKind provider, bool forceEject,
                             std::shared_ptr<CloudAccountRemovalServices> services);

// Both kinds of leftover mount of the provider; throws ejectFailed when one stays.
QCoro::Task<> removeLegacyCloudMounts(CloudProviderKind provider, VolumeManager& manager);

QString cloudDisconnectTitle();
QString cloudLogOutTitle();

// The busy-volumes alert: "Cancel <title>" (Return and Esc), then
// "Force Eject and <title>" (destructive).
AlertContent makeCloudBusyVolumesAlert(const std::vector<VolumeEjectFailure>& failures, CloudProviderKind provider,
                                       const QString& actionTitle);
// Shown modally; true when the user chose to force.
bool cloudBusyVolumesAlert(const std::vector<VolumeEjectFailure>& failures, CloudProviderKind provider,
                           const QString& actionTitle, AlertPresenter& alerts);

}  // namespace tessarine
