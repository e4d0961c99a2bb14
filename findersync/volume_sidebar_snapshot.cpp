/*
 * Holds the rules for the snapshot of mounted storages and converts it to and from JSON. decode
 * checks only that the fields are there and have the right types; validate then checks version,
 * paths, devices and duplicates against a mount root. A decoded snapshot may thus still be
 * invalid, and the lookup by mount point validates again before it answers.
 */
#include "findersync/volume_sidebar_snapshot.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/values/compact_json.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/mount_root.h"

namespace tessarine {
namespace {

// Throws for a missing key or a value of another type, which decode turns into none. The reference
// points into the parsed document and is valid only as long as that is.
const std::string& stringAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(key);
    return found->get_ref<const std::string&>();
}

// Absent and null both mean absent.
const nlohmann::json* optionalAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Reports a wrong shape by throwing, so one bad storage makes decode refuse the whole snapshot
// instead of skipping the entry.
VolumeSidebarSnapshot::Storage decodeStorage(const nlohmann::json& object) {
    if (!object.is_object()) throw std::invalid_argument("storage");
    VolumeSidebarSnapshot::Storage storage;
    const auto saved = object.find("hasSavedPassword");
    if (saved == object.end() || !saved->is_boolean()) throw std::invalid_argument("hasSavedPassword");
    storage.hasSavedPassword = saved->get<bool>();
    storage.mountPoint = stringAt(object, "mountPoint");
    if (const auto* device = optionalAt(object, "nativeDevice")) {
        if (!device->is_string()) throw std::invalid_argument("nativeDevice");
        storage.nativeDevice = device->get<std::string>();
    }
    if (const auto* mounts = optionalAt(object, "nativeMounts")) {
        if (!mounts->is_array()) throw std::invalid_argument("nativeMounts");
        // Set before the loop so that an empty array stays distinct from an absent one: validate
        // refuses the first and accepts the second.
        storage.nativeMounts.emplace();
        for (const auto& mount : *mounts) {
            if (!mount.is_object()) throw std::invalid_argument("nativeMount");
            storage.nativeMounts->push_back({stringAt(mount, "mountPoint"), stringAt(mount, "device")});
        }
    }
    return storage;
}

}  // namespace

std::vector<VolumeSidebarSnapshot::NativeMount> VolumeSidebarSnapshot::Storage::nativeList() const {
    // The list takes precedence over the single device. A storage with only nativeDevice counts as
    // one native mount on its own mount point, and one with neither field has no native mounts.
    if (nativeMounts) return *nativeMounts;
    if (nativeDevice) return {NativeMount{mountPoint, *nativeDevice}};
    return {};
}

std::vector<std::string> VolumeSidebarSnapshot::Storage::mountPoints() const {
    // A filled list stands alone here, without adding the storage's own mount point; in a valid
    // snapshot that point is the list's first entry.
    if (!nativeMounts || nativeMounts->empty()) return {mountPoint};
    std::vector<std::string> points;
    for (const auto& mount : *nativeMounts) points.push_back(mount.mountPoint);
    return points;
}

std::string sidebarMountRoot() { return mountRoot(UserDefaults::standard().stringValue("MountRoot")); }

bool isValidSidebarMountPoint(std::string_view mountPoint, const std::string& root) {
    // What follows the root must begin with a slash. With root "/m/T", the path "/m/T2/a" leaves
    // "2/a" and fails, and "/m/T" itself leaves nothing and fails too.
    if (root.empty() || !mountPoint.starts_with(root) || mountPoint.substr(root.size()).find('/') != 0) return false;
    if (mountPoint.find('\0') != std::string_view::npos) return false;
    // The test above guarantees at least one character of root and a slash, so dropping the first
    // character stays in range.
    std::string_view rest = mountPoint.substr(1);
    while (true) {
        const size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // An empty piece comes from a doubled or a trailing slash: "/m/T/a/" ends in one and is
        // refused. Refusing "." and ".." keeps a path such as "/m/T/../x" from naming a place
        // outside the root. The root's own pieces go through the same test.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
    }
}

bool isValidSidebarDevice(std::string_view device) {
    // Accepts a loop device or a partition of one, such as "/dev/loop7" or "/dev/loop7p1", and
    // nothing like "/dev/sda1". The expression is static so that it is built only once.
    static const std::regex kDevice("^/dev/loop[0-9]+(?:p[0-9]+)?$");
    return std::regex_match(device.begin(), device.end(), kDevice);
}

