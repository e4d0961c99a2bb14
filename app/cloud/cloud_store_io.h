#pragma once

// The stored state of the cloud providers: for each provider at most one
// signed-in account (its record), the OAuth credential of each account, and
// the marker of a provider the user disconnected. All lasting secrets.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "cloudcore/cloud_types.h"

namespace tessarine::CloudStoreIO {

// The outcome of a sign-in.
struct CredentialRecord {
    CloudOAuthCredential credential;
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    std::string accountID;
};

// What the interface shows for one provider.
struct AccountState {
    std::optional<CloudAccountRecord> account;
    bool isConnected = false;
    friend bool operator==(const AccountState&, const AccountState&) = default;
};

// The synchronous operations block on the keychain, one call per lock.

// Writes the credential, then the account record, whichever is given
// (compact JSON, keys sorted, "/" as "\/"); throws the first failure, and
// nothing written before it is undone.
void saveCredential(const std::optional<CredentialRecord>& record, const std::optional<CloudAccountRecord>& account);
// The provider's record; none when absent, unreadable, undecodable or of another provider.
std::optional<CloudAccountRecord> loadAccount(CloudProviderKind provider);
// An account, and no marker that reads back.
bool isConnected(CloudProviderKind provider);
AccountState loadAccountState(CloudProviderKind provider);
// Writes the marker when the provider has an account; throws a write failure.
void markDisconnected(CloudProviderKind provider);
void clearDisconnected(CloudProviderKind provider);
// Log Out: every credential of the provider (whatever account it names), its
// account record and its marker go. Never fails.
void removeProvider(CloudProviderKind provider);
// Every item of the three services, of any account name. Never fails.
void removeAll();

// The same on a pool thread at user-initiated priority; each resumes on the
// caller's thread with the operation's value or error.
QCoro::Task<> saveCredentialInBackground(std::optional<CredentialRecord> record,
                                         std::optional<CloudAccountRecord> account);
QCoro::Task<std::optional<CloudAccountRecord>> loadAccountInBackground(CloudProviderKind provider);
QCoro::Task<AccountState> loadAccountStateInBackground(CloudProviderKind provider);
QCoro::Task<> markDisconnectedInBackground(CloudProviderKind provider);
QCoro::Task<> removeProviderInBackground(CloudProviderKind provider);
QCoro::Task<> removeAllInBackground();

}  // namespace tessarine::CloudStoreIO
