/*
 * Finds a block device's directory in sysfs by its major and minor numbers, steps up from
 * partition to disk, then reads the disk's flag and its path.
 */
#include "platform/disks/removable_drives.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace tessarine {

bool isRemovableDrive(uint64_t device, const std::string& sysRoot) {
    const std::string link =
        sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved)) return false;
    std::string disk = resolved;
    struct stat status {};
    // A partition's directory holds a "partition" file and lies inside its disk's: ".../sda/sda1"
    // becomes ".../sda".
    if (::stat((disk + "/partition").c_str(), &status) == 0) disk = disk.substr(0, disk.rfind('/'));
    std::ifstream removable(disk + "/removable");
    char flag = '0';
    if (removable >> flag && flag == '1') return true;
    // A USB device's sysfs path passes its bus: …/usb1/1-2/1-2:1.0/host6/….
    return disk.find("/usb") != std::string::npos;
}

}  // namespace tessarine
