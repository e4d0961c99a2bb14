#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace tessarine {

// Whether block device `device`, or a device it is built on (the disk of a
// partition, the members of a device-mapper or md device), is a loop device.
// A walk past 1024 devices counts as a loop. Nothing when sysfs does not know
// the device.
std::optional<bool> blockDeviceRestsOnLoop(dev_t device);

// Whether the volume whose files carry st_dev `device` is served from a loop
// device: a block device as above, or a volume with an anonymous device number
// (btrfs and the like) mounted from such a block device. Volumes without a
// backing device (tmpfs, overlay) are not. Nothing when it cannot be told.
std::optional<bool> volumeRestsOnLoop(dev_t device);

// The names of the loop devices that may have a file attached. The kernel
// lists in /proc/partitions only disks with a capacity, and a loop device
// without one can be neither read nor written, so one read of that table
// stands for a look into every loop device (systems can have hundreds).
// Without the table, every loop device in /sys/block.
std::vector<std::string> loopDevicesWithCapacity();

// The backing file of loop device `name` ("loop3") as the kernel shows it in
// <sysBlock>/<name>/loop/backing_file, without the closing line break (the
// kernel appends " (deleted)" to a file removed since). Nothing, with errno
// set, when it cannot be read: ENOENT when no file is attached.
std::optional<std::string> loopBackingFile(const std::string& name, const std::string& sysBlock = "/sys/block");

// Whether the file (st_dev, st_ino) is the backing file of an attached loop
// device (/sys/block/loop*/loop/backing_file); with `writableOnly`, of one
// attached writable (through which the file may change). A loop device without
// capacity (it can move no data) does not count.
bool fileBacksLoopDevice(dev_t device, ino_t inode, bool writableOnly = false);

}  // namespace tessarine
