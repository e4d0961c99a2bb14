#pragma once

#include <functional>

#include "app/ui/windows/cloud_context_action.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"

namespace tessarine {

// The cloud actions on the running system: the accounts in the cloud store,
// each connect with an authorization of its own anchored on the active
// window, the removals of the accounts' storages asked in the alerts of
// `services`, and the drives of its domain, which follow every change of the
// accounts. A test may answer one member its own way.
class LiveCloudActions : public CloudActions {
public:
    explicit LiveCloudActions(const LiveWindowServices& services);

    std::optional<CloudObjectLocator> storageLocator(const CloudFileProviderItemIdentity& identity) override;
    bool isConnected(CloudProviderKind provider) override;
    QCoro::Task<bool> hasAccount(CloudProviderKind provider) override;
    QCoro::Task<> authorize(CloudProviderKind provider) override;
    QCoro::Task<> disconnect(CloudProviderKind provider) override;
    QCoro::Task<> logOut(CloudProviderKind provider) override;
    QCoro::Task<> revealItem(std::string itemIdentifier) override;
    void showTray() override;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
    CloudDomain& domain_;
    WindowApplicationParts& application_;
};

}  // namespace tessarine
