#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine {

// The type under which the mount table lists the file-system module's mounts
// (the host mounts with subtype=tessarine).
inline constexpr std::string_view kModuleMountType = "fuse.tessarine";

bool isModuleMount(const MountEntry& entry);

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
