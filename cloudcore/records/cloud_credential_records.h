#pragma once

// The keychain items of signed-in cloud accounts: the OAuth credential of
// each account, the one account record of each provider and the marker of a
// disconnected provider. Lasting secrets: the Secret Service holds them.

#include <optional>
#include <string>
#include <string_view>

#include "cloudcore/cloud_types.h"

namespace tessarine {

inline constexpr std::string_view kCloudCredentialService = "com.ombrix.tessarinemount.cloud-credentials";
inline constexpr std::string_view kCloudAccountService = "com.ombrix.tessarinemount.cloud-account";
inline constexpr std::string_view kCloudDisconnectedService = "com.ombrix.tessarinemount.disconnected-clouds";

// The credential's account name: the provider's raw value, ":" and the account ID.
std::string cloudCredentialAccount(CloudProviderKind provider, std::string_view accountID);

// The stored credential of the account; none when absent, unreadable or not a
// credential. Blocking.
std::optional<CloudOAuthCredential> loadCloudCredential(CloudProviderKind provider, std::string_view accountID);
// Replaces the account's credential: compact JSON, keys sorted, "/" written
// "\/". Throws KeychainError. Blocking.
void storeCloudCredential(CloudProviderKind provider, std::string_view accountID,
                          const CloudOAuthCredential& credential);

}  // namespace tessarine
