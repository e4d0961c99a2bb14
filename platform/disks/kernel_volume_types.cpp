/*
 * Matches libblkid's type names exactly; a journaling type added to the mountable ones also needs
 * its option in journalFreeReadOnlyOptions, which gives an empty string for names it does not
 * know.
 */
#include "platform/disks/kernel_volume_types.h"

namespace tessarine {

bool kernelMountsVolumeType(std::string_view type) {
    return type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" || type == "btrfs";
}

std::string unmountableVolumeText(std::string_view type) {
    return std::string(type) + " volumes cannot be mounted on this system";
}

std::string journalFreeReadOnlyOptions(std::string_view type) {
    if (type == "ext3" || type == "ext4") return "noload";
    if (type == "xfs") return "norecovery";
    if (type == "btrfs") return "rescue=nologreplay";
    return {};
}

}  // namespace tessarine
