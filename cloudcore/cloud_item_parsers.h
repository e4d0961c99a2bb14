#pragma once

// One provider's JSON description of a file or folder as a provider-neutral
// item; nothing when the object lacks a string id or name. A malformed
// optional value leaves only that field empty.

#include <optional>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_types.h"

namespace tessarine {

std::optional<CloudProviderItem> googleDriveItem(const nlohmann::json& object);
std::optional<CloudProviderItem> oneDriveItem(const nlohmann::json& object);
std::optional<CloudProviderItem> boxItem(const nlohmann::json& object);
// The resource path is both the id and the folder ID.
std::optional<CloudProviderItem> yandexDiskItem(const nlohmann::json& object);

}  // namespace tessarine
