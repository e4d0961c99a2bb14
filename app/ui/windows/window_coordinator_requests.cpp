// The coordinator's answers to requests from outside its windows: the file
// manager sidebar's actions on a mounted storage and the cloud domain's
// context-menu actions. Both arrive as URLs any local program may open, so
// each is checked against the current state and nothing is removed, ejected
// or forgotten without the user's answer.

#include <QPointer>

#include <vector>

#include "app/runtime/alert_content.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/next_turn.h"
#include "app/runtime/owned_task.h"
#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

// The request is taken by value, and self is tested after the waits because the coordinator may be
// destroyed during any of them. The snapshot, entry and volume are local copies, so they stay
// usable after that.
QCoro::Task<> AppWindowCoordinator::performSidebarAction(VolumeSidebarActionRequest request) {
    QPointer<AppWindowCoordinator> self(this);
    QCoro::Task<std::optional<VolumeSidebarSnapshot>> reading = hooks_.services->sidebarSnapshot();
    const std::optional<VolumeSidebarSnapshot> snapshot = co_await std::move(reading);
    if (!self) co_return;
    std::optional<VolumeSidebarSnapshot::Storage> entry;
    // The token ties the request to the snapshot as it is stored now. A request passes only if the
    // token matches, the snapshot has a storage for that mount point under the mount root, and the
    // manager still has a volume mounted there. Failing any of the three gives the same
    // staleAction error, as does an absent snapshot.
    if (snapshot && snapshot->authorizationToken == request.authorizationToken) {
        entry = snapshot->storage(request.mountPoint, hooks_.services->sidebarMountRoot());
    }
    const std::optional<MountedVolume> volume =
        entry ? manager_.volumeMountedAt(request.mountPoint) : std::optional<MountedVolume>();
    if (!volume) {
        alert(VolumeSidebarError(VolumeSidebarError::Kind::staleAction));
        co_return;
    }

    if (request.action == VolumeSidebarAction::showSource) {
        // A volume without a cloud locator has its container file revealed. One with a locator
        // needs an item identifier too, or sourceUnavailable is shown; with both but no cloud
        // hook, the action ends without a message.
        if (!volume->cloudLocator) {
            hooks_.services->revealFile(volume->containerPath);
        } else if (!volume->cloudItemIdentifier) {
            alert(VolumeSidebarError(VolumeSidebarError::Kind::sourceUnavailable));
        } else if (hooks_.cloud) {
            // The exception is kept rather than reported in the handler, so that self can be
            // tested once for both outcomes before the coordinator is used.
            std::exception_ptr failure;
            try {
                QCoro::Task<> revealing = hooks_.cloud->revealItem(*volume->cloudItemIdentifier);
                co_await std::move(revealing);
            } catch (...) {
                failure = std::current_exception();
            }
            if (self) self->alertFailure(failure);
        }
        co_return;
    }

    // Any action other than showSource arrives here and is handled as forgetting the password.
    // Reading entry is valid because volume is set only when entry is.
    if (!entry->hasSavedPassword) {
        alert(VolumeSidebarError(VolumeSidebarError::Kind::staleAction));
        co_return;
    }
    if (ask(forgetSavedPasswordAlert(volume->name)) != kAlertFirstButtonResponse || !self) co_return;
    // A native password identifier wins. Without one, a cloud volume asks the cloud service by its
    // locator and never falls back to its own id, while a volume with no locator uses volume->id.
    // If nothing results, no password is touched and no signal is sent.
    std::optional<Uuid> identifier = volume->nativePasswordIdentifier;
    if (!identifier && volume->cloudLocator) {
        if (hooks_.promptServices.cloud)
            identifier = hooks_.promptServices.cloud->cloudStorageIdentifier(*volume->cloudLocator);
    } else if (!identifier) {
        identifier = volume->id;
    }
    if (!identifier) co_return;
    // The signal must follow the deletion, so it is sent only once this wait has ended.
    co_await hooks_.services->forgetPassword(*identifier);
    if (self && volume->cloudItemIdentifier && self->hooks_.promptServices.cloud) {
        QCoro::Task<> signalling =
            self->hooks_.promptServices.cloud->signalCloudContainer(*volume->cloudItemIdentifier);
        co_await std::move(signalling);
    }
}

