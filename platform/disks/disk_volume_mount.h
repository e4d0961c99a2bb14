#pragma once

// The mount of a loop device's volume through mount(2), in process.

#include <optional>
#include <string>

#include "platform/disks/disk_inventory_adapter.h"

namespace tessarine {

// A volume to mount: its node (/dev/loopN or /dev/loopNpM), read-only or
// not, and the directory to mount it on (absolute), if one is given.
struct DiskVolumeMountRequest {
    std::string node;
    bool readOnly = false;
    std::optional<std::string> mountPoint;

    friend bool operator==(const DiskVolumeMountRequest&, const DiskVolumeMountRequest&) = default;
};

// Where a volume that is given no mount point goes.
struct DiskVolumeMountContext {
    std::string mountRoot;
    DiskInventorySources sources;
};

// Mounts the volume with mount(2), nosuid and nodev always; read-only ones
// never replay a journal (journalFreeReadOnlyOptions). Without a mount point
// the volume gets a new folder named after its label below the context's
// mount root (removed again when the mount fails). Only the kernel's types
// are mounted. Refusals are POSIX PlatformErrors whose description says why,
// and nothing is mounted then: EINVAL for a mount point that is not
// absolute, ENOENT for a missing device, ENOTSUP for a device without a
// volume or with another type ("<type> volumes cannot be mounted on this
// system"), EBUSY for one already mounted, the kernel's code for a refused
// mount.
void mountDiskVolume(const DiskVolumeMountRequest& request, const DiskVolumeMountContext& context);

}  // namespace tessarine
