#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

// The storages the application has mounted, as the file-manager sidebar reads
// them, with the token that binds the sidebar's action requests to this state.
struct VolumeSidebarSnapshot {
    static constexpr int64_t kVersion = 1;
    static constexpr size_t kMaximumStorages = 4;

    struct NativeMount {
        std::string mountPoint;
        std::string device;
        friend bool operator==(const NativeMount&, const NativeMount&) = default;
    };

    struct Storage {
        std::string mountPoint;
        bool hasSavedPassword = false;
        // Native containers only: the first inner volume's device, and every inner volume.
        std::optional<std::string> nativeDevice;
        std::optional<std::vector<NativeMount>> nativeMounts;

        // The inner volumes: the listed ones, else the one on the storage's
        // own mount point when its device is given; none for other storages.
        std::vector<NativeMount> nativeList() const;
        // Every inner volume's mount point when there are any, else the storage's own.
        std::vector<std::string> mountPoints() const;
        friend bool operator==(const Storage&, const Storage&) = default;
    };

    int64_t version = kVersion;
    Uuid authorizationToken;
    std::vector<Storage> storages;

    // The rules both sides apply: version 1, at most four storages, every
    // mount point a valid sidebar mount point (below the mount root `root`),
    // every device a loop device or partition, none of either twice, and a
    // native storage's first inner volume standing for the storage.
    bool validate(const std::string& root) const;
    bool validate() const;
    // The first storage one of whose mount points is `mountPoint` exactly;
    // none in an invalid snapshot.
    std::optional<Storage> storage(std::string_view mountPoint, const std::string& root) const;
    std::optional<Storage> storage(std::string_view mountPoint) const;

    // Compact JSON, keys in byte order, every "/" written "\/". Throws
    // nlohmann's error for text that is not UTF-8.
    std::string encode() const;
    // Any JSON text of the stored form; none when it does not decode. Not validated.
    static std::optional<VolumeSidebarSnapshot> decode(std::string_view bytes);

    friend bool operator==(const VolumeSidebarSnapshot&, const VolumeSidebarSnapshot&) = default;
};

// The mount root as the application sees it now (its "MountRoot" setting included).
std::string sidebarMountRoot();
// `mountPoint` begins with `root` and "/", holds no NUL, and once its leading
// "/" is gone has no empty, "." or ".." component. Bytes are compared as they are.
bool isValidSidebarMountPoint(std::string_view mountPoint, const std::string& root);
// "/dev/loopN" or "/dev/loopNpM".
bool isValidSidebarDevice(std::string_view device);

}  // namespace tessarine