void AppWindowCoordinator::performCloudContextAction(const CloudContextActionRequest& request) {
    // An explicit provider takes precedence over the identity's. The identity stands in only for
    // disconnecting or logging out, so a request with no provider but an identity naming one can
    // still do either.
    std::optional<CloudProviderKind> provider = request.provider;
    const bool identityNamesProvider = request.action == CloudContextAction::disconnectProvider ||
                                       request.action == CloudContextAction::logOutProvider;
    if (!provider && identityNamesProvider && request.identity) provider = request.identity->provider;

    switch (request.action) {
        case CloudContextAction::forgetPassword: {
            if (!request.identity || !request.itemIdentifier || !hooks_.cloud) return;
            // The locator does two jobs: its display name goes into the question, and
            // forgetCloudPassword later uses it to find the password identifier.
            const std::optional<CloudObjectLocator> locator = hooks_.cloud->storageLocator(*request.identity);
            if (!locator) return;
            if (ask(forgetSavedPasswordAlert(locator->displayName)) != kAlertFirstButtonResponse) return;
            forgetCloudPassword(*locator, *request.itemIdentifier);
            return;
        }
        case CloudContextAction::disconnectProvider:
            // A missing provider must stop here: disconnectCloudProviders reads an empty value as
            // every connected provider, so passing it on would widen a request for one into a
            // request for all.
            if (provider) disconnectCloudProviders(provider);
            return;
        case CloudContextAction::disconnectAllProviders:
            disconnectCloudProviders(std::nullopt);
            return;
        case CloudContextAction::logOutProvider: {
            if (!provider || !hooks_.cloud) return;
            if (ask(cloudLogOutAlert(*provider)) != kAlertFirstButtonResponse) return;
            startOwnedTask(
                this,
                [cloud = hooks_.cloud, chosen = *provider](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
                    std::exception_ptr failure;
                    try {
                        co_await cloud->logOut(chosen);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // Sent whether or not the log-out threw, and ahead of the alert, so listeners
                    // hear of the change before the user has to answer an error.
                    Q_EMIT self->cloudAccountsChanged();
                    self->alertFailure(failure);
                });
            return;
        }
        case CloudContextAction::connectProvider:
            // Only the request's own provider: an item's identity does not ask to connect.
            if (request.provider) connectCloudProvider(*request.provider, true);
            return;
    }
}

void AppWindowCoordinator::performTrayCloudAction(const CloudContextActionRequest& request) {
    // Differs from the context menu in connecting only: with showTray false the tray is not asked
    // to appear, and a provider that already has an account leads to no further step.
    if (request.action == CloudContextAction::connectProvider) {
        if (request.provider) connectCloudProvider(*request.provider, false);
        return;
    }
    performCloudContextAction(request);
}

void AppWindowCoordinator::forgetCloudPassword(CloudObjectLocator locator, std::string itemIdentifier) {
    // The locator and item identifier are copied into the task because the caller's request is
    // only a reference and may be gone before the task ends.
    startOwnedTask(this, [locator, itemIdentifier](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        const Hooks& hooks = self->hooks_;
        std::optional<Uuid> identifier;
        if (hooks.promptServices.cloud) identifier = hooks.promptServices.cloud->cloudStorageIdentifier(locator);
        if (!identifier) co_return;
        co_await hooks.services->forgetPassword(*identifier);
        if (self->hooks_.promptServices.cloud) {
            QCoro::Task<> signalling = self->hooks_.promptServices.cloud->signalCloudContainer(itemIdentifier);
            co_await std::move(signalling);
        }
    });
}

void AppWindowCoordinator::disconnectCloudProviders(std::optional<CloudProviderKind> provider) {
    if (!hooks_.cloud) return;
    startOwnedTask(this, [provider](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        std::vector<CloudProviderKind> chosen;
        // A named provider is taken as it is, without testing whether it is connected; only the
        // request for all is filtered by isConnected.
        if (provider) {
            chosen.push_back(*provider);
        } else {
            // The listing captures the cloud object alone, so the blocking work never touches the
            // coordinator.
            auto listing = [cloud = self->hooks_.cloud] {
                std::vector<CloudProviderKind> connected;
                for (CloudProviderKind kind : kAllCloudProviders)
                    if (cloud->isConnected(kind)) connected.push_back(kind);
                return connected;
            };
            chosen = co_await runBlockingWork(WorkPriority::userInitiated, std::move(listing));
        }
        // With nothing connected there is nothing to ask.
        if (chosen.empty()) co_return;
        // One question covers the whole list, however many providers were found.
        if (self->ask(cloudDisconnectAlert(provider)) != kAlertFirstButtonResponse) co_return;
        const std::shared_ptr<CloudActions> cloud = self->hooks_.cloud;
        for (CloudProviderKind kind : chosen) {
            std::exception_ptr failure;
            try {
                co_await cloud->disconnect(kind);
            } catch (...) {
                failure = std::current_exception();
            }
            // The first failure ends the loop. With three providers chosen and the second failing,
            // the first stays disconnected and the third is not tried; the change is still
            // signalled because the first one did change.
            if (failure) {
                Q_EMIT self->cloudAccountsChanged();
                self->alertFailure(failure);
                co_return;
            }
        }
        Q_EMIT self->cloudAccountsChanged();
    });
}

void AppWindowCoordinator::connectCloudProvider(CloudProviderKind provider, bool showTray) {
    if (!hooks_.cloud) return;
    startOwnedTask(this, [provider, showTray](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        const std::shared_ptr<CloudActions> cloud = self->hooks_.cloud;
        QCoro::Task<bool> loading = cloud->hasAccount(provider);
        // The account is looked up before the tray is shown, and the answer decides whether
        // authorize runs at all.
        const bool hasAccount = co_await std::move(loading);
        if (showTray) cloud->showTray();
        // An account that exists is managed in the tray; a new one signs in there.
        if (hasAccount) co_return;
        co_await nextTurn();
        std::exception_ptr failure;
        try {
            co_await cloud->authorize(provider);
        } catch (...) {
            failure = std::current_exception();
        }
        Q_EMIT self->cloudAccountsChanged();
        self->alertFailure(failure);
    });
}

}  // namespace tessarine
