/*
 * Picks the module's own mounts out of the mount table and tells whose they are. The narrower
 * tests build on the wider ones: type, then owner, then place below a root.
 */
#include "platform/files/module_mounts.h"

#include <charconv>
#include <string>

#include "platform/files/mount_root.h"
#include "platform/files/mount_table.h"

namespace tessarine {

bool isModuleMount(const MountEntry& entry) { return entry.fileSystemType == kModuleMountType; }

std::optional<uid_t> fuseMountOwner(const MountEntry& entry) {
    const std::optional<std::string> text = entry.superOption("user_id");
    if (!text) return std::nullopt;
    uid_t owner = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), owner);
    // The whole value must be a number that fits uid_t: 1000 passes, while 1000x stops early and
    // an empty or too large value sets error.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return owner;
}

bool isUserModuleMount(const MountEntry& entry, uid_t user) {
    // A mount without a readable owner compares unequal to every user, 0 included.
    return isModuleMount(entry) && fuseMountOwner(entry) == user;
}

bool isUserModuleMountBelow(const MountEntry& entry, uid_t user, std::string_view root) {
    return isUserModuleMount(entry, user) && liesBelow(entry.mountPoint, root);
}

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
