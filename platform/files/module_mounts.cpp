#include "platform/files/module_mounts.h"

#include "platform/files/mount_table.h"

namespace tessarine {

bool isModuleMount(const MountEntry& entry) { return entry.fileSystemType == kModuleMountType; }

ModuleMounts moduleMountsInMountInfo(std::string_view mountInfo) {
    ModuleMounts found;
    forEachMountInfoLine(mountInfo, [&](std::optional<MountEntry> entry) {
        if (!entry)
            found.wellFormed = false;
        else if (isModuleMount(*entry))
            found.mounts.push_back(std::move(*entry));
    });
    return found;
}

std::optional<ModuleMounts> currentModuleMounts() {
    const MountTableText table = currentMountTable();
    if (!table.text) return std::nullopt;
    return moduleMountsInMountInfo(*table.text);
}

}  // namespace tessarine
