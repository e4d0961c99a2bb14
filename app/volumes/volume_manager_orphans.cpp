// Start-up removal of what an earlier process left attached or mounted:
// storage images, module mounts and cloud proxy files that nothing claims.

#include <algorithm>
#include <functional>

#include "app/runtime/blocking_work.h"
#include "app/runtime/cloud_domain_folder.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "base/values/storage_names.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "platform/files/mount_root.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// Compared without the dot and case-sensitively, since extensionOf() returns the bare text after
// the last dot.
constexpr std::string_view kProxyExtension = "tvmproxy";
constexpr auto kOrphanDetachTimeout = 20s;

template <class D>
VolumeManager::System::Duration toolTimeout(D duration) {
    // Converts a chrono literal to the duration type the host calls take. duration_cast cuts
    // towards zero should that type be coarser than the value given.
    return std::chrono::duration_cast<VolumeManager::System::Duration>(duration);
}

std::string lastComponent(const std::string& path) {
    // "/mnt/Data" gives "Data" and a name without a slash comes back whole; a path that ends in a
    // slash gives an empty string.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text after the last dot of the last path component; empty without one.
std::string extensionOf(const std::string& path) {
    // Going through the last component first keeps a dot in a folder name out of it: "/a.b/disk"
    // has no extension, while "/a.b/disk.old.tvmproxy" gives "tvmproxy". A name that ends in a dot
    // gives an empty string, just like one without a dot.
    const std::string name = lastComponent(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The storage file a module mount's source names: an absolute path, or the
// path of a file URL; none for anything else.
std::optional<std::string> storagePathOfSource(const std::string& source) {
    // A plain path is returned before any URL parsing, so a "%" in a file name stays as it is.
    if (source.starts_with("/")) return source;
    if (std::optional<StorageURL> url = StorageURL::parse(source); url && url->isFileURL()) return url->path();
    return std::nullopt;
}

// What the running process itself holds: its mounted volumes, the mounts in
// progress and the local source claims. Never touched, so that a removal that
// runs after start-up cannot eject another storage of this process.
struct HeldByThisProcess {
    // Holds storage files, proxy backing files and the keys of mounts in progress together, since
    // a match on any of them is reason enough to leave an item alone.
    std::set<std::string> paths;
    std::set<std::string> mountPoints;

    bool holdsImage(const AttachedImage& image) const {
        // Either match is enough: the file may be claimed before anything is mounted from it. A
        // missing path or mount point matches nothing.
        return (image.path && paths.contains(*image.path)) ||
               (image.mountPoint && mountPoints.contains(*image.mountPoint));
    }
    bool holdsMount(const ExistingFSKitMount& mount, const std::optional<std::string>& storagePath) const {
        return mountPoints.contains(mount.mountPoint) || paths.contains(mount.source) ||
               (storagePath && paths.contains(*storagePath));
    }
};

// Builds a fresh picture at each call. The removal passes call it anew for every item that gets
// this far, because they wait between items and a mount may begin meanwhile; a set built once at
// the start would miss it.
HeldByThisProcess heldBy(const VolumeManager& manager) {
    HeldByThisProcess held;
    for (const MountedVolume& volume : manager.volumes()) {
        held.paths.insert(volume.containerPath);
        // For a volume with a backing image, the attached image is listed under that file and not
        // under the container path, so both go in.
        if (volume.backingImagePath) held.paths.insert(*volume.backingImagePath);
        if (!volume.mountPoint.empty()) held.mountPoints.insert(volume.mountPoint);
        // A native session can have several volumes, each with its own mount point; leaving these
        // out would let the mount-table pass unmount them.
        for (const NativeTVCVolume& inner : volume.nativeVolumes) held.mountPoints.insert(inner.mountURL.path());
    }
    // A mount in progress has no entry in volumes() to be recognised by yet, so its key stands in
    // for the path.
    for (const std::string& key : manager.mounting()) held.paths.insert(key);
    for (const auto& [path, identity] : manager.localSourceClaims()) held.paths.insert(path);
    return held;
}

// Builds a volume record for something this process did not mount, so that eject() and the failure
// list can treat it like one of its own. Callers fill in the cloud fields and the backing image
// afterwards.
MountedVolume orphanVolume(Uuid id, std::string name, std::string containerPath, std::string mountPoint,
                           std::optional<std::string> attachedDisk, bool readOnly) {
    MountedVolume volume;
    volume.id = id;
    volume.name = std::move(name);
    volume.containerPath = std::move(containerPath);
    volume.mountPoint = std::move(mountPoint);
    volume.attachedDisk = std::move(attachedDisk);
    volume.readOnly = readOnly;
    return volume;
}

// Whether the device still serves the file it was listed with: the checks
// between the listing and an eject take time, in which the device can be
// freed and attached to another file, whose volumes are not this pass's.
QCoro::Task<bool> stillAttachedAsListed(MountHost& host, AttachedImage listed) {
    QCoro::Task<std::vector<AttachedImage>> listing = host.attachedImages();
    const std::vector<AttachedImage> images = co_await std::move(listing);
    co_return std::any_of(images.begin(), images.end(), [&](const AttachedImage& image) {
        // Both must match, as a device name can be reused: if the listing had disk4 with file A
        // and disk4 now serves file B, the answer is false. Two missing devices compare equal, so
        // an image listed without a device is confirmed by its path alone.
        return image.device == listed.device && image.path == listed.path;
    });
}

}  // namespace

QCoro::Task<std::vector<VolumeEjectFailure>> VolumeManager::recoverNativeSessions() {
    co_return co_await neighbours_.nativeSessions->recoverNativeSessions(*this);
}

// Picks the identity under which restoreOnLaunch() would know the storage, the most specific
// first: the native password identifier, then the one stored for the cloud object, then the
// volume's own id. It has to equal the record's password identifier, or the restore would try to
// mount a storage that is still busy.
Uuid VolumeManager::orphanStorageIdentity(const MountedVolume& volume) const {
    if (volume.nativePasswordIdentifier) return *volume.nativePasswordIdentifier;
    if (volume.cloudLocator) {
        if (std::optional<Uuid> identity = neighbours_.cloudFiles->cloudStorageIdentifier(*volume.cloudLocator))
            return *identity;
    }
    return volume.id;
}

// Runs native recovery first, then the image pass, the mount-table pass and the proxy sweep, and
// returns whatever could not be removed. The order matters: recovery tells which sources belong to
// native sessions, the image pass notes the mount points the table pass must skip, and the sweep
// needs to know which images are still attached at the end.
QCoro::Task<std::vector<VolumeEjectFailure>> VolumeManager::removeOrphansOfEarlierProcesses() {
    QCoro::Task<std::vector<VolumeEjectFailure>> recovering = recoverNativeSessions();
    std::vector<VolumeEjectFailure> failures = co_await std::move(recovering);

    // Without a full inventory, an image that looks abandoned may belong to a native session, so
    // nothing beyond the recovery's own work is touched and just its failures are returned.
    if (!native_.recoveryInventoryValid) {
        appendLog("legacy cleanup withheld: native ownership inventory is uncertain");
        co_return failures;
    }

    const std::string root = mountRoot(defaults().stringValue("MountRoot"));
    // The mount-table pass leaves mount points with this prefix alone. With a root of "/mnt" it
    // matches "/mnt/Tessarine RAW 1" but not "/mnt/Tessarine RAWX", because of the closing space.
    const std::string rawPrefix = root + "/Tessarine RAW ";
    const std::string domainFolder = cloudDomainFolder(root);
    // Mount points the image pass has dealt with, successfully or not. The table pass skips them,
    // so that a volume that refused to eject is not tried again and reported twice.
    std::set<std::string> handledMountPoints;

    // Image pass.
    QCoro::Task<std::vector<AttachedImage>> listing = system_.host->attachedImages();
    const std::vector<AttachedImage> images = co_await std::move(listing);
    for (const AttachedImage& image : images) {
        // Without a file path there is no way to tell whose image it is, so it stays attached.
        if (!image.path) continue;
        const std::string path = *image.path;
        if (native_.recoverySourcePaths.contains(path)) {
            appendLog("legacy cleanup skipped source owned by a native lifecycle journal");
            continue;
        }
        // The name test is cheap and drops unrelated disk images before any file is opened. A
        // matching name is not enough by itself: the ownership check below must also agree.
        const bool proxy = extensionOf(path) == kProxyExtension;
        if (!proxy && !hasStorageExtension(path)) continue;
        if (heldBy(*this).holdsImage(image)) continue;
        // The work captures copies of the path and the file-system handle, so it depends on
        // neither the loop variables nor the manager while it runs.
        auto owns = [files = neighbours_.fileSystem, path] { return files->ownsImageFile(path); };
        QCoro::Task<bool> owning = runBlockingWork(WorkPriority::userInitiated, std::move(owns));
        if (!co_await std::move(owning)) continue;

        std::optional<Uuid> proxyMountID;
        if (proxy) {
            auto read = [files = neighbours_.cloudFiles, path] { return files->readCloudProxyFile(path); };
            QCoro::Task<std::optional<Uuid>> reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
            proxyMountID = co_await std::move(reading);
            // A proxy file that yields no mount id cannot be tied to its records. The image is
            // left attached, and the sweep then keeps its file because the image is still listed.
            if (!proxyMountID) continue;
        }
        const bool readOnlyImage = image.readOnly == true;

        // The mount point in the listing is checked against the system. If it is really mounted,
        // the volume goes through the full eject(); otherwise the image merely has to be detached.
        bool live = false;
        if (image.mountPoint) {
            QCoro::Task<bool> checking = system_.host->isMountPoint(*image.mountPoint);
            live = co_await std::move(checking);
        }
        if (live) {
            const std::string mountPoint = *image.mountPoint;
            // Noted before the eject and before the device is confirmed, so the table pass also
            // skips it when either of them ends this round early.
            handledMountPoints.insert(mountPoint);
            std::optional<CloudMountDescriptor> descriptor;
            if (proxyMountID) {
                auto load = [keychain = neighbours_.keychainRecords, id = *proxyMountID] {
                    return keychain->loadCloudMountDescriptor(id);
                };
                QCoro::Task<std::optional<CloudMountDescriptor>> loading =
                    runBlockingWork(WorkPriority::userInitiated, std::move(load));
                descriptor = co_await std::move(loading);
            }
            // The id is the proxy's mount id or, for a local storage, the one its file gives. If
            // the file cannot be read, a random id keeps the record usable, but it matches no
            // restore record, so the restore cannot recognise the storage as busy.
            Uuid id = proxyMountID.value_or(Uuid());
            if (!proxyMountID) {
                try {
                    QCoro::Task<Uuid> identifying = system_.storageFile->identifier(path);
                    id = co_await std::move(identifying);
                } catch (const std::exception&) {
                    id = randomUuid();
                }
            }
            MountedVolume volume = orphanVolume(id, lastComponent(mountPoint), path, mountPoint, image.device,
                                                descriptor ? true : readOnlyImage);
            // For a cloud storage the container path becomes display text, provider and name, and
            // no longer leads to a file; the real path is kept as the backing image. The locator
            // is what lets orphanStorageIdentity() look up the storage's identity later. Without a
            // descriptor, the name taken from the mount point remains.
            if (descriptor) {
                volume.name = mountVolumeName(descriptor->locator.displayName);
                volume.containerPath = std::string(cloudProviderDisplayName(descriptor->locator.provider)) + ": " +
                                       descriptor->locator.displayName;
                volume.cloudLocator = descriptor->locator;
            }
            if (proxyMountID) volume.backingImagePath = path;

            // Comes after the file and keychain lookups, as close to the eject as possible. If the
            // device has changed hands, the image is passed over without a failure entry, since
            // the orphan that was listed is gone.
            QCoro::Task<bool> confirming = stillAttachedAsListed(*system_.host, image);
            if (!co_await std::move(confirming)) continue;
            // A refused eject becomes an entry in the result and the loop goes on, so one busy
            // volume does not keep the others from being removed.
            std::optional<std::string> reason;
            try {
                QCoro::Task<> ejecting = eject(volume, false);
                co_await std::move(ejecting);
            } catch (const std::exception& error) {
                reason = describeError(error);
            }
            if (reason) {
                failures.push_back({std::move(volume), *reason});
            } else {
                appendLog("removed orphaned volume at " + mountPoint);
            }
            continue;
        }
        // With nothing mounted, the device is the one handle left to detach by.
        if (!image.device) continue;
        QCoro::Task<bool> confirming = stillAttachedAsListed(*system_.host, image);
        if (!co_await std::move(confirming)) continue;

        QCoro::Task<DiskToolAnswer> detaching =
            system_.host->detachImage(*image.device, false, toolTimeout(kOrphanDetachTimeout));
        const DiskToolAnswer detached = co_await std::move(detaching);
        // The image is still attached, so its records, proxy file and in-use mark are left as they
        // are. The tool's output serves as the reason, and the name comes from the file because no
        // live volume can supply one.
        if (detached.status != 0) {
            MountedVolume volume = orphanVolume(proxyMountID.value_or(randomUuid()), lastComponent(path), path,
                                                image.mountPoint.value_or(std::string()), image.device,
                                                proxyMountID ? true : readOnlyImage);
            if (proxyMountID) volume.backingImagePath = path;
            failures.push_back({std::move(volume), detached.output});
            continue;
        }
        // Runs after a successful detach, when nothing reads through the proxy any more. The file
        // goes last because the mount id was read from it: if an earlier step throws, a later pass
        // can still find the id and finish the work.
        if (proxyMountID) {
            QCoro::Task<> removingRecord = system_.records->removeCloudRegistration(*proxyMountID);
            co_await std::move(removingRecord);
            QCoro::Task<> discarding = system_.records->discardToken(proxyMountID->text());
            co_await std::move(discarding);
            auto remove = [files = neighbours_.cloudFiles, path] { files->removeCloudProxyFile(path); };
            QCoro::Task<> removingProxy = runBlockingWork(WorkPriority::userInitiated, std::move(remove));
            co_await std::move(removingProxy);
        } else {
            // A local storage has no cloud records to remove; what the earlier process may have
            // left is the in-use mark in the storage file itself.
            QCoro::Task<> clearing = clearInUseMark(path, readOnlyImage, std::nullopt);
            co_await std::move(clearing);
        }
    }

    // Mount-table pass: the module mounts of this user below the mount root.
    std::optional<std::vector<ExistingFSKitMount>> table;
    // A failed read leaves the optional empty, which skips this pass but not the proxy sweep or
    // the list of busy storages after it.
    try {
        QCoro::Task<std::vector<ExistingFSKitMount>> reading = system_.host->listModuleMounts();
        table = co_await std::move(reading);
    } catch (const std::exception&) {
        // An unreadable table leaves the pass out.
    }
    if (table) {
        for (const ExistingFSKitMount& mount : *table) {
            // The cloud domain's volumes are this process's too, as `volumes` is.
            if (handledMountPoints.contains(mount.mountPoint) || mount.mountPoint.starts_with(rawPrefix) ||
                liesBelow(mount.mountPoint, domainFolder))
                continue;
            // The source may be written as a path or as a file URL. holdsMount() compares both the
            // raw text and the resolved path, so a claim is found in either form.
            const std::optional<std::string> storagePath = storagePathOfSource(mount.source);
            if (heldBy(*this).holdsMount(mount, storagePath)) continue;

            QCoro::Task<std::optional<UnmountFailure>> unmounting =
                system_.host->unmountVolume(mount.mountPoint, false);
            const std::optional<UnmountFailure> failed = co_await std::move(unmounting);
            if (!failed) {
                // The result is not looked at: a directory that stays behind does not undo the
                // unmount, and the mark still has to be cleared.
                QCoro::Task<bool> removing = system_.host->removeEmptyDirectory(mount.mountPoint);
                co_await std::move(removing);
                if (storagePath) {
                    QCoro::Task<> clearing = clearInUseMark(*storagePath, mount.readOnly, std::nullopt);
                    co_await std::move(clearing);
                }
                appendLog("removed orphaned FSKit mount at " + mount.mountPoint);
                continue;
            }
            // The storage's own identity when its file tells it, so that
            // restore on launch can leave the busy storage alone.
            Uuid id = randomUuid();
            // When the file cannot be read, the random id stands, and the mount is still reported
            // as a failure.
            if (storagePath) {
                try {
                    QCoro::Task<Uuid> identifying = system_.storageFile->identifier(*storagePath);
                    id = co_await std::move(identifying);
                } catch (const std::exception&) {
                }
            }
            MountedVolume volume =
                orphanVolume(id, lastComponent(mount.mountPoint), mount.source, mount.mountPoint, std::nullopt, true);
            failures.push_back({std::move(volume), failed->reason});
        }
    }

    // Proxy sweep: every proxy file that no attached image and no cloud mount
    // of this process uses. Without a sweep (no proxy files in this build) the
    // images are not listed again.
    if (neighbours_.cloudFiles->hasCloudProxySweep()) {
        // Listed again because the image pass has detached some of the images since; with the
        // first listing, the files of those would be kept for no reason.
        QCoro::Task<std::vector<AttachedImage>> relisting = system_.host->attachedImages();
        const std::vector<AttachedImage> remaining = co_await std::move(relisting);
        // Three sources are joined, as none covers the others: proxies this process has active,
        // files behind images still attached, including those that failed to detach, and backing
        // files of its volumes. A path missing here would have its file removed while in use.
        std::set<std::string> keeping = activeCloudProxyPaths_;
        for (const AttachedImage& image : remaining) {
            if (image.path) keeping.insert(*image.path);
        }
        for (const MountedVolume& volume : volumes_) {
            if (volume.backingImagePath) keeping.insert(*volume.backingImagePath);
        }
        auto sweep = [files = neighbours_.cloudFiles, keeping] { return files->removeStaleCloudProxyFiles(keeping); };
        QCoro::Task<std::vector<Uuid>> sweeping = runBlockingWork(WorkPriority::userInitiated, std::move(sweep));
        const std::vector<Uuid> sweptMountIDs = co_await std::move(sweeping);
        // Each id belongs to a proxy file the sweep removed, so its registration and token go too,
        // as they do after a detach in the image pass.
        for (const Uuid& mountID : sweptMountIDs) {
            QCoro::Task<> removingRecord = system_.records->removeCloudRegistration(mountID);
            co_await std::move(removingRecord);
            QCoro::Task<> discarding = system_.records->discardToken(mountID.text());
            co_await std::move(discarding);
        }
    }

    // Replaces the earlier set as a whole, so a run without failures empties it. restoreOnLaunch()
    // looks here and keeps the record of a busy storage without mounting it, which works only if
    // this pass has finished first.
    std::set<Uuid, UuidLess> busy;
    for (const VolumeEjectFailure& failure : failures) busy.insert(orphanStorageIdentity(failure.volume));
    orphanedStorageIdentities_ = std::move(busy);
    co_return failures;
}

}  // namespace tessarine
