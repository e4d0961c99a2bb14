#include <cerrno>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/files/storage_protection_means.h"

namespace tessarine {
namespace {

// The protection client fails with failures of its own; a cancellation or a
// POSIX error comes from the record's reservation itself (a diagnostic's
// injected one) and goes to the caller as it stands.
bool passesReservationFailureUnchanged(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (const PlatformError& error) {
        return error.errorDomain() == kPOSIXErrorDomain;
    } catch (...) {
        return false;
    }
}

// Why storage protection cannot hold a storage on the file system at `path`,
// none when it can (or when that cannot be told): the user learns what to do
// about a network file system, which the service refuses.
std::optional<std::string> unprotectableStorageText(const std::string& path) {
    StorageProtectionFacts facts;
    if (storageProtectionFactsOfPath(path, facts) != 0 || facts.means != StorageProtectionMeans::none)
        return std::nullopt;
    const std::string what =
        facts.network ? "a network file system (" + facts.fileSystem +
                            "), which other computers can change while it is mounted: storage protection cannot keep "
                            "it unchanged."
                      : "a file system (" + facts.fileSystem +
                            ") whose files storage protection cannot keep unchanged while it is mounted: an overlay, "
                            "or a FUSE file system that a user runs.";
    return "The storage lies on " + what + " Copy the storage to a local or removable drive and mount the copy.";
}

}  // namespace

QCoro::Task<MountedVolume> VolumeManager::mountLocalStorage(LocalMountRequest request) {
    LocalMountAttempt attempt;
    attempt.request = std::move(request);
    // Up to the reservation every failure cleans up after itself.
    co_await admitLocalMount(attempt);

    std::exception_ptr failure;
    try {
        co_await retakeSourceAfterReserve(attempt);
        co_await system_.host->prepareFileSystemExtension();
        co_await probeLocalStorage(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await exitFailedLocalMount(attempt, failure);
        std::rethrow_exception(failure);
    }
    co_return co_await mountLocalRoute(attempt);
}

QCoro::Task<> VolumeManager::admitLocalMount(LocalMountAttempt& attempt) {
    const LocalMountRequest& request = attempt.request;
    attempt.effectiveReadOnly = StorageBuildPolicy::effectiveReadOnly(request.readOnly);
    const bool readOnly = attempt.effectiveReadOnly;

    // A header backup opens only a read-only native container.
    if (request.headerBackup &&
        (!readOnly || !system_.native->nativeTVCEnabled || !hasContainerExtension(request.path))) {
        throw PlatformError::posix(ENOTSUP);
    }
    attempt.storageOperation = std::make_shared<StorageOperationScope>();

    co_await awaitStartupCleanup();
    if (StorageBuildPolicy::readOnlyMountsOnly() && !native_.recoveryInventoryValid) {
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    }
    throwIfStopped(request.stop);
    if (isTerminating_) throw MountError::applicationTerminating();

    auto resolve = [path = request.path] { return resolvedRealPath(path); };
    attempt.containerPath = co_await runBlockingWork(WorkPriority::userInitiated, std::move(resolve));
    attempt.displayName = mountVolumeName(attempt.containerPath);
    const std::string& containerPath = attempt.containerPath;
    const bool isTVC = hasContainerExtension(containerPath);

    if (std::optional<MountedVolume> volume = volumeForContainerPath(containerPath)) {
        throw alreadyMountedError(*volume, readOnly);
    }
    if (mounting_.contains(containerPath)) throw MountError::mountInProgress(attempt.displayName);
    if (!canStartAnotherMount()) {
        // The same file mounted under another path says so rather than the limit.
        if (isTVC) co_await tvcSourceAccess(request.url, readOnly);
        throw MountError::mountLimitReached(kMountLimit);
    }

    attempt.smbSource = co_await system_.storageFile->isSMBSource(containerPath);
    if (attempt.smbSource) {
        if (!StorageBuildPolicy::allowsSMBStorageAccess()) {
            throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
        }
        if (request.headerBackup) throw PlatformError::posix(ENOTSUP);
        if (!readOnly && !system_.user->allowSMBWrites()) {
            throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled);
        }
    }

    StorageSourceAccess source = co_await system_.storageFile->sourceAccess(request.url, readOnly);
    if (source.readOnly != readOnly || (request.expectedSource && *request.expectedSource != source)) {
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    }
    attempt.source = source;

    localSourceClaims_ = pruneLocalSourceClaims(
        localSourceClaims_, [this](const std::string& claimed) { return isSourceClaimLive(claimed); });
    // The state may have changed during the awaits.
    if (std::optional<MountedVolume> volume = volumeForContainerPath(containerPath)) {
        throw alreadyMountedError(*volume, readOnly);
    }
    if (isTVC) co_await claimLocalSource(source, readOnly);

    // From here to the claim nothing is awaited: no other mount can slip in.
    for (const auto& [claimedPath, identity] : localSourceClaims_) {
        if (identity != source.identity) continue;
        if (std::optional<MountedVolume> volume = volumeForContainerPath(claimedPath)) {
            throw alreadyMountedError(*volume, readOnly);
        }
        throw MountError::mountInProgress(mountVolumeName(claimedPath));
    }
    beginMounting(containerPath, attempt.displayName);
    attempt.reserved = true;
    localSourceClaims_[containerPath] = source.identity;

    attempt.step = LocalMountStep::guardReserve;
    std::exception_ptr unreserved;
    try {
        attempt.lease = co_await system_.protection->guardReserve(containerPath);
    } catch (...) {
        unreserved = std::current_exception();
    }
    if (unreserved) {
        attempt.finished = true;
        attempt.reserved = false;
        finishMountAttempt(containerPath);
        if (passesReservationFailureUnchanged(unreserved)) std::rethrow_exception(unreserved);
        auto examine = [path = containerPath] { return unprotectableStorageText(path); };
        auto examined = runBlockingWork(WorkPriority::userInitiated, std::move(examine));
        const std::optional<std::string> text = co_await std::move(examined);
        if (text) throw MountError::cannotOpen(attempt.displayName, *text);
        // The protection client's own failure is not the user's business.
        throw MountError::cannotOpen(attempt.displayName, std::string(localizedVolumeText(kProtectionUnverifiedText)));
    }
    attempt.step = LocalMountStep::sourceCheck;
}

QCoro::Task<> VolumeManager::retakeSourceAfterReserve(LocalMountAttempt& attempt) {
    if (!attempt.lease) co_return;
    StorageSourceAccess again =
        co_await system_.storageFile->sourceAccess(attempt.request.url, attempt.effectiveReadOnly);
    if (!sameSourceButChangeTime(again, *attempt.source)) {
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    }
    // The later checks compare by full equality against this one.
    attempt.source = std::move(again);
}

}  // namespace tessarine
