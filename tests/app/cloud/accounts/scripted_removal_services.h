#pragma once

// The removals' services over a manager and alerts of the test's own and a
// sign-out script; an empty script signs nothing out.

#include <functional>

#include "app/cloud/accounts/cloud_accounts_removal.h"

namespace tessarine::testing {

class ScriptedRemovalServices final : public CloudAccountRemovalServices {
public:
    ScriptedRemovalServices(VolumeManager& manager, AlertPresenter& alerts) : manager_(manager), alerts_(alerts) {}

    VolumeManager& manager() override { return manager_; }
    AlertPresenter& alerts() override { return alerts_; }
    QCoro::Task<> googleSignOut() override {
        if (onGoogleSignOut) co_await onGoogleSignOut();
    }

    std::function<QCoro::Task<>()> onGoogleSignOut;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
};

}  // namespace tessarine::testing
