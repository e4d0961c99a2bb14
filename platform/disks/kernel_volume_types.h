#pragma once

// The volumes this system leaves to the kernel (the native route's inner
// volumes), and how they are mounted read-only without writing anything.

#include <string>
#include <string_view>

namespace tessarine {

// ext2, ext3, ext4, xfs and btrfs: libblkid's names, which the disk tool
// keeps for them.
bool kernelMountsVolumeType(std::string_view type);

// The refusal of a device that holds no volume at all.
inline constexpr const char* kNoMountableVolumeText = "The device holds no volume that can be mounted on this system";

// The refusal of a volume of any other type, the type spelled as the disk
// tool spells it: "<type> volumes cannot be mounted on this system".
std::string unmountableVolumeText(std::string_view type);

// The file-system options of a read-only mount that never replays a journal
// (a dirty journal must neither fail the mount nor be written): "noload"
// for ext3/ext4, "norecovery" for xfs, "rescue=nologreplay" for btrfs;
// empty for ext2, which keeps no journal.
std::string journalFreeReadOnlyOptions(std::string_view type);

}  // namespace tessarine
