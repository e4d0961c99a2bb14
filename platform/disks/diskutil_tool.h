#pragma once

// The disk tool's queries on this platform, answered in process from the disk
// inventory adapter: "list" "-plist" and "info" "-plist" DEVICE.

#include <string>
#include <vector>

#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"

namespace tessarine {

// "/usr/sbin/diskutil" with its arguments (without the executable):
// - "list" "-plist": every whole disk with a medium and its partitions;
// - "info" "-plist" DEVICE ("loopN", "loopNpM" or their "/dev/" paths): the
//   keys of that device; status 1 with "Could not find disk: DEVICE" when
//   there is none.
// Other forms answer status 1 with a usage line. Never throws.
DiskToolAnswer runDiskutilTool(const std::vector<std::string>& arguments, const DiskInventorySources& sources = {});

}  // namespace tessarine
