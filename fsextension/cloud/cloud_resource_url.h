#pragma once

// The resource URLs that name cloud records by ID:
// "tessarine-cloud://mount/<mount ID>" and "tessarine-cloud-volume://mount/<volume ID>".

#include <optional>
#include <string>
#include <string_view>

#include "base/values/uuid.h"
#include "cloudcore/records/cloud_mount_records.h"

namespace tessarine {

inline constexpr std::string_view kCloudMountURLScheme = "tessarine-cloud";
inline constexpr std::string_view kCloudVolumeURLScheme = "tessarine-cloud-volume";
inline constexpr std::string_view kCloudResourceURLHost = "mount";

// The ID of a URL of that scheme and host (both compared without regard to
// case) with no user, password, port, query or fragment and exactly one path
// component (a trailing "/" is no component); none for anything else.
std::optional<Uuid> cloudResourceID(const std::string& url, std::string_view scheme, std::string_view host);

std::optional<Uuid> cloudMountID(const std::string& url);
std::optional<Uuid> cloudVolumeID(const std::string& url);

// The namespace descriptor a cloud volume URL names, if any. Blocking.
std::optional<CloudNamespaceDescriptor> loadCloudNamespaceOfURL(const std::string& url);

}  // namespace tessarine
