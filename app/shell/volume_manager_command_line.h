#pragma once

// The command-line face of the shared volume manager: the mount through the
// local mount road, and the eject through the command-line eject sequence
// over the live record.

#include <memory>

#include "app/shell/command_line_volumes.h"
#include "app/volumes/local_mount_attempt.h"

namespace tessarine {

class VolumeManager;

// Binds CommandLineVolumes to `manager` (the shared one in the application).
std::unique_ptr<CommandLineVolumes> makeVolumeManagerCommandLineVolumes(VolumeManager& manager);

// The volume manager's request for a command-line mount. The password is
// copied out of secure memory into storage of its own, never inside the
// string object, so that moving the request hands that buffer to the manager
// (which wipes it) and leaves no copy behind.
LocalMountRequest volumeManagerMountRequest(const CommandLineVolumes::LocalMountRequest& request);

// The words of an error the volume manager or the live record threw.
std::string volumeErrorDescription(std::exception_ptr error);

}  // namespace tessarine
