#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "findersync/volume_sidebar_snapshot.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

// What a mounted storage volume was opened from: the storage file, or a
// native container's inner volume, which names no file.
struct VolumeSidebarSource {
    static constexpr std::string_view kNativeVolumeURL = "tessarinemount://native-volume";

    // Empty for a native inner volume.
    std::string filePath;

    static VolumeSidebarSource nativeVolume() { return {}; }
    bool isNativeVolume() const { return filePath.empty(); }
    // "file://" and the encoded path, or the native marker.
    std::string url() const;
    friend bool operator==(const VolumeSidebarSource&, const VolumeSidebarSource&) = default;
};

// Normalised mount point → source. Keys compare as bytes.
using VolumeSidebarSources = std::map<std::string, VolumeSidebarSource>;

struct VolumeSidebarDiscovery {
    // Only a snapshot that passed validation.
    std::optional<VolumeSidebarSnapshot> snapshot;
    VolumeSidebarSources sources;
};

// Where discovery reads the system. The defaults read this process's state.
struct VolumeSidebarDiscoveryPorts {
    std::function<std::optional<VolumeSidebarSnapshot>()> loadSnapshot;
    // A mountinfo text; null when the table cannot be read.
    std::function<std::shared_ptr<const std::string>()> mountTable;
    // The mount that holds a path, as the kernel reports it for that path.
    std::function<std::optional<MountEntry>(const std::string&)> mountHolding;
    std::function<std::string()> mountRoot;
    uid_t user = 0;

    static VolumeSidebarDiscoveryPorts live();
};

// The storage volumes of the mount table: "fuse.tessarine" mounts of `user`
// whose normalised mount point lies below `root`, each with the storage file
// its source names (a file URL or an absolute path; others are left out). A
// later mount on the same point wins.
VolumeSidebarSources scanMountedStorages(std::string_view mountTable, const std::string& root, uid_t user);

// The validated snapshot, the scan, and each native inner volume of the
// snapshot whose mount point the kernel shows mounted from its device.
// Nothing is cached, written or logged; every failure leaves its part empty.
VolumeSidebarDiscovery discoverMountedStorages(const VolumeSidebarDiscoveryPorts& ports);

}  // namespace tessarine
