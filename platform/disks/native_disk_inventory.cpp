#include "platform/disks/native_disk_inventory.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <regex>

#include "base/errors/platform_error.h"

namespace tessarine::TVCNativeDiskInventory {
namespace {

constexpr size_t kMaximumInfoBytes = 1'048'576;
constexpr uint64_t kMaximumLength = 9'223'372'036'854'775'807ULL;

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// The top-level dictionary; ESTALE for another top level.
Plist parsedDictionary(std::span<const uint8_t> data) {
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &root);
    Plist owned(root);
    if (!root) throw PlatformError(kPropertyListErrorDomain, EINVAL, "not a property list");
    if (plist_get_node_type(root) != PLIST_DICT) fail(ESTALE);
    return owned;
}

plist_t item(const Plist& dictionary, const char* key) {
    return plist_dict_get_item(static_cast<plist_t>(dictionary.get()), key);
}

std::optional<std::string> text(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    return std::string(value, length);
}

// Only a genuine Boolean counts.
std::optional<bool> boolean(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// An unsigned integer; a negative one reads as a value beyond any length.
std::optional<uint64_t> size(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

std::string lowered(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return value;
}

bool accepted(const std::string& type) {
    for (const char* name : {"apfs", "hfs", "exfat", "msdos", "ntfs", "ext2", "ext3", "ext4", "xfs", "btrfs"})
        if (type == name) return true;
    return false;
}

}  // namespace

std::optional<FileSystem> fileSystem(std::span<const uint8_t> data, std::string_view device, bool allowMounted) {
    static const std::regex kDevice("^/dev/loop[0-9]+(p[0-9]+)?$");
    if (!std::regex_match(device.begin(), device.end(), kDevice)) fail(ESTALE);
    if (data.size() > kMaximumInfoBytes) fail(ESTALE);
    const Plist info = parsedDictionary(data);
    if (text(item(info, "DeviceNode")) != std::string(device)) fail(ESTALE);
    plist_t typeNode = item(info, "FilesystemType");
    if (!typeNode) return std::nullopt;
    const auto type = text(typeNode);
    if (!type) fail(ESTALE);
    if (type->empty()) return std::nullopt;
    if (!accepted(lowered(*type))) fail(ENOTSUP);
    std::optional<std::string> mountPoint;
    if (plist_t node = item(info, "MountPoint")) {
        mountPoint = text(node);
        if (!mountPoint) fail(ESTALE);
        if (mountPoint->empty()) mountPoint.reset();
    }
    if (mountPoint && !allowMounted) fail(EBUSY);
    std::optional<std::string> uuid;
    if (plist_t node = item(info, "VolumeUUID")) {
        uuid = text(node);
        if (!uuid || uuid->empty()) fail(ESTALE);
    } else if (lowered(*type) != "ntfs") {
        fail(ESTALE);
    }
    return FileSystem{*type, uuid, mountPoint};
}

void validateSourceImage(std::span<const uint8_t> data, std::string_view device, uint64_t length, bool writable) {
    static const std::regex kWholeDisk("^loop[0-9]+$");
    if (!device.starts_with("/dev/")) fail(ESTALE);
    const std::string identifier(device.substr(5));
    if (!std::regex_match(identifier, kWholeDisk)) fail(ESTALE);
    if (data.size() > kMaximumInfoBytes) fail(ESTALE);
    const Plist info = parsedDictionary(data);
    if (text(item(info, "DeviceNode")) != std::string(device)) fail(ESTALE);
    if (text(item(info, "DeviceIdentifier")) != identifier) fail(ESTALE);
    if (boolean(item(info, "WholeDisk")) != true) fail(ESTALE);
    if (text(item(info, "VirtualOrPhysical")) != "Virtual") fail(ESTALE);
    if (text(item(info, "BusProtocol")) != "Disk Image") fail(ESTALE);
    if (size(item(info, "IOKitSize")) != length || length < 1 || length > kMaximumLength) fail(ESTALE);
    if (boolean(item(info, "WritableMedia")) != writable) fail(EROFS);
    if (plist_t node = item(info, "Mounted")) {
        const auto mounted = boolean(node);
        if (!mounted) fail(ESTALE);
        if (*mounted) fail(EBUSY);
    }
}

}  // namespace tessarine::TVCNativeDiskInventory

namespace tessarine::TVCNativeDiskInventory {
namespace {

constexpr size_t kMaximumListBytes = 10'485'760;

// A non-empty list whose every element is a dictionary, or none.
std::optional<std::vector<plist_t>> dictionaries(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    std::vector<plist_t> items;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        plist_t entry = plist_array_get_item(node, i);
        if (plist_get_node_type(entry) != PLIST_DICT) return std::nullopt;
        items.push_back(entry);
    }
    return items;
}

std::optional<std::string> textOf(plist_t dictionary, const char* key) {
    return text(plist_dict_get_item(dictionary, key));
}

bool matches(const std::string& value, const std::string& prefix, char separator) {
    if (value.size() <= prefix.size() + 1 || !value.starts_with(prefix) || value[prefix.size()] != separator)
        return false;
    return std::all_of(value.begin() + long(prefix.size()) + 1, value.end(),
                       [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool wholeDiskName(const std::string& value) {
    return value.size() > 4 && value.starts_with("loop") &&
           std::all_of(value.begin() + 4, value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> candidates(std::span<const uint8_t> data, std::string_view device, bool requireCompleteAPFS) {
    if (!device.starts_with("/dev/")) fail(EINVAL);
    const std::string identifier(device.substr(5));
    if (!wholeDiskName(identifier)) fail(EINVAL);
    if (data.size() > kMaximumListBytes) fail(EINVAL);
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &root);
    const Plist owned(root);
    if (!root) throw PlatformError(kPropertyListErrorDomain, EINVAL, "not a property list");
    if (plist_get_node_type(root) != PLIST_DICT) fail(EINVAL);
    const auto all = dictionaries(plist_dict_get_item(root, "AllDisksAndPartitions"));
    if (!all) fail(EINVAL);

    plist_t whole = nullptr;
    for (plist_t entry : *all) {
        if (textOf(entry, "DeviceIdentifier") != identifier) continue;
        if (whole) fail(EINVAL);
        whole = entry;
    }
    if (!whole) fail(EINVAL);
    std::vector<plist_t> walk{whole};
    if (plist_t partitions = plist_dict_get_item(whole, "Partitions")) {
        const auto list = dictionaries(partitions);
        if (!list) fail(EINVAL);
        walk.insert(walk.end(), list->begin(), list->end());
    }

    std::vector<std::string> known{identifier}, found, stores, covered;
    const auto isKnown = [&](const std::string& name) {
        return std::find(known.begin(), known.end(), name) != known.end();
    };
    for (plist_t entry : walk) {
        const auto name = textOf(entry, "DeviceIdentifier");
        if (plist_dict_get_size(entry) == 0 || !name) fail(EINVAL);
        if (*name != identifier) {
            if (!matches(*name, identifier, 'p') || isKnown(*name)) fail(EINVAL);
            known.push_back(*name);
        }
        const auto content = textOf(entry, "Content");
        if (content != "EFI") found.push_back(*name);
        if (content == "Apple_APFS") stores.push_back(*name);
    }

    for (plist_t container : *all) {
        const auto physical = dictionaries(plist_dict_get_item(container, "APFSPhysicalStores"));
        if (!physical || physical->empty()) continue;
        const bool ours = std::all_of(physical->begin(), physical->end(), [&](plist_t store) {
            const auto name = textOf(store, "DeviceIdentifier");
            return name && isKnown(*name);
        });
        if (!ours) continue;
        const auto containerName = textOf(container, "DeviceIdentifier");
        if (!containerName || !wholeDiskName(*containerName) || *containerName == identifier) fail(EINVAL);
        const auto volumes = dictionaries(plist_dict_get_item(container, "APFSVolumes"));
        if (!volumes) fail(EINVAL);
        for (plist_t store : *physical) covered.push_back(*textOf(store, "DeviceIdentifier"));
        std::vector<std::string> seen;
        for (plist_t volume : *volumes) {
            const auto name = textOf(volume, "DeviceIdentifier");
            if (plist_dict_get_size(volume) == 0 || !name || !matches(*name, *containerName, 'p') ||
                std::find(seen.begin(), seen.end(), *name) != seen.end())
                fail(EINVAL);
            seen.push_back(*name);
            found.push_back(*name);
        }
    }
    if (requireCompleteAPFS)
        for (const auto& store : stores)
            if (std::find(covered.begin(), covered.end(), store) == covered.end()) fail(EAGAIN);

    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace tessarine::TVCNativeDiskInventory
