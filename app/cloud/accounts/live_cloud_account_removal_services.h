#pragma once

#include "app/cloud/accounts/cloud_accounts_removal.h"

namespace tessarine {

// The removals' services on the running system: `manager` and `alerts`, which
// outlive every removal, and the Google sign-in library's sign-out.
class LiveCloudAccountRemovalServices final : public CloudAccountRemovalServices {
public:
    LiveCloudAccountRemovalServices(VolumeManager& manager, AlertPresenter& alerts)
        : manager_(manager), alerts_(alerts) {}

    VolumeManager& manager() override { return manager_; }
    AlertPresenter& alerts() override { return alerts_; }
    QCoro::Task<> googleSignOut() override;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
};

}  // namespace tessarine
