/*
 * Refuses to let a native mount go while another session's container lies on one of its mounted
 * volumes. The check first narrows the mount table to the entries of the snapshot's volumes, then
 * reads the other session records in the record folder and compares their sources, by device
 * number and by path, with those entries. Both steps judge the same reading of the table. Nothing
 * is changed on the way: the outcome is a plain return or an exception.
 */
#include "app/volumes/system/native_dependent_storages.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "app/volumes/mount_error.h"
#include "app/volumes/volume_texts.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

// The volumes of the snapshot the table shows mounted as recorded; ESTALE
// for a point the table shows ambiguous or holding something else.
std::vector<std::string> mountedPoints(const NativeSessionSnapshot& snapshot,
                                       const std::vector<KernelMountTable::Entry>& table) {
    std::vector<std::string> points;
    for (const NativeTVCVolume& volume : snapshot.volumes) {
        const std::string point = volume.mountURL.path();
        const KernelMountTable::Entry* found = nullptr;
        for (const KernelMountTable::Entry& entry : table) {
            if (entry.point != point) continue;
            // The search goes on after the first match just to find a second one: with two mounts
            // on a point, the record cannot say which is meant.
            if (found) throw PlatformError::posix(ESTALE);
            found = &entry;
        }
        // A recorded volume that is no longer mounted is not an error; it adds no point, so
        // nothing is tested against it.
        if (!found) continue;
        if (found->source != volume.device || found->filesystem != volume.filesystem) {
            throw PlatformError::posix(ESTALE);
        }
        points.push_back(point);
    }
    return points;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) throw PlatformError::posix(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the string and vector work in between may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) throw PlatformError::posix(errno);
    return names;
}

bool liesOnMount(const std::string& path, const std::string& point) {
    if (point.empty()) return false;
    // Appending a slash to the root would give "//", a prefix that ordinary absolute paths do not
    // have.
    if (point == "/") return true;
    // The added slash keeps the match to whole components: /m/a holds /m/a/x but not /m/ab.
    return path == point || path.starts_with(point + "/");
}

bool dependsOn(const NativeSessionSnapshot& record, const std::vector<KernelMountTable::Entry>& entries) {
    // A current registration is preferred to a retired one. With neither there is no device
    // number, and the path comparison decides alone.
    const SectorProbeRegistration* registration =
        record.registration ? &*record.registration
                            : (record.retiredRegistration ? &*record.retiredRegistration : nullptr);
    const std::optional<uint64_t> device =
        registration ? std::optional<uint64_t>(registration->sourceDevice) : std::nullopt;
    const std::string source = lexicallyNormalPath(record.sourceURL.path());
    for (const KernelMountTable::Entry& entry : entries) {
        // The device number also catches a source whose path does not name the mount point, as
        // through a symbolic link. An entry whose identifier is 0 is left to the path test.
        if (device && entry.deviceIdentifier != 0 && entry.deviceIdentifier == *device) return true;
        if (liesOnMount(source, lexicallyNormalPath(entry.point))) return true;
    }
    return false;
}

}  // namespace

// Works on the text alone and does not resolve symbolic links. "/a/./b/../c/" gives "/a/c", since
// ".." takes the kept "b" away; "/../x" gives "/x", while "../../x" stays as it is.
std::string lexicallyNormalPath(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (piece != ".." || !absolute) {
            kept.push_back(piece);
        }
    }
    std::string joined = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) joined += (i == 0 ? "" : "/") + kept[i];
    return joined.empty() ? "." : joined;
}

void ensureNoDependentNativeStorages(const NativeSessionSnapshot& snapshot, const StorageURL& recordURL,
                                     const StorageURL& mountURL, const std::vector<KernelMountTable::Entry>& table) {
    const std::vector<std::string> points = mountedPoints(snapshot, table);
    std::vector<KernelMountTable::Entry> entries;
    for (const KernelMountTable::Entry& entry : table) {
        if (std::find(points.begin(), points.end(), entry.point) != points.end()) entries.push_back(entry);
    }
    const StorageURL folder = recordURL.deletingLastPathComponent();
    for (const std::string& name : folderEntries(folder.path())) {
        const StorageURL file = StorageURL::fileURL(folder.path() + "/" + name);
        if (file.pathExtension() != "json") continue;
        // Cuts the five characters of ".json", which the extension test has just confirmed. A name
        // that is not a UUID is passed over, as is the snapshot's own record.
        const std::optional<Uuid> requestID = Uuid::parse(name.substr(0, name.size() - 5));
        if (!requestID || *requestID == snapshot.requestID) continue;
        // An error from the reader leaves the whole check, so an unreadable record stops the
        // retirement instead of counting as independent.
        const NativeSessionSnapshot record = readNativeSessionRecord(file, *requestID);
        if (record.phase == NativeTVCSessionPhase::closed) continue;
        if (dependsOn(record, entries)) {
            throw MountError::ejectFailed(mountURL.lastPathComponent(),
                                          std::string(localizedVolumeText(kDependentStoragesText)));
        }
    }
}

void ensureNoDependentNativeStorages(const NativeSessionSnapshot& snapshot, const StorageURL& recordURL,
                                     const StorageURL& mountURL) {
    ensureNoDependentNativeStorages(snapshot, recordURL, mountURL, KernelMountTable::scan());
}

}  // namespace tessarine
