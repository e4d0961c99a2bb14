// Before any Qt header: Qt's "emit" keyword would hide a member of that name.
#include "engine/interface/diagnostics/storage_open_diagnostics.h"

#include <cerrno>

#include "app/records/hand_over_writers.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {
namespace {

// Unsigned to match LocalMountAttempt::probeResult; clearInUseMark casts it before comparing it
// with a signed probe code.
constexpr uint32_t kEncryptedHeaderProbe = 0xFFFF;
constexpr int32_t kArchiveProbe = 0x10000;
constexpr const char* kSourceOwnershipUnavailable = "Source ownership is unavailable.";

// Writes the diagnostic line of a failed mark read or write and waits for it.
QCoro::Task<> recordMarkFailure(StorageOpenDiagnostics::Stage stage, std::exception_ptr failure) {
    // Both values are captured by copy because the work runs on another thread. The inner
    // catch-all drops failures that are no std::exception, as there is nothing to record from
    // them.
    auto record = [stage, failure] {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            StorageOpenDiagnostics::record(stage, error, std::nullopt);
        } catch (...) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(record));
}

}  // namespace

// Throws changed when the source no longer equals the one the attempt holds. attempt.source must
// be set, since it is dereferenced without a test.
QCoro::Task<> VolumeManager::revetLocalSource(const LocalMountAttempt& attempt) {
    const StorageSourceAccess again = co_await system_.storageFile->sourceAccess(attempt.request.url, false);
    if (again != *attempt.source) throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
}

// Decides routeReadOnly from the mark on the storage: no mark gives a writable route, a found mark
// gives whatever the user answers. Ends with the mark taken over, left alone, or an exception.
QCoro::Task<> VolumeManager::settleInUseMarkBeforeRoute(LocalMountAttempt& attempt) {
    attempt.routeReadOnly = attempt.effectiveReadOnly;
    // A read-only opening leaves the mark alone, and an encrypted header
    // shows none before the password is known.
    if (attempt.effectiveReadOnly || attempt.probeResult == kEncryptedHeaderProbe) co_return;

    // The exit procedure reports a failed read as lockFailed.
    attempt.step = LocalMountStep::nativeMarkRead;
    const std::optional<std::string> found = co_await system_.storageFile->busiedName(attempt.containerPath);
    // The read is over, so later failures, the user's cancel included, must no longer be reported
    // as lockFailed.
    attempt.step = LocalMountStep::busyRecheck;
    if (!found) {
        attempt.routeReadOnly = false;
        co_return;
    }

    // Every mark found here is put to the user, this computer's own too.
    attempt.previousMark = found;
    const TVCBusyDecision decision =
        co_await system_.user->resolveBusyTVC(attempt.displayName, inUseMarkHolderDisplayName(*found));
    if (decision == TVCBusyDecision::cancel) throw CancellationError();
    // The question can stay open for a long time. Cancellation, termination, the source and its
    // claim are therefore checked again before the answer is acted on.
    throwIfStopped(attempt.request.stop);
    if (isTerminating_) throw MountError::applicationTerminating();
    co_await revetLocalSource(attempt);
    co_await claimLocalSource(*attempt.source, false);

    if (decision == TVCBusyDecision::readOnly) {
        // The source is read again for read-only access, because markLocalFileRoute later compares
        // the route's source with this value.
        attempt.source = co_await system_.storageFile->sourceAccess(attempt.request.url, true);
        attempt.routeReadOnly = true;
        attempt.previousMark.reset();  // nothing changed, nothing to restore
        co_return;
    }
    co_await takeOverInUseMark(attempt);
}

