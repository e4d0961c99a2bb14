#pragma once

// The command-line face of the shared volume manager: the mount through the
// local mount road, and the eject through the command-line eject sequence
// over the live record.

#include <memory>

#include "app/shell/command_line_volumes.h"

namespace tessarine {

class VolumeManager;

// Binds CommandLineVolumes to `manager` (the shared one in the application).
std::unique_ptr<CommandLineVolumes> makeVolumeManagerCommandLineVolumes(VolumeManager& manager);

// The words of an error the volume manager or the live record threw.
std::string volumeErrorDescription(std::exception_ptr error);

}  // namespace tessarine
