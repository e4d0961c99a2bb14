/*
 * Keeps account records, credentials and disconnected markers in the keychain, each kind under its
 * own service. A provider is connected when its account record loads and no marker is read, so
 * disconnecting adds an item and keeps the account, while removal deletes all three kinds. The
 * synchronous functions do the work and may block; the background ones hand the same calls to
 * runBlockingWork and return its task.
 */
#include "app/cloud/cloud_store_io.h"

#include <array>

#include "app/runtime/blocking_work.h"
#include "cloudcore/cloud_json_records.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine::CloudStoreIO {
namespace {

// Only the marker's presence counts; isConnected never looks at the byte.
constexpr std::array<uint8_t, 1> kMarker = {0x01};

// Deletions never report a failure.
void removeItems(std::string_view service, std::optional<std::string_view> account) {
    // Swallowing the failure lets a caller with several items to delete go on to the next one.
    try {
        KeychainBackend::shared().perform([&](KeychainItems& items) { items.remove(service, account); });
    } catch (...) {
    }
}

}  // namespace

// The credential goes first: if storing it throws, the account record is not written and does not
// point to a credential that was never saved. Either argument may be empty and is then skipped.
void saveCredential(const std::optional<CredentialRecord>& record, const std::optional<CloudAccountRecord>& account) {
    if (record) storeCloudCredential(record->provider, record->accountID, record->credential);
    if (account)
        writeKeychainJSON(kCloudAccountService, cloudProviderRawValue(account->provider), cloudAccountJSON(*account),
                          JSONSolidus::escaped);
}

std::optional<CloudAccountRecord> loadAccount(CloudProviderKind provider) {
    std::optional<CloudAccountRecord> account = readKeychainRecord<CloudAccountRecord>(
        kCloudAccountService, cloudProviderRawValue(provider), decodeCloudAccount);
    // A record that names another provider than the key it was stored under counts as absent.
    if (!account || account->provider != provider) return std::nullopt;
    return account;
}

bool isConnected(CloudProviderKind provider) {
    // This call stands outside the try below, so an exception from reading the account reaches the
    // caller instead of counting as connected.
    if (!loadAccount(provider)) return false;
    // Any failure to read the marker, absence or not, leaves the provider connected.
    try {
        const KeychainResult<KeychainData> marker = KeychainBackend::shared().perform([&](KeychainItems& items) {
            return items.read(kCloudDisconnectedService, cloudProviderRawValue(provider));
        });
        return !marker;
    } catch (...) {
        return true;
    }
}

// A provider with both a record and a marker gives a set account with isConnected false: known,
// but disconnected.
AccountState loadAccountState(CloudProviderKind provider) {
    AccountState state;
    state.account = loadAccount(provider);
    state.isConnected = isConnected(provider);
    return state;
}

void markDisconnected(CloudProviderKind provider) {
    // Without an account record the provider already counts as not connected, so no marker is
    // written.
    if (!loadAccount(provider)) return;
    KeychainBackend::shared().perform([&](KeychainItems& items) {
        items.write(kCloudDisconnectedService, cloudProviderRawValue(provider), kMarker);
    });
}

void clearDisconnected(CloudProviderKind provider) {
    removeItems(kCloudDisconnectedService, cloudProviderRawValue(provider));
}

void removeProvider(CloudProviderKind provider) {
    // Every account ID the provider ever signed in with: after Log Out no
    // refresh token of the provider is left.
    const std::string prefix = cloudCredentialAccount(provider, "");
    std::vector<std::string> accounts;
    // If the listing fails, the list stays empty and the current account, added below, is still
    // removed.
    try {
        accounts = KeychainBackend::shared().perform(
            [](KeychainItems& items) { return items.accounts(kCloudCredentialService); });
    } catch (...) {
    }
    // Must run before the account record is deleted further down, as the ID comes from it. The
    // name may already be in the list; the second removal is harmless because removeItems ignores
    // failures.
    if (std::optional<CloudAccountRecord> account = loadAccount(provider))
        accounts.push_back(cloudCredentialAccount(provider, account->accountID));
    // The listing covers the credentials of all providers, and the prefix test spares those of the
    // others.
    for (const std::string& account : accounts)
        if (account.starts_with(prefix)) removeItems(kCloudCredentialService, account);
    removeItems(kCloudAccountService, cloudProviderRawValue(provider));
    clearDisconnected(provider);
}

void removeAll() {
    removeItems(kCloudAccountService, std::nullopt);
    removeItems(kCloudCredentialService, std::nullopt);
    removeItems(kCloudDisconnectedService, std::nullopt);
}

QCoro::Task<> saveCredentialInBackground(std::optional<CredentialRecord> record,
                                         std::optional<CloudAccountRecord> account) {
    // The closure owns both records, so the work does not depend on this function's parameters,
    // which end when it returns. The function is no coroutine itself; it passes on the task it
    // gets.
    auto work = [record = std::move(record), account = std::move(account)] { saveCredential(record, account); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<std::optional<CloudAccountRecord>> loadAccountInBackground(CloudProviderKind provider) {
    auto work = [provider] { return loadAccount(provider); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<AccountState> loadAccountStateInBackground(CloudProviderKind provider) {
    auto work = [provider] { return loadAccountState(provider); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<> markDisconnectedInBackground(CloudProviderKind provider) {
    auto work = [provider] { markDisconnected(provider); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<> removeProviderInBackground(CloudProviderKind provider) {
    auto work = [provider] { removeProvider(provider); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// Completion means that the deletions were tried, not that each succeeded, since removeItems drops
// failures.
QCoro::Task<> removeAllInBackground() {
    auto work = [] { removeAll(); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace tessarine::CloudStoreIO
