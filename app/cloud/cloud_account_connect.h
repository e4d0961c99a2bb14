#pragma once

// What follows a browser sign-in's redirect: the code is exchanged for a
// credential, the account is looked up and both are stored. Blocking.

#include <optional>
#include <string>

#include "cloudcore/cloud_service_settings.h"

namespace tessarine {

// OneDrive, Box and Yandex Disk store nothing unless exchange and lookup both
// succeed. Dropbox stores the credential first and then looks the account up
// through the stored credential; when that fails the credential stays alone
// (the provider reads as signed out). Each HTTP client is closed on every way
// out. Throws the failure of the step that failed.
CloudAccountRecord connectCloudAccount(CloudProviderKind provider, const std::string& code,
                                       const std::optional<std::string>& verifier, const std::string& redirectURI,
                                       const CloudServiceSettings& settings);

}  // namespace tessarine
