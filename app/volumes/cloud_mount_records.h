#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/volumes/volume_types.h"

namespace tessarine {

inline constexpr std::string_view kCloudMountService = "com.ombrix.tessarinemount.cloud-mount";
inline constexpr std::string_view kCloudMountFailureService = "com.ombrix.tessarinemount.cloud-mount-failure";
inline constexpr std::string_view kSavedPasswordService = "com.ombrix.tessarinemount.saved-password";
inline constexpr std::string_view kRestoreOnLaunchService = "com.ombrix.tessarinemount.restore-on-launch";
inline constexpr std::string_view kCloudVolumeService = "com.ombrix.tessarinemount.cloud-volume";

// The mount ID in the first bytes of a cloud proxy file: the 22 bytes
// "TessarineCloudProxy/1\n", 36 characters of a UUID (either case) and a line
// feed at offset 58; none for anything else.
std::optional<Uuid> readCloudProxyMountID(std::span<const uint8_t> bytes);

// The mount ID of the proxy file at `path` (at most 4096 bytes read); none
// when it cannot be read or holds none. Blocking.
std::optional<Uuid> readCloudProxyFile(const std::string& path);

// Deletes, one keychain call per lock, the cloud mount descriptors whose
// account names a mount outside `attached`. Accounts that are no mount ID are
// left alone. Never throws; never on the main thread.
void removeDetachedCloudMountDescriptors(const std::set<Uuid, UuidLess>& attached);

// The descriptor stored for a legacy cloud namespace mount (cloud-volume
// service) or a cloud mount (cloud-mount service) under the ID's text: none
// unless it decodes, is of version 1 and names that ID. Blocking; never on
// the main thread.
std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(const Uuid& volumeID);
std::optional<CloudMountDescriptor> loadCloudMountDescriptor(const Uuid& mountID);

}  // namespace tessarine
