/*
 * Probes a local container and sends it down one of two branches: an archive has its password
 * verified here, while anything else has its source claimed and its in-use mark settled. The
 * attempt carries the state from stage to stage, and its step field moves forward before the work
 * it names, so a thrown error can be placed by the exit procedure.
 */
#include <cerrno>

#include "app/runtime/main_actor.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"

namespace tessarine {
namespace {

constexpr int32_t kArchiveProbeCode = 0x10000;
constexpr size_t kMostPrivateKeys = 16;

}  // namespace

QCoro::Task<> VolumeManager::probeLocalStorage(LocalMountAttempt& attempt) {
    const LocalMountRequest& request = attempt.request;
    // The exit procedure reports a failed probe as unreadable.
    attempt.step = LocalMountStep::probe;
    const StorageSession::ProbeResult probe = co_await system_.storageFile->probe(attempt.containerPath);
    attempt.step = LocalMountStep::sourceCheck;
    // Negative codes wrap in the unsigned field: -1 is kept as 4294967295.
    attempt.probeResult = static_cast<uint32_t>(probe.code);

    // A negative code, say -1, gets past this line only when the request brings a header backup.
    if (probe.code < 0 && !request.headerBackup) throw MountError::notAContainer(attempt.displayName, probe.code);
    const bool archive = probe.code == kArchiveProbeCode;
    if (archive && request.headerBackup) throw PlatformError::posix(ENOTSUP);
    // 16 keys pass and 17 end in ENOTSUP; a request without private keys skips the whole test.
    if (!request.privateKeys.empty() &&
        (archive || attempt.smbSource || request.privateKeys.size() > kMostPrivateKeys ||
         !hasContainerExtension(attempt.containerPath))) {
        throw PlatformError::posix(ENOTSUP);
    }

    if (!archive) {
        attempt.step = LocalMountStep::nativeSourceClaim;
        co_await claimLocalSource(*attempt.source, attempt.effectiveReadOnly);
        co_await settleInUseMarkBeforeRoute(attempt);
        co_return;
    }

    if (system_.host->usesBlockDevice) throw MountError::archiveNeedsFileRoute(attempt.displayName);
    // Once set, checkFileRoutePassword returns early and runLocalRoute passes over the native
    // route.
    attempt.archive = true;
    attempt.routeReadOnly = attempt.effectiveReadOnly;
    throwIfStopped(request.stop);
    co_await verifyArchivePassword(attempt);
}

QCoro::Task<> VolumeManager::verifyArchivePassword(LocalMountAttempt& attempt) {
    // A failure is a failed password check of the file route: the exit
    // procedure records and translates it.
    attempt.step = LocalMountStep::passwordCheck;
    // Archives open with a password only.
    if (!attempt.request.keyFiles.empty()) throw PlatformError::posix(ENOTSUP);
    co_await system_.storageFile->verifyPassword(attempt.containerPath, attempt.request.password,
                                                 attempt.effectiveReadOnly);
}

}  // namespace tessarine
