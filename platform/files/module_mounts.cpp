#include "platform/files/module_mounts.h"

#include "platform/files/mount_table.h"

namespace tessarine {

bool isModuleMount(const MountEntry& entry) { return entry.fileSystemType == kModuleMountType; }

ModuleMounts moduleMountsInMountInfo(std::string_view mountInfo) {
    ModuleMounts found;
    while (!mountInfo.empty()) {
        const size_t end = mountInfo.find('\n');
        const std::string_view line = mountInfo.substr(0, end);
        mountInfo.remove_prefix(end == std::string_view::npos ? mountInfo.size() : end + 1);
        std::optional<MountEntry> entry = parseMountInfoLine(line);
        if (!entry)
            found.wellFormed = false;
        else if (isModuleMount(*entry))
            found.mounts.push_back(std::move(*entry));
    }
    return found;
}

std::optional<ModuleMounts> currentModuleMounts() {
    const MountTableText table = currentMountTable();
    if (!table.text) return std::nullopt;
    return moduleMountsInMountInfo(*table.text);
}

}  // namespace tessarine
