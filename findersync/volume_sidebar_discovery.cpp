/*
 * Finds the mounted storage volumes and merges two kinds of evidence into one map keyed by mount
 * point. The mount table gives the volumes opened from a storage file; the snapshot gives the
 * native inner volumes, each confirmed by asking which mount holds its path. The system is read
 * through the ports, which live() binds to this process.
 */
#include "findersync/volume_sidebar_discovery.h"

#include <unistd.h>

#include "findersync/volume_sidebar_store.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_table.h"
#include "platform/files/path_names.h"
#include "platform/url/url_components.h"

namespace tessarine {
namespace {

// The storage file a mount's source names: the path of a local file URL, or
// an absolute path as it stands.
std::optional<std::string> sourceFilePath(const std::string& source) {
    // A source that parses as a URL is judged only as one and never falls through to the plain
    // path test.
    if (URLComponents::parse(source)) return localFilePath(source);
    if (source.starts_with('/')) return source;
    return std::nullopt;
}

}  // namespace

std::string VolumeSidebarSource::url() const {
    if (isNativeVolume()) return std::string(kNativeVolumeURL);
    return "file://" + percentEncoded(filePath);
}

VolumeSidebarDiscoveryPorts VolumeSidebarDiscoveryPorts::live() {
    VolumeSidebarDiscoveryPorts ports;
    ports.loadSnapshot = [] { return readVolumeSidebarSnapshot(); };
    ports.mountTable = [] { return currentMountTable().text; };
    ports.mountHolding = [](const std::string& path) { return mountEntryHolding(path); };
    ports.mountRoot = [] { return sidebarMountRoot(); };
    // The user is fixed when the ports are made, while the functions above read the system anew at
    // each discovery.
    ports.user = ::getuid();
    return ports;
}

VolumeSidebarSources scanMountedStorages(std::string_view mountTable, const std::string& root, uid_t user) {
    VolumeSidebarSources sources;
    forEachMountInfoLine(mountTable, [&](std::optional<MountEntry> entry) {
        if (!entry || !isUserModuleMount(*entry, user)) return;
        // The key must be normalised because the menu code looks sources up by a normalised path.
        const std::string mountPoint = normalizePath(entry->mountPoint);
        if (!isValidSidebarMountPoint(mountPoint, root)) return;
        const std::optional<std::string> path = sourceFilePath(entry->source);
        if (!path) return;
        sources[mountPoint] = VolumeSidebarSource{*path};
    });
    return sources;
}

VolumeSidebarDiscovery discoverMountedStorages(const VolumeSidebarDiscoveryPorts& ports) {
    VolumeSidebarDiscovery found;
    const std::string root = ports.mountRoot();
    found.snapshot = ports.loadSnapshot();
    // An invalid snapshot is dropped before its storages are used. The scan below still runs, so
    // volumes opened from a file stay known without it.
    if (found.snapshot && !found.snapshot->validate(root)) found.snapshot.reset();
    if (const std::shared_ptr<const std::string> table = ports.mountTable())
        found.sources = scanMountedStorages(*table, root, ports.user);
    if (!found.snapshot) return found;
    for (const VolumeSidebarSnapshot::Storage& storage : found.snapshot->storages) {
        for (const VolumeSidebarSnapshot::NativeMount& entry : storage.nativeList()) {
            // A folder left behind by an ejected volume lies on its parent:
            // that mount's point and source differ, and the entry is left out.
            const std::optional<MountEntry> mounted = ports.mountHolding(entry.mountPoint);
            // Comparing the device as well leaves out an entry whose mount point now holds a
            // different volume.
            if (!mounted || mounted->mountPoint != entry.mountPoint || mounted->source != entry.device) continue;
            // Runs after the scan, so a confirmed native volume replaces a scanned source on the
            // same mount point.
            found.sources[entry.mountPoint] = VolumeSidebarSource::nativeVolume();
        }
    }
    return found;
}

}  // namespace tessarine
