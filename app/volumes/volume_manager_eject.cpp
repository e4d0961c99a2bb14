// Eject and eject-all, the dependent-storage guard, the eject order and the
// clean-up after an eject.

#include <filesystem>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_manager_eject_order.h"
#include "app/volumes/volume_texts.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// Shown when the forced unmount fails without giving a reason.
constexpr std::string_view kForceEjectFailedText = "The volume could not be force-ejected.";
constexpr auto kDetachTimeout = 20s;
constexpr auto kDetachWaitStep = 300ms;
// Together with the step above this bounds the wait after an eject: 10 checks × 300 ms is about 3
// s of sleeping before the image is detached explicitly.
constexpr int kDetachWaitChecks = 10;

}  // namespace

// Takes one of two routes. A volume with a native session is closed through its coordinator and
// returns early; any other is unmounted by the host and then passed to cleanUpAfterEject. Force
// does not skip the normal attempt, it only allows a second, forced one after the first has
// failed.
QCoro::Task<> VolumeManager::eject(MountedVolume volume, bool force) {
    if (volume.nativeSessionID) {
        try {
            QCoro::Task<> closing = closeNativeSession(volume, force);
            co_await std::move(closing);
        } catch (const MountError&) {
            // Already carries its own user-facing meaning, so it is not wrapped a second time.
            throw;
        } catch (...) {
            // Whatever failed, not only std::exception (the protection client's failures are
            // not): eject-all goes on past a volume that fails with an eject error.
            throw MountError::ejectFailed(volume.name, describeError(std::current_exception()));
        }
        co_return;
    }

    // Runs for forced ejects too: unmounting a volume that holds another mounted storage's file
    // would take the source away from under that storage.
    QCoro::Task<> guarding = ensureNoDependentStorages(volume);
    co_await std::move(guarding);

    // The error is kept as text and handled after the try block, because C++ does not allow
    // co_await inside a catch handler and the forced route has to wait.
    std::optional<std::string> failure;
    try {
        QCoro::Task<> unmounting = system_.host->unmountAndEject(StorageURL::fileURL(volume.mountPoint));
        co_await std::move(unmounting);
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    // The clean-up stands outside the try block, so an exception from it is not mistaken for a
    // failed unmount and does not lead to a forced one.
    if (!failure) {
        appendLog("ejected " + volume.mountPoint);
        QCoro::Task<> cleaning = cleanUpAfterEject(volume);
        co_await std::move(cleaning);
        co_return;
    }

    appendLog("eject failed: " + *failure);
    if (!force) throw MountError::ejectFailed(volume.name, *failure);

    appendLog("normal eject failed; user confirmed diskutil unmount force");
    // An empty answer means success here, unlike the normal route above, which reports failure by
    // throwing.
    QCoro::Task<std::optional<UnmountFailure>> unmounting =
        system_.host->unmountVolumeAndFolder(volume.mountPoint, true);
    const std::optional<UnmountFailure> failed = co_await std::move(unmounting);
    if (failed) {
        if (!failed->reason.empty()) appendLog(failed->reason);
        throw MountError::ejectFailed(volume.name, failed->reason.empty()
                                                       ? std::string(localizedVolumeText(kForceEjectFailedText))
                                                       : failed->reason);
    }
    // The line the disk tool printed for its forced unmount.
    appendLog("Volume " + std::filesystem::path(volume.mountPoint).filename().string() + " on " + volume.mountPoint +
              " force unmounted");
    appendLog("force-unmounted " + volume.mountPoint);
    QCoro::Task<> cleaning = cleanUpAfterEject(volume);
    co_await std::move(cleaning);
}

// No list means all mounted volumes; an empty list means none. Failures are returned in eject
// order and do not stop the loop. If a storage lying on another volume stays mounted, the guard in
// eject then refuses the volume beneath it, and both appear in the result.
QCoro::Task<std::vector<VolumeEjectFailure>> VolumeManager::ejectAll(std::optional<std::vector<MountedVolume>> volumes,
                                                                     bool force) {
    // A copy is needed when volumes_ is used, because successful ejects remove entries from it
    // while the loop runs.
    std::vector<MountedVolume> list = volumes ? std::move(*volumes) : volumes_;
    std::vector<VolumeEjectFailure> failures;
    if (list.empty()) co_return failures;
    QCoro::Task<std::vector<MountedVolume>> sorting = sortVolumesForEjection(std::move(list));
    const std::vector<MountedVolume> ordered = co_await std::move(sorting);
    for (const MountedVolume& volume : ordered) {
        std::optional<std::string> reason;
        try {
            QCoro::Task<> ejecting = eject(volume, force);
            co_await std::move(ejecting);
        } catch (const std::exception& error) {
            reason = describeError(error);
        }
        if (!reason) continue;
        appendLog("eject of " + volume.name + " failed: " + *reason);
        failures.push_back({volume, *reason});
    }
    co_return failures;
}

// Gives the device on which the volume's container file lies, not the one the volume provides. The
// claim is asked first, then the guard lease, then the native registration. No value means
// unknown, and callers then do not count the volume as lying on another one.
std::optional<uint64_t> VolumeManager::sourceDevice(const MountedVolume& volume) const {
    if (auto claim = localSourceClaims_.find(volume.containerPath); claim != localSourceClaims_.end()) {
        return claim->second.device;
    }
    if (auto lease = storageGuardLeases_.find(volume.key()); lease != storageGuardLeases_.end()) {
        return lease->second.node.device;
    }
    // The entry may hold a null session, which is treated like a missing one.
    if (auto session = native_.sessions.find(volume.id); session != native_.sessions.end() && session->second) {
        if (const auto& registration = session->second->snapshot().registration) return registration->sourceDevice;
    }
    return std::nullopt;
}

// Gives the devices the mounted volume itself provides, the counterpart of sourceDevice. If volume
// A provides device 40 and sourceDevice of B is 40, B's file lies on A and B has to go first. A
// native volume can provide several; those the host gives no number for are left out.
QCoro::Task<std::set<uint64_t>> VolumeManager::filesystemDevices(MountedVolume volume) {
    std::set<uint64_t> devices;
    if (!volume.nativeVolumes.empty()) {
        for (const NativeTVCVolume& inner : volume.nativeVolumes) {
            QCoro::Task<std::optional<uint64_t>> asking =
                system_.host->mountedFilesystemDevice(inner.mountURL.path(), inner.device);
            if (const std::optional<uint64_t> device = co_await std::move(asking)) devices.insert(*device);
        }
    } else {
        QCoro::Task<std::optional<uint64_t>> asking =
            system_.host->mountedFilesystemDevice(volume.mountPoint, std::nullopt);
        if (const std::optional<uint64_t> device = co_await std::move(asking)) devices.insert(*device);
    }
    co_return devices;
}

// Throws an eject error if another storage, mounted or still being mounted, has its source on this
// volume. Returns quietly if no device of the volume is known, as nothing could be matched then.
QCoro::Task<> VolumeManager::ensureNoDependentStorages(MountedVolume volume) {
    const MountedVolumeKey key = volume.key();
    const bool othersMounted =
        std::any_of(volumes_.begin(), volumes_.end(), [&](const MountedVolume& other) { return other.key() != key; });
    // With no other storage around there can be no dependent, so the host is not asked.
    if (!othersMounted && mounting_.empty()) co_return;

    QCoro::Task<std::set<uint64_t>> asking = filesystemDevices(volume);
    const std::set<uint64_t> devices = co_await std::move(asking);
    if (devices.empty()) co_return;

    // Read after the wait: the lists may have changed meanwhile.
    bool found = false;
    for (const MountedVolume& other : volumes_) {
        if (other.key() == key) continue;
        const std::optional<uint64_t> device = sourceDevice(other);
        if (device && devices.contains(*device)) found = true;
    }
    // A mount in progress is not in volumes_ yet, so its source is known only through its claim.
    // The volume's own path is skipped, since its claim describes the file it came from.
    for (const std::string& path : mounting_) {
        if (path == volume.containerPath) continue;
        auto claim = localSourceClaims_.find(path);
        if (claim != localSourceClaims_.end() && devices.contains(claim->second.device)) found = true;
    }
    if (found) throw MountError::ejectFailed(volume.name, std::string(localizedVolumeText(kDependentStoragesText)));
}

// Puts storages that lie on other volumes ahead of those volumes. It collects the source device of
// each volume, asks which devices each one provides, and leaves the ordering to orderForEject. For
// A providing device 40 and B with source 40, inner[A] becomes {B} and the result is B, A.
QCoro::Task<std::vector<MountedVolume>> VolumeManager::sortVolumesForEjection(std::vector<MountedVolume> volumes) {
    if (volumes.size() < 2) co_return volumes;

    std::vector<std::pair<MountedVolumeKey, uint64_t>> sources;
    for (const MountedVolume& volume : volumes) {
        if (const std::optional<uint64_t> device = sourceDevice(volume)) sources.emplace_back(volume.key(), *device);
    }
    std::map<MountedVolumeKey, std::set<MountedVolumeKey>> inner;
    std::vector<MountedVolumeKey> keys;
    for (const MountedVolume& volume : volumes) {
        keys.push_back(volume.key());
        QCoro::Task<std::set<uint64_t>> asking = filesystemDevices(volume);
        const std::set<uint64_t> devices = co_await std::move(asking);
        std::set<MountedVolumeKey>& dependents = inner[keys.back()];
        for (const auto& [key, device] : sources) {
            // A volume is never its own dependent; otherwise it would wait for itself and be
            // ordered only by the fallback in orderForEject.
            if (key != keys.back() && devices.contains(device)) dependents.insert(key);
        }
    }

    std::vector<MountedVolume> ordered;
    for (const MountedVolumeKey& key : orderForEject(keys, inner)) {
        // The search always succeeds, because each key was taken from this list. If a key occurs
        // twice, one volume is returned for it, the first.
        auto first =
            std::find_if(volumes.begin(), volumes.end(), [&](const MountedVolume& v) { return v.key() == key; });
        ordered.push_back(*first);
    }
    co_return ordered;
}

// Runs after a successful unmount, normal or forced. The volume leaves the list before the waits,
// so other code stops seeing it while image, records and lease are still being cleared.
QCoro::Task<> VolumeManager::cleanUpAfterEject(MountedVolume volume) {
    removeVolume(volume);

    if (volume.attachedDisk) {
        // A volume backed by an image file of its own is looked up by that file, any other by its
        // container path.
        const std::string imagePath = volume.backingImagePath.value_or(volume.containerPath);
        // The image often goes by itself after the unmount, so it is given time first and the loop
        // ends as soon as it is gone.
        for (int check = 0; check < kDetachWaitChecks; ++check) {
            QCoro::Task<bool> checking = isImageAttached(imagePath);
            if (!co_await std::move(checking)) break;
            QCoro::Task<> sleeping = system_.wait->sleep(kDetachWaitStep);
            co_await std::move(sleeping);
        }
        // Asked again because the loop can also end by running out of checks, with the image still
        // attached.
        QCoro::Task<bool> finalCheck = isImageAttached(imagePath);
        if (co_await std::move(finalCheck)) {
            QCoro::Task<DiskToolAnswer> detaching = system_.host->detachImage(
                *volume.attachedDisk, false, std::chrono::duration_cast<System::Duration>(kDetachTimeout));
            const DiskToolAnswer result = co_await std::move(detaching);
            // A detach that reports an error is only logged, so the records and the lease below
            // are still handled.
            appendLog(result.status == 0 ? "detached " + *volume.attachedDisk
                                         : "image " + *volume.attachedDisk + " already gone");
        }
    } else {
        QCoro::Task<bool> removing = system_.host->removeEmptyDirectory(volume.mountPoint);
        if (co_await std::move(removing)) appendLog("removed empty mount point " + volume.mountPoint);
    }

    // Only a plain local container gets its in-use mark cleared. A volume with a backing image or
    // a cloud locator has its registration and token dropped instead, and the backing image, if
    // any, is deleted as a proxy file. This comes after the detach, when the image should no
    // longer need that file.
    if (!volume.backingImagePath && !volume.cloudLocator) {
        QCoro::Task<> clearing = clearInUseMark(volume.containerPath, volume.readOnly, volume.inUseMark);
        co_await std::move(clearing);
    } else {
        QCoro::Task<> removingRecord = system_.records->removeCloudRegistration(volume.id);
        co_await std::move(removingRecord);
        QCoro::Task<> discarding = system_.records->discardToken(volume.id.text());
        co_await std::move(discarding);
        if (volume.backingImagePath) {
            auto work = [files = neighbours_.cloudFiles, path = *volume.backingImagePath] {
                files->removeCloudProxyFile(path);
            };
            QCoro::Task<> removingProxy = runBlockingWork(WorkPriority::userInitiated, std::move(work));
            co_await std::move(removingProxy);
        }
    }

    // The lease of this file only: a copy of it mounted beside keeps its own.
    auto lease = storageGuardLeases_.find(volume.key());
    if (lease == storageGuardLeases_.end()) co_return;
    // Copied because the map may change during the release, which would leave the iterator
    // unusable. The copy also serves for the comparison afterwards.
    const StorageGuardMountLease held = lease->second;
    bool released = false;
    try {
        QCoro::Task<> releasing = system_.protection->guardRelease(held);
        co_await std::move(releasing);
        // Set only after the wait has ended normally. On any failure the lease stays stored and
        // the eject still counts as done.
        released = true;
    } catch (...) {
        // The protection client's own failures are no std::exception.
    }
    if (released) {
        // Only the lease that was released: a new mount may have stored another meanwhile.
        if (auto now = storageGuardLeases_.find(volume.key());
            now != storageGuardLeases_.end() && now->second == held) {
            storageGuardLeases_.erase(now);
        }
    } else {
        appendLog(
            "guard release awaits native mount reconciliation; no global disable or lease revocation was "
            "performed");
    }
}

}  // namespace tessarine
