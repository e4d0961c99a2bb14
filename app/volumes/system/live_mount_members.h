#pragma once

#include "app/volumes/system/live_volume_manager_system.h"

namespace tessarine {

// The live record's operations that mount through the file-system host and
// read the mount table: computerName, the two resource mounts, isMountPoint,
// unmountAndEject, extensionFailures, removeEmptyDirectory,
// fileSystemExtensionEnabled, prepareFileSystemExtension (the registration
// check), the two tool scans, mountedFilesystemDevice and
// nativeVolumePresent. The block-service mount belongs to another layer and
// stays unset.
LiveMountOperations liveMountOperations();

}  // namespace tessarine
