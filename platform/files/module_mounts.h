#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine {

// The type under which the mount table lists the file-system module's mounts
// (the host mounts with subtype=tessarine).
inline constexpr std::string_view kModuleMountType = "fuse.tessarine";

bool isModuleMount(const MountEntry& entry);

// The owner of a FUSE mount: its user_id= option, none when it has no
// readable one.
std::optional<uid_t> fuseMountOwner(const MountEntry& entry);

// Whether `entry` is one of the module's mounts owned by `user`: anyone may
// make such a mount naming any file, so only the user's own count.
bool isUserModuleMount(const MountEntry& entry, uid_t user);

// The same, of a mount point below `root` (liesBelow).
bool isUserModuleMountBelow(const MountEntry& entry, uid_t user, std::string_view root);

struct ModuleMounts {
    std::vector<MountEntry> mounts;  // in the table's order
    // False when a line was no mountinfo line (it is skipped): a reader that
    // must see every mount takes such a table for unreadable.
    bool wellFormed = true;
};

// The module's mounts in a mountinfo text.
ModuleMounts moduleMountsInMountInfo(std::string_view mountInfo);

// The module's mounts in this process's mount table (currentMountTable);
// nothing, with errno set, when the table cannot be read.
std::optional<ModuleMounts> currentModuleMounts();

}  // namespace tessarine
