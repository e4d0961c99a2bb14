#pragma once

// The JSON forms of the cloud records that cross processes. Decoding throws
// RecordDecodingError naming the key, never a value.

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_types.h"

namespace tessarine {

nlohmann::json cloudLocatorJSON(const CloudObjectLocator& locator);
CloudObjectLocator decodeCloudLocator(const nlohmann::json& json);

nlohmann::json cloudCredentialJSON(const CloudOAuthCredential& credential);
CloudOAuthCredential decodeCloudCredential(const nlohmann::json& json);

nlohmann::json cloudAccountJSON(const CloudAccountRecord& account);
CloudAccountRecord decodeCloudAccount(const nlohmann::json& json);

}  // namespace tessarine
