#include "platform/disks/native_disk_inventory.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <regex>

#include "engine/interface/errors/platform_error.h"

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
