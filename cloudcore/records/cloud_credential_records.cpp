/*
 * Keeps each account's OAuth credential as one JSON keychain item, with reading and writing
 * meeting at the same account key.
 */
#include "cloudcore/records/cloud_credential_records.h"

#include "cloudcore/cloud_json_records.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine {

// Loading and storing both build their key here, so changing the format would leave credentials
// already stored out of reach. The account ID goes in verbatim, even if it holds a ":".
std::string cloudCredentialAccount(CloudProviderKind provider, std::string_view accountID) {
    std::string account(cloudProviderRawValue(provider));
    account += ':';
    account += accountID;
    return account;
}

std::optional<CloudOAuthCredential> loadCloudCredential(CloudProviderKind provider, std::string_view accountID) {
    return readKeychainRecord<CloudOAuthCredential>(kCloudCredentialService,
                                                    cloudCredentialAccount(provider, accountID), decodeCloudCredential);
}

void storeCloudCredential(CloudProviderKind provider, std::string_view accountID,
                          const CloudOAuthCredential& credential) {
    writeKeychainJSON(kCloudCredentialService, cloudCredentialAccount(provider, accountID),
                      cloudCredentialJSON(credential), JSONSolidus::escaped);
}

}  // namespace tessarine