// Replaces another holder's mark with this computer's. The password is proved first, then the
// source is checked again, and only then is the mark written, so a wrong password changes nothing
// on the storage.
QCoro::Task<> VolumeManager::takeOverInUseMark(LocalMountAttempt& attempt) {
    const LocalMountRequest& request = attempt.request;
    // Taking over needs the storage protection's lease; without one the attempt stops before the
    // password is tried.
    if (!attempt.lease) throw PlatformError::posix(EBUSY);

    // The exit procedure reports an NTFS journal in the way of writing.
    attempt.step = LocalMountStep::busyAuthentication;
    // With busy claims the authenticated header is kept and handed to claimBusyTVC below. Without
    // them only the password is verified and authenticatedHeader stays empty.
    if (system_.storageFile->hasBusyTVCClaims()) {
        attempt.authenticatedHeader = co_await system_.storageFile->authenticateBusyTVC(
            request.url, request.password, request.keyFiles, request.privateKeys);
    } else {
        co_await system_.storageFile->verifyPassword(attempt.containerPath, request.password, false);
    }

    // The password is accepted, so a later failure must not be handled as an authentication
    // failure. Checking it took time, hence the second look at stop, claim and source.
    attempt.step = LocalMountStep::busyRecheck;
    throwIfStopped(request.stop);
    co_await claimLocalSource(*attempt.source, false);
    co_await revetLocalSource(attempt);

    const std::string computer = co_await system_.storageFile->computerName();
    const std::string owned =
        co_await system_.storageFile->normalizeBusyMark(attempt.containerPath, inUseMarkForThisMachine(computer));
    // From here a failure puts the previous holder's mark back, if ours is there.
    attempt.step = LocalMountStep::busyTakeover;
    // Set before the write, because restorePreviousInUseMark needs to know which mark to look for
    // if the write or a later step fails.
    attempt.ownedMark = owned;
    if (system_.storageFile->hasBusyTVCClaims()) {
        co_await system_.storageFile->claimBusyTVC(request.url, *attempt.source, *attempt.previousMark, owned,
                                                   attempt.authenticatedHeader);
    } else {
        const std::optional<std::string> current = co_await system_.storageFile->busiedName(attempt.containerPath);
        // The user agreed to replace one particular mark. If it was changed or removed in the
        // meantime, that consent no longer fits and the attempt ends with ESTALE.
        if (current != attempt.previousMark) throw PlatformError::posix(ESTALE);
        co_await system_.storageFile->setBusiedName(attempt.containerPath, owned);
    }
    // Read after the mark was written, so that later comparisons start from the storage as the
    // takeover left it.
    attempt.source = co_await system_.storageFile->sourceAccess(request.url, false);
    attempt.routeReadOnly = false;
}

// Settles the mark for the file route. Read-only openings other than archives write none, a mark
// taken over earlier is adopted, other unencrypted storages and archives are marked now, and a
// writable encrypted header relies on the lease alone.
QCoro::Task<> VolumeManager::markLocalFileRoute(LocalMountAttempt& attempt, StorageSourceAccess routeSource) {
    if (routeSource != *attempt.source) throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    // Cleared first so that the exit procedure finds no mark to remove unless one of the branches
    // below records it.
    attempt.writtenMark.reset();
    attempt.markedByThisAttempt = false;
    if (StorageBuildPolicy::readOnlyMountsOnly()) co_return;

    const bool encryptedHeader = attempt.probeResult == kEncryptedHeaderProbe;
    // An archive goes on to the marking below even when it is opened read-only.
    if (attempt.routeReadOnly && !attempt.archive) {
        if (encryptedHeader && !attempt.lease) {
            throw MountError::cannotOpen(attempt.displayName, kSourceOwnershipUnavailable);
        }
        co_await claimLocalSource(*attempt.source, true);
        appendLog("TVC read-only opening leaves the in-use mark unchanged");
        co_return;
    }
    if (attempt.ownedMark) {
        co_await claimLocalSource(*attempt.source, false);
        const std::optional<std::string> current = co_await system_.storageFile->busiedName(attempt.containerPath);
        // Adopts the mark only if it is still on the storage; another value means someone else has
        // taken it since.
        if (current != attempt.ownedMark) throw PlatformError::posix(ESTALE);
        attempt.writtenMark = attempt.ownedMark;
        // The exit procedure still restores rather than clears this mark, because previousMark is
        // set after a takeover.
        attempt.markedByThisAttempt = true;
        co_return;
    }
    if (!encryptedHeader) {
        attempt.step = LocalMountStep::marking;
        std::optional<std::string> written;
        // The callback runs only after a successful write, so written stays empty when a read-only
        // container refuses the mark and the call returns false.
        attempt.markedByThisAttempt =
            co_await markSourceInUse(attempt.containerPath, attempt.displayName, attempt.routeReadOnly,
                                     [&written](const std::string& mark) { written = mark; });
        attempt.writtenMark = written;
        co_return;
    }
    if (!attempt.lease) throw MountError::cannotOpen(attempt.displayName, kSourceOwnershipUnavailable);
    appendLog("authenticated encrypted TVC header has no public in-use mark; retaining source ownership");
}

// The host's paths are compared as exact strings, so the path is resolved first, on a worker
// because that can block. Images without a path are skipped.
QCoro::Task<bool> VolumeManager::isImageAttached(std::string path) {
    auto resolve = [path] { return resolvedRealPath(path); };
    const std::string resolved = co_await runBlockingWork(WorkPriority::userInitiated, std::move(resolve));
    const std::vector<AttachedImage> attached = co_await system_.host->attachedImages();
    for (const AttachedImage& image : attached) {
        if (image.path && *image.path == resolved) co_return true;
    }
    co_return false;
}

