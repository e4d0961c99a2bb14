/*
 * Turns a mounted volume into the texts, figures and process list that describe it. The source
 * name's extension decides whether the storage counts as an archive, and with that which figures
 * are measured. Path display and process listing both walk the result of mountPoints.
 * loadMountedStorageSnapshot gathers the changing values in one pass, and leaves a space, size or
 * encryption value it could not get empty instead of failing.
 */
#include "app/ui/mount/mounted_storage_properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "app/records/saved_passwords.h"
#include "app/runtime/localized_order.h"
#include "base/values/storage_names.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

constexpr const char* kUnavailableText = "Unavailable";

// The extension checks work on this name, so a cloud storage is judged by its display name and a
// local one by its container path.
std::string sourceName(const MountedVolume& volume) {
    return volume.cloudLocator ? volume.cloudLocator->displayName : volume.containerPath;
}

// "/Volumes/Data/" gives "Data", while "/" alone gives an empty name. Without a slash, rfind
// returns npos, and npos + 1 wraps to 0, which keeps the whole string.
std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('/') + 1);
}

}  // namespace

const MountedStoragePropertiesSnapshot& MountedStoragePropertiesSnapshot::empty() {
    static const MountedStoragePropertiesSnapshot none;
    return none;
}

MountedStorageDescription describeMountedStorage(const MountedVolume& volume) {
    const std::string name = sourceName(volume);
    MountedStorageDescription description;
    description.isArchive = hasArchiveExtension(name);
    description.storageType = description.isArchive         ? "TVA archive (.tva)"
                              : hasContainerExtension(name) ? "TVC container (.tvc)"
                                                            : "Tessarine storage";
    description.sourceDescription = volume.cloudLocator
                                        ? std::string(cloudProviderDisplayName(volume.cloudLocator->provider)) +
                                              " \u2014 " + volume.cloudLocator->displayName
                                        : volume.containerPath;
    return description;
}

// The result is never empty: without inner volumes it holds the volume's own mount point.
std::vector<std::string> mountPoints(const MountedVolume& volume) {
    if (volume.nativeVolumes.empty()) return {volume.mountPoint};
    std::vector<std::string> points;
    for (const NativeTVCVolume& inner : volume.nativeVolumes) points.push_back(inner.mountURL.path());
    return points;
}

// The first mount point that contains the path wins. With the single mount point "/Volumes/Data",
// "/Volumes/Data/a.txt" becomes "/a.txt"; with two inner volumes it becomes "Data:/a.txt".
std::string displayPath(const std::string& path, const MountedVolume& volume) {
    const std::string normalizedPath = normalizePath(path);
    for (const std::string& mountPoint : mountPoints(volume)) {
        const std::string root = normalizePath(mountPoint);
        // An empty root would turn the prefix test below into "/" and match every absolute path.
        if (root.empty()) continue;
        std::string relative;
        if (normalizedPath == root) {
            relative = "/";
        } else if (root == "/") {
            relative = normalizedPath;
        } else if (normalizedPath.starts_with(root + "/")) {
            // The added slash keeps "/Volumes/Data2/x" from matching "/Volumes/Data". Cutting only
            // the root's length leaves the leading slash in the result.
            relative = normalizedPath.substr(root.size());
        } else {
            continue;
        }
        return volume.nativeVolumes.size() >= 2 ? lastComponent(mountPoint) + ":" + relative : relative;
    }
    return path;
}

// The set both sorts and removes duplicates, after the case change: "hfs", "apfs" and "APFS" give
// "APFS, HFS".
std::string fileSystemDescription(const MountedVolume& volume) {
    std::set<std::string> names;
    for (const NativeTVCVolume& inner : volume.nativeVolumes) {
        std::string name = inner.filesystem;
        // The parameter is unsigned char because toupper is undefined for negative values other
        // than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        names.insert(std::move(name));
    }
    if (names.empty()) return kUnavailableText;
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

std::optional<uint64_t> storageFileSize(const MountedVolume& volume) {
    if (!hasArchiveExtension(sourceName(volume)) || volume.cloudLocator) return std::nullopt;
    struct stat facts {};
    // Without flags a symbolic link is followed, so the size is that of its target.
    if (::fstatat(AT_FDCWD, volume.containerPath.c_str(), &facts, 0) != 0) return std::nullopt;
    if (!S_ISREG(facts.st_mode) || facts.st_size < 0) return std::nullopt;
    return uint64_t(facts.st_size);
}

SpaceFigures spaceFigures(const std::string& mountPoint) {
    struct statvfs facts {};
    if (::statvfs(mountPoint.c_str(), &facts) != 0) return {};
    // statvfs counts blocks in units of f_frsize. Widening before the multiplication keeps the
    // product in 64 bits.
    const uint64_t total = uint64_t(facts.f_blocks) * facts.f_frsize;
    const uint64_t free = uint64_t(facts.f_bavail) * facts.f_frsize;
    // Blocks reserved for privileged users count as used. With 1000 blocks of 4096 bytes and 200
    // available, 819200 are free and 3276800 used. The comparison keeps the unsigned subtraction
    // from wrapping.
    return {free > total ? 0 : total - free, free};
}

std::vector<MountedStorageProcess> mountedStorageProcesses(const MountedVolume& volume,
                                                           const OpenFileProcessLister& list) {
    std::map<int32_t, MountedStorageProcess> byPid;
    for (const std::string& mountPoint : mountPoints(volume)) {
        for (MountedStorageProcess& found : list(mountPoint)) {
            // For a known pid try_emplace changes nothing, so the merge below still finds the
            // earlier entry.
            auto [entry, added] = byPid.try_emplace(found.pid, found);
            if (!added) {
                // The earlier paths are set aside before the assignment replaces the entry; the
                // other fields then come from the latest report.
                std::vector<std::string> paths = std::move(entry->second.openPaths);
                paths.insert(paths.end(), found.openPaths.begin(), found.openPaths.end());
                entry->second = std::move(found);
                entry->second.openPaths = std::move(paths);
            }
            std::vector<std::string>& paths = entry->second.openPaths;
            // std::unique removes only adjacent duplicates, so the paths must be sorted first.
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        }
    }
    std::vector<std::pair<std::string, MountedStorageProcess>> keyed;
    for (auto& [pid, process] : byPid)
        keyed.emplace_back(localizedCaseInsensitiveKey(process.name), std::move(process));
    // Ties keep the pid order the table gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MountedStorageProcess> processes;
    for (auto& [key, process] : keyed) processes.push_back(std::move(process));
    return processes;
}

MountedStoragePropertiesSnapshot loadMountedStorageSnapshot(const MountedVolume& volume,
                                                            const Uuid& passwordIdentifier) {
    MountedStoragePropertiesSnapshot snapshot;
    if (!hasArchiveExtension(sourceName(volume))) {
        const SpaceFigures space = spaceFigures(volume.mountPoint);
        snapshot.usedBytes = space.usedBytes;
        snapshot.freeBytes = space.freeBytes;
    }
    snapshot.hasSavedPassword = SavedPasswordStore::hasPassword(passwordIdentifier);
    snapshot.processes = mountedStorageProcesses(volume);
    // Taken after the process listing, so a set time means that the list was sampled.
    snapshot.sampledAt = std::chrono::system_clock::now();
    snapshot.fileBytes = storageFileSize(volume);
    if (volume.nativeGeometry) {
        // An exception here costs only the encryption text; the rest of the snapshot is still
        // returned.
        try {
            snapshot.encryptionDescription = volume.nativeGeometry->encryptionDescription();
        } catch (const std::exception&) {
        }
    }
    return snapshot;
}

}  // namespace tessarine
