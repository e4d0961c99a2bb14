/*
 * Decides whether a local container may be mounted, by looking for anyone who already holds the
 * same file. The search runs from the cheapest evidence to the dearest: recorded claims by
 * identity, then this manager's volumes, then images known to the host, then sources held open. It
 * returns normally when nothing matches and otherwise throws, either an already-mounted error that
 * carries the volume or EBUSY when there is no mount to show. Files are compared on a worker, so
 * the manager's state can change between the steps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/storage_matches_paths.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

QCoro::Task<bool> isSameStorageFile(StorageSourceAccess source, std::string path) {
    // The closure owns copies of both values, so the worker does not depend on the caller's
    // objects.
    auto match = [source, path] { return storageMatchesPaths(source, {path}); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(match));
}

}  // namespace

// With a null buffer realpath allocates the result, which has to go back through free. When it
// fails, for instance because the file does not exist, the path is only normalized.
std::string VolumeManager::resolvedRealPath(const std::string& path) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string text(resolved);
        std::free(resolved);
        return text;
    }
    return normalizePath(path);
}

// Returns the error for the caller to throw, but may also leave a note with the user layer: a
// writable request that meets a read-only volume does, a read-only request does not. In a
// read-only build a writable volume gives cannotOpen instead.
MountError VolumeManager::alreadyMountedError(const MountedVolume& volume, bool readOnly) {
    if (StorageBuildPolicy::readOnlyMountsOnly() && !volume.readOnly) {
        return MountError::cannotOpen(
            volume.name, StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition).description());
    }
    if (!readOnly && volume.readOnly) system_.user->noteExistingReadOnly();
    return MountError::alreadyMounted(volume);
}

bool VolumeManager::isSourceClaimLive(const std::string& path) const {
    return mounting_.contains(path) || volumeForContainerPath(path).has_value();
}

void VolumeManager::finishMountAttempt(const std::string& path) {
    endMounting(path);
    // The claim outlives a successful attempt, since claimLocalSource uses it to recognise the
    // mounted file by identity.
    if (!volumeForContainerPath(path)) localSourceClaims_.erase(path);
}

// Paths without a container extension are not checked at all. The source is accessed read-only in
// either case; readOnly matters only to the claim.
QCoro::Task<> VolumeManager::tvcSourceAccess(StorageURL url, bool readOnly) {
    if (!hasContainerExtension(url.path())) co_return;
    const StorageSourceAccess source = co_await system_.storageFile->sourceAccess(url, true);
    co_await claimLocalSource(source, readOnly);
}

QCoro::Task<> VolumeManager::claimLocalSource(StorageSourceAccess source, bool readOnly) {
    // Claims: the first with this identity decides when its path is mounted;
    // a claim of a running attempt is left to the caller's own rule.
    for (const auto& [path, identity] : localSourceClaims_) {
        if (identity != source.identity) continue;
        if (std::optional<MountedVolume> volume = volumeForContainerPath(path)) {
            throw alreadyMountedError(*volume, readOnly);
        }
        break;
    }

    // Mounted volumes, as listed now; cloud volumes are never local sources.
    const std::vector<MountedVolume> listed = volumes_;
    // The loop walks a copy because each comparison suspends, and volumes_ may change meanwhile.
    for (const MountedVolume& volume : listed) {
        if (volume.cloudLocator) continue;
        QCoro::Task<bool> comparing = isSameStorageFile(source, volume.containerPath);
        if (const bool same = co_await std::move(comparing); same) throw alreadyMountedError(volume, readOnly);
    }

    // Container mounts and images of the system.
    const bool hasExistingMounts = system_.host->scansOtherMounts();
    std::vector<AttachedImage> images;
    if (hasExistingMounts) {
        images = co_await system_.host->existingTVCMounts();
    } else {
        images = co_await system_.host->attachedImages();
    }
    for (const AttachedImage& image : images) {
        if (!image.path) continue;
        QCoro::Task<bool> comparing = isSameStorageFile(source, *image.path);
        if (const bool same = co_await std::move(comparing); !same) continue;
        // The same file is attached but mounted nowhere, so there is no volume to point the user
        // to.
        if (!image.mountPoint || image.mountPoint->empty()) throw PlatformError::posix(EBUSY);
        // Describes the foreign mount for the error only; it is not added to volumes_.
        MountedVolume placeholder;
        placeholder.id = randomUuid();
        placeholder.name = mountVolumeName(source.path);
        placeholder.containerPath = source.path;
        placeholder.mountPoint = *image.mountPoint;
        placeholder.attachedDisk = image.device;
        // An unknown flag counts as read-only here, yet the note below needs a definite true.
        placeholder.readOnly = image.readOnly.value_or(true);
        if (StorageBuildPolicy::readOnlyMountsOnly() && !placeholder.readOnly) {
            throw MountError::cannotOpen(
                placeholder.name,
                StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition).description());
        }
        if (image.readOnly == true && !readOnly) system_.user->noteExistingReadOnly();
        throw MountError::alreadyMounted(placeholder);
    }
    if (hasExistingMounts) co_return;

    // Sources the system holds open read-only.
    std::vector<std::string> candidates;
    if (system_.host->scansOtherMounts()) {
        candidates = co_await system_.host->readOnlyTVCSourcePaths();
    } else {
        // Fetched anew, so an image attached during the comparisons above is seen too.
        const std::vector<AttachedImage> attached = co_await system_.host->attachedImages();
        for (const AttachedImage& image : attached) {
            if (image.path) candidates.push_back(*image.path);
        }
    }
    auto match = [source, candidates] { return storageMatchesPaths(source, candidates); };
    const bool open = co_await runBlockingWork(WorkPriority::userInitiated, std::move(match));
    if (open) throw PlatformError::posix(EBUSY);
}

}  // namespace tessarine
