#pragma once

// The disk tool on this platform, answered in process: the queries "list"
// "-plist" and "info" "-plist" DEVICE from the disk inventory adapter, and
// "mount" of a loop device's volume through mount(2).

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

// Where "mount" puts a volume that is given no mount point.
struct DiskutilMountContext {
    std::string mountRoot;
    DiskInventorySources sources;
};

// "mount" ["readOnly"] ["-mountPoint" DIRECTORY] NODE, NODE /dev/loopN or
// /dev/loopNpM: mounts the volume on it with mount(2), nosuid and nodev
// always; read-only ones never replay a journal (journalFreeReadOnlyOptions).
// Without a mount point the volume gets a new folder named after its label
// below the context's mount root (removed again when the mount fails). Only
// the kernel's types are mounted: any other answers status 1 with
// "<type> volumes cannot be mounted on this system", a device without a
// volume or already mounted, a missing device or a refused mount status 1
// with a line that says so; nothing is mounted then. Never throws.
DiskToolAnswer runDiskutilMount(const std::vector<std::string>& arguments, const DiskutilMountContext& context);

}  // namespace tessarine