// Writes this computer's mark and returns true, or returns false when mounting may go on without
// one. A mark of another computer throws inUse; one of this computer is replaced unless its image
// is still attached.
QCoro::Task<bool> VolumeManager::markSourceInUse(std::string path, std::string displayName, bool readOnly,
                                                 std::function<void(const std::string&)> written) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) co_return false;
    const std::string computer = co_await system_.storageFile->computerName();
    const std::string mark = co_await system_.storageFile->normalizeBusyMark(path, inUseMarkForThisMachine(computer));

    std::optional<std::string> current;
    // A coroutine cannot co_await inside a catch handler, so the failure is kept and dealt with
    // after it.
    std::exception_ptr failure;
    try {
        current = co_await system_.storageFile->busiedName(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await recordMarkFailure(StorageOpenDiagnostics::Stage::busyMarkRead, failure);
        throw MountError::lockFailed(displayName, describeError(failure));
    }

    if (current) {
        // A mark can belong to this computer without equalling the normalized one, so both tests
        // must fail before it counts as foreign.
        if (*current != mark && !isInUseMarkOfThisMachine(*current, computer)) {
            throw MountError::inUse(displayName, inUseMarkHolderDisplayName(*current));
        }
        // An own mark alone does not show whether the storage is in use; an attached image does.
        // If removing orphaned volumes detaches it, the second look finds nothing and the mount
        // goes on.
        QCoro::Task<bool> looking = isImageAttached(path);
        if (const bool attached = co_await std::move(looking); attached) {
            // Perhaps a leftover of an earlier run: remove those, then look again.
            co_await removeOrphanedVolumes();
            QCoro::Task<bool> lookingAgain = isImageAttached(path);
            if (const bool stillAttached = co_await std::move(lookingAgain); stillAttached)
                throw MountError::inUse(displayName, inUseMarkHolderDisplayName(*current));
        }
        // There is no separate removal: the write below replaces the old mark.
        appendLog("clearing a stale in-use mark left by this Mac");
    }

    try {
        co_await system_.storageFile->setBusiedName(path, mark);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (written) written(mark);
        co_return true;
    }
    const std::optional<int> code = posixCodeOf(failure);
    // These codes mean the container cannot be written, which a read-only mount can live with.
    // EROFS with readOnly true returns false; the same code with readOnly false throws lockFailed.
    if (readOnly && code && (*code == EACCES || *code == EROFS || *code == EPERM)) {
        appendLog("container is read-only; mounting without an in-use mark");
        co_return false;
    }
    co_await recordMarkFailure(StorageOpenDiagnostics::Stage::busyMarkWrite, failure);
    throw MountError::lockFailed(displayName, describeError(failure));
}

// Removes a mark without ever passing a failure on; it ends in the log, so callers can go on
// giving back the rest. With ownedMark only that exact mark is removed, without it any mark of
// this computer.
QCoro::Task<> VolumeManager::clearInUseMark(std::string path, bool readOnly, std::optional<std::string> ownedMark) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) co_return;
    std::exception_ptr failure;
    try {
        const StorageSession::ProbeResult probe = co_await system_.storageFile->probe(path);
        // A read-only mount never wrote a mark, and an encrypted header shows none;
        // an archive is marked even when opened read-only.
        if (probe.code != kArchiveProbe && (probe.code == static_cast<int32_t>(kEncryptedHeaderProbe) || readOnly)) {
            co_return;
        }
        if (ownedMark) {
            if (system_.storageFile->hasBusyTVCClaims()) {
                std::optional<StorageSourceAccess::Identity> identity;
                // The identity claimed for this path goes along with the request; it stays empty
                // when no claim is recorded.
                if (auto claim = localSourceClaims_.find(path); claim != localSourceClaims_.end()) {
                    identity = claim->second;
                }
                co_await system_.storageFile->clearOwnedBusyMark(path, *ownedMark, identity);
            } else {
                QCoro::Task<std::optional<std::string>> reading = system_.storageFile->busiedName(path);
                // ownedMark has a value here, so a storage without a mark never matches and is not
                // written.
                if (const std::optional<std::string> busied = co_await std::move(reading); busied == ownedMark)
                    co_await system_.storageFile->setBusiedName(path, std::nullopt);
            }
        } else {
            const std::string computer = co_await system_.storageFile->computerName();
            const std::string mark =
                co_await system_.storageFile->normalizeBusyMark(path, inUseMarkForThisMachine(computer));
            const std::optional<std::string> current = co_await system_.storageFile->busiedName(path);
            // A mark of another computer fails both tests and stays.
            if (current && (*current == mark || isInUseMarkOfThisMachine(*current, computer))) {
                co_await system_.storageFile->setBusiedName(path, std::nullopt);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) appendLog("could not clear the in-use mark on " + path + ": " + describeError(failure));
}

void VolumeManager::publishReaderFileSource(const StorageURL& url, const Uuid& requestID) {
    // The selected path is turned into transferable bytes first, and those are what is stored
    // under the request's ID.
    const std::vector<uint8_t> transfer = TVCKeyFileCapability::fromSelectedPath(url.path()).transferData();
    storeReaderFileSource(requestID, transfer);
}

}  // namespace tessarine
