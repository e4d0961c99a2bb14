#pragma once

// The disks and their partitions as records, gathered from sysfs,
// block-device ioctls, the mount table and libblkid. Device names are the
// kernel's ("loop7", "loop7p2"); a loop device is a virtual disk on the bus
// "Disk Image". File-system types are libblkid's, except vfat → "msdos" and
// hfsplus → "hfs"; UUIDs and labels are as libblkid reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/mount_table.h"

namespace tessarine {

// Where the adapter looks; tests may point the mount table elsewhere.
struct DiskInventorySources {
    std::string sysClassBlock = "/sys/class/block";  // every device, whole or partition
    std::string sysBlock = "/sys/block";             // whole disks only
    std::string deviceRoot = "/dev";
    std::string mountInfoPath = kProcessMountTable;
};

// One device: a whole disk or one of its partitions.
struct DiskFacts {
    std::string identifier;         // "DeviceIdentifier": loop7, loop7p2
    std::string node;               // "DeviceNode": /dev/loop7p2
    bool wholeDisk = false;         // "WholeDisk"
    std::string parentWholeDisk;    // "ParentWholeDisk": the disk itself for a whole disk
    std::string virtualOrPhysical;  // "VirtualOrPhysical": "Virtual" for loop devices, else "Physical"
    std::string busProtocol;        // "BusProtocol": "Disk Image" for loop devices
    uint64_t size = 0;              // "IOKitSize" and "Size", in bytes
    bool writable = false;          // "WritableMedia"
    // "Content": a whole disk's partition scheme ("GUID_partition_scheme",
    // "FDisk_partition_scheme"), else its file-system type; a partition's
    // type ("EFI", "Apple_APFS", "Apple_HFS", "Microsoft Basic Data",
    // "Linux Filesystem", other GPT type GUIDs upper-cased, MBR types as
    // "0xNN"). Empty when nothing is known.
    std::string content;
    std::optional<std::string> fileSystemType;  // "FilesystemType"
    std::optional<std::string> volumeUUID;      // "VolumeUUID"
    std::optional<std::string> volumeName;      // "VolumeName"
    std::optional<std::string> mountPoint;      // "MountPoint"; none when not mounted
    std::vector<DiskFacts> partitions;          // a whole disk's, in partition-number order

    friend bool operator==(const DiskFacts&, const DiskFacts&) = default;
};

// The facts of one device named like "loop7" or "loop7p2" (a device path
// "/dev/loop7" is accepted too); a whole disk comes with its partitions. None
// when there is no such block device. Facts that need the device opened
// (libblkid, the size and read-only ioctls) fall back to sysfs or stay
// unknown when it cannot be opened.
std::optional<DiskFacts> diskFacts(std::string_view device, const DiskInventorySources& sources = {});

// Every whole disk with a medium (size above zero), sorted by name, each with
// its partitions.
std::vector<DiskFacts> wholeDisks(const DiskInventorySources& sources = {});

}  // namespace tessarine
