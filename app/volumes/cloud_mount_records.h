#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/volumes/volume_types.h"
#include "cloudcore/cloud_proxy_header.h"

namespace tessarine {

inline constexpr std::string_view kCloudMountService = "com.ombrix.tessarinemount.cloud-mount";
inline constexpr std::string_view kCloudMountFailureService = "com.ombrix.tessarinemount.cloud-mount-failure";
inline constexpr std::string_view kSavedPasswordService = "com.ombrix.tessarinemount.saved-password";
inline constexpr std::string_view kRestoreOnLaunchService = "com.ombrix.tessarinemount.restore-on-launch";
inline constexpr std::string_view kCloudVolumeService = "com.ombrix.tessarinemount.cloud-volume";

// The mount ID of the proxy file at `path` (at most 4096 bytes read); none
// when it cannot be read or holds none. Blocking.
std::optional<Uuid> readCloudProxyFile(const std::string& path);

// The folder of the cloud proxy files,
// ${XDG_CACHE_HOME:-~/.cache}/com.ombrix.tessarinemount/CloudDiskProxies,
// created when missing; throws the file system's error. Blocking.
std::string cloudProxyDirectory();

// Creates the proxy file of `mountID` anew (an older one is replaced): the
// first block written, the file extended to 8 MiB. Answers its path; throws
// the error of the step that failed, and leaves no partial file. Blocking.
std::string createCloudProxyFile(const Uuid& mountID);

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