bool VolumeSidebarSnapshot::validate(const std::string& root) const {
    if (version != kVersion || storages.size() > kMaximumStorages) return false;
    // Both sets span all storages, so a device or mount point may occur only once in the whole
    // snapshot. This is why a lookup by mount point has at most one match.
    std::set<std::string, std::less<>> devices;
    std::set<std::string, std::less<>> mountPointsSeen;
    for (const Storage& storage : storages) {
        if (!isValidSidebarMountPoint(storage.mountPoint, root)) return false;
        if (storage.nativeMounts) {
            // A list that is present must not be empty and must start with the storage's own mount
            // point, so both ways of naming the storage agree.
            if (storage.nativeMounts->empty() || storage.nativeMounts->front().mountPoint != storage.mountPoint)
                return false;
            // When both forms are given, the single device must be that of the first list entry.
            if (storage.nativeDevice && storage.nativeMounts->front().device != *storage.nativeDevice) return false;
        }
        for (const NativeMount& entry : storage.nativeList()) {
            if (!isValidSidebarMountPoint(entry.mountPoint, root) || !isValidSidebarDevice(entry.device) ||
                !devices.insert(entry.device).second)
                return false;
        }
        // Mount points are recorded only in this loop, so a native entry checked just above does
        // not count as its own duplicate.
        for (const std::string& point : storage.mountPoints())
            if (!isValidSidebarMountPoint(point, root) || !mountPointsSeen.insert(point).second) return false;
    }
    return true;
}

bool VolumeSidebarSnapshot::validate() const { return validate(sidebarMountRoot()); }

std::optional<VolumeSidebarSnapshot::Storage> VolumeSidebarSnapshot::storage(std::string_view mountPoint) const {
    return storage(mountPoint, sidebarMountRoot());
}

std::optional<VolumeSidebarSnapshot::Storage> VolumeSidebarSnapshot::storage(std::string_view mountPoint,
                                                                             const std::string& root) const {
    // Validates at each lookup, so callers need not do it first; an invalid snapshot answers none
    // for any mount point.
    if (!validate(root)) return std::nullopt;
    for (const Storage& storage : storages)
        for (const std::string& point : storage.mountPoints())
            if (point == mountPoint) return storage;
    return std::nullopt;
}

std::string VolumeSidebarSnapshot::encode() const {
    nlohmann::json list = nlohmann::json::array();
    for (const Storage& storage : storages) {
        nlohmann::json object{{"hasSavedPassword", storage.hasSavedPassword}, {"mountPoint", storage.mountPoint}};
        // Fields that are not set are left out instead of written as null, and an empty list is
        // still written, so decode restores the same state.
        if (storage.nativeDevice) object["nativeDevice"] = *storage.nativeDevice;
        if (storage.nativeMounts) {
            nlohmann::json mounts = nlohmann::json::array();
            for (const NativeMount& mount : *storage.nativeMounts)
                mounts.push_back({{"device", mount.device}, {"mountPoint", mount.mountPoint}});
            object["nativeMounts"] = std::move(mounts);
        }
        list.push_back(std::move(object));
    }
    const nlohmann::json document{
        {"authorizationToken", authorizationToken.text()}, {"storages", std::move(list)}, {"version", version}};
    return compactJSONText(document, JSONSolidus::escaped);
}

std::optional<VolumeSidebarSnapshot> VolumeSidebarSnapshot::decode(std::string_view bytes) {
    try {
        const nlohmann::json document = nlohmann::json::parse(bytes);
        if (!document.is_object()) return std::nullopt;
        VolumeSidebarSnapshot snapshot;
        const auto version = document.find("version");
        // Only a JSON integer is taken, so 1.0 is refused. Whether the number is a supported
        // version is left to validate.
        if (version == document.end() || !version->is_number_integer()) return std::nullopt;
        snapshot.version = version->get<int64_t>();
        const auto token = Uuid::parse(stringAt(document, "authorizationToken"));
        if (!token) return std::nullopt;
        snapshot.authorizationToken = *token;
        const auto storages = document.find("storages");
        if (storages == document.end() || !storages->is_array()) return std::nullopt;
        for (const auto& storage : *storages) snapshot.storages.push_back(decodeStorage(storage));
        // Success means well-formed, not valid; callers still need validate.
        return snapshot;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tessarine
