/*
 * Carries out the coordinator's cloud actions by joining the account store, the browser sign-in,
 * the removal flows and the cloud domain. Each change of an account is followed by a sync of the
 * domain, so that its drives match the accounts. Sign-in syncs after success, while both removals
 * go through one helper that syncs after failure too.
 */
#include "app/ui/windows/live_cloud_actions.h"

#include <QApplication>

#include "app/cloud/accounts/live_cloud_account_removal_services.h"
#include "app/cloud/cloud_authorization.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/domain/cloud_domain.h"
#include "cloudcore/identity/cloud_storage_locator.h"

namespace tessarine {
namespace {

// A removal that fails or is cancelled may still have changed the drives, so
// the domain follows it either way.
QCoro::Task<> removeThenSync(QCoro::Task<> removing, CloudDomain* domain) {
    // A catch handler may not contain co_await, so the failure is stored here and the sync waits
    // until the handler has been left.
    std::exception_ptr failure;
    try {
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<> syncing = domain->sync();
    co_await std::move(syncing);
    // The caller learns of the removal's failure once the sync has completed; an exception from
    // the sync itself leaves before this line.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

LiveCloudActions::LiveCloudActions(const LiveWindowServices& services)
    : manager_(services.manager),
      alerts_(services.alerts),
      domain_(services.cloudDomain),
      application_(services.application) {}

std::optional<CloudObjectLocator> LiveCloudActions::storageLocator(const CloudFileProviderItemIdentity& identity) {
    return tessarine::storageLocator(identity);
}

bool LiveCloudActions::isConnected(CloudProviderKind provider) { return CloudStoreIO::isConnected(provider); }

// A stored account signs in through the tray, never again through the browser.
QCoro::Task<bool> LiveCloudActions::hasAccount(CloudProviderKind provider) {
    // Reading the account is awaited as background work, unlike isConnected, which answers at
    // once.
    QCoro::Task<std::optional<CloudAccountRecord>> loading = CloudStoreIO::loadAccountInBackground(provider);
    const std::optional<CloudAccountRecord> account = co_await std::move(loading);
    co_return account.has_value();
}

// The domain is read before the first wait, which may outlast the actions.
QCoro::Task<> LiveCloudActions::authorize(CloudProviderKind provider) {
    CloudDomain* domain = &domain_;
    // The authorization is a local of the coroutine, so it lives on in the frame while the sign-in
    // is awaited.
    CloudAuthorization authorization;
    QCoro::Task<CloudAccountRecord> signIn = authorization.authorize(provider, QApplication::activeWindow());
    co_await std::move(signIn);
    // Reached after a successful sign-in alone: a failed or cancelled one that throws leaves at
    // the wait above, with no sync.
    QCoro::Task<> syncing = domain->sync();
    co_await std::move(syncing);
}

QCoro::Task<> LiveCloudActions::disconnect(CloudProviderKind provider) {
    auto removal = std::make_shared<LiveCloudAccountRemovalServices>(manager_, alerts_);
    // This is a plain function, not a coroutine: the members are read during the call, and the
    // helper's frame holds the removal task and the domain's address. The domain must therefore
    // outlive the returned task, while this object need not be read again by the helper.
    return removeThenSync(disconnectCloudProvider(provider, std::move(removal)), &domain_);
}

QCoro::Task<> LiveCloudActions::logOut(CloudProviderKind provider) {
    auto removal = std::make_shared<LiveCloudAccountRemovalServices>(manager_, alerts_);
    // Takes the same path as disconnect, with services of its own for this one removal.
    return removeThenSync(logOutCloudProvider(provider, std::move(removal)), &domain_);
}

QCoro::Task<> LiveCloudActions::revealItem(std::string itemIdentifier) {
    return domain_.revealItem(std::move(itemIdentifier));
}

void LiveCloudActions::showTray() { application_.showPopover(); }

}  // namespace tessarine
