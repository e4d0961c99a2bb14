#pragma once

// Disconnect and Log Out of a cloud provider: its mounted storages are
// ejected first (a busy one asks the user to cancel or force), the leftover
// mounts of the earlier cloud mechanism go next, and only then does the
// stored account state change.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <vector>

#include "app/runtime/alert_content.h"
#include "app/volumes/volume_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

class AlertPresenter;
class VolumeManager;

// Both outlive every removal.
struct CloudAccountRemovalServices {
    VolumeManager& manager;
    AlertPresenter& alerts;
    // Signs the Google sign-in out before its records go; none where this
    // build keeps no Google sign-in.
    std::function<QCoro::Task<>()> googleSignOut;
};

// As the user invokes them: a busy storage shows the alert, Cancel ends
// without error, Force runs the attempt once more with force.
QCoro::Task<> disconnectCloudProvider(CloudProviderKind provider, CloudAccountRemovalServices services);
QCoro::Task<> logOutCloudProvider(CloudProviderKind provider, CloudAccountRemovalServices services);

// One attempt without a question; throws DependentCloudVolumesBusyError when
// storages stay mounted. The provider is marked as being removed for its
// whole length.
QCoro::Task<> disconnectProvider(CloudProviderKind provider, bool forceEject, CloudAccountRemovalServices services);
QCoro::Task<> logOutProvider(CloudProviderKind provider, bool forceEject, CloudAccountRemovalServices services);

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
