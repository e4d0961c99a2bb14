#pragma once

#include "app/volumes/system/mount_discovery.h"
#include "app/volumes/volume_manager_system.h"

namespace tessarine {

// Fills the members of the live system record that mount through the
// file-system host and read the mount table: computerName,
// mountPathResource, mountGenericResource, isMountPoint, unmountAndEject,
// extensionFailures, removeEmptyDirectory, fileSystemExtensionEnabled,
// prepareFileSystemExtension, readOnlyTVCSourcePaths, existingTVCMounts,
// mountedFilesystemDevice and nativeVolumePresent. The two scans run their
// tools through `run` (the record's own `run` member). Blocking work runs on
// the blocking-work pools; every member resumes on the main actor.
void bindLiveMountMembers(VolumeManagerSystem& system, ToolRun run);

}  // namespace tessarine
