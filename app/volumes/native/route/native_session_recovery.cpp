/*
 * Takes one inventory of the session records, publishes from it what the rest of the application
 * must respect, and then handles the records one after another. An unfinished record is read again
 * under its lifecycle lock before a session is built from it, because the inventory was taken
 * without that lock. The lock is parked in the manager, where persistNativeSnapshot finds and
 * releases it once the closed record is written. Early exits either leave the record to its
 * running owner or give the lock back, while a session that stays open keeps it.
 */
#include "app/volumes/native/route/native_session_recovery.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/native/native_lifecycle_owner_processes.h"
#include "app/volumes/native/native_session_recovery_unreadable.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/route/bound_native_session_hooks.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "sector/native/native_tvc_lifecycle_lock.h"

namespace tessarine {
namespace {

using RetiringSession = VolumeManager::NativeSession;
using RecoveryLock = std::shared_ptr<NativeTVCLifecycleLock>;

// A closed record that still carries a retired registration is not finished: something is left to
// finalize, so it goes through retirement again. persistNativeSnapshot uses the same condition
// before it lets go of owner and lock.
bool isFinishedRecord(const NativeSessionSnapshot& snapshot) {
    return snapshot.phase == NativeTVCSessionPhase::closed && !snapshot.retiredRegistration;
}

// After a failed inventory: the records that made it fail go aside, so that
// the next launch can trust the folder again.
QCoro::Task<> setAsideUnreadableRecords(VolumeManager& manager) {
    // Failing to move the records is logged and swallowed, since the caller has already marked the
    // inventory invalid. A successful move does not make it valid again during this run.
    auto setAside = [] { return setAsideUnreadableNativeSessionRecords(std::chrono::system_clock::now()); };
    try {
        QCoro::Task<std::vector<SetAsideNativeSessionRecord>> moving =
            runBlockingWork(WorkPriority::userInitiated, std::move(setAside));
        const std::vector<SetAsideNativeSessionRecord> moved = co_await std::move(moving);
        for (const SetAsideNativeSessionRecord& record : moved)
            manager.appendLog("native TVC recovery set aside unreadable record " + record.name + " as " + record.path);
    } catch (...) {
        manager.appendLog("native TVC recovery could not set aside unreadable records: " +
                          describeError(std::current_exception()));
    }
}

QCoro::Task<> removeRecord(StorageURL url) {
    auto remove = [url = std::move(url)] { removeNativeSessionRecord(url); };
    QCoro::Task<> removing = runBlockingWork(WorkPriority::userInitiated, std::move(remove));
    co_await std::move(removing);
}

// Forgets the session's lock and lets it go off the main actor.
QCoro::Task<> dropLock(VolumeManager& manager, Uuid requestID) {
    // The lock leaves the manager's table before the release is awaited, so nobody else can take
    // it from there and release it a second time. No entry means there is nothing to do.
    RecoveryLock lock = manager.takeNativeRecoveryLock(requestID);
    if (!lock) co_return;
    auto release = [lock = std::move(lock)] { lock->release(); };
    QCoro::Task<> releasing = runBlockingWork(WorkPriority::userInitiated, std::move(release));
    co_await std::move(releasing);
}

// The name a session that will not retire is listed under.
std::string listedName(const NativeSessionSnapshot& snapshot) {
    // Prefers the base name the session was registered with, so that the listing matches the
    // earlier mount; a record without one gets a name derived from its source path.
    if (snapshot.registration && snapshot.registration->nativeMountBaseName)
        return *snapshot.registration->nativeMountBaseName;
    return mountVolumeName(snapshot.sourceURL.path());
}

// Geometry is optional information, so bad text gives no value instead of an error. Two checks are
// needed: parsing with exceptions off reports broken JSON as discarded, while well-formed JSON of
// the wrong shape can still throw in the conversion.
std::optional<TVCSectorGeometry> geometryOf(const SectorProbeRegistration& registration) {
    const nlohmann::json json = nlohmann::json::parse(registration.geometry, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    try {
        return json.get<TVCSectorGeometry>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps a session that will not retire and lists it as mounted, so that an
// eject can run the normal close later; its lock stays held meanwhile.
MountedVolume keepUnretired(VolumeManager& manager, std::shared_ptr<RetiringSession> session,
                            const NativeSessionSnapshot& record) {
    const std::string path = record.sourceURL.path();
    const std::string name = listedName(record);
    // The volume is put together from the record alone, since the earlier process's own entry is
    // gone. The request identifier serves as both volume and session identifier, which ties a
    // later eject to this session.
    MountedVolume volume;
    volume.id = record.requestID;
    volume.nativeSessionID = record.requestID;
    volume.name = name;
    volume.containerPath = path;
    // The mount point is that of the first recorded inner volume, else the service's location. A
    // session that had reached neither keeps the default value.
    if (!record.volumes.empty()) {
        volume.mountPoint = record.volumes.front().mountURL.path();
    } else if (record.serviceURL) {
        volume.mountPoint = record.serviceURL->path();
    }
    if (record.image) volume.attachedDisk = record.image->device;
    // Without a registration the access mode is unknown, and read-only is assumed.
    volume.readOnly = record.registration ? record.registration->readOnly : true;
    volume.nativeVolumes = record.volumes;
    if (record.registration) {
        volume.nativePasswordIdentifier = record.registration->identifier;
        volume.nativeGeometry = geometryOf(*record.registration);
    }

    // The name is reserved and this function leaves it so, as the session goes on using it.
    manager.reserveNativeMountBaseName(path, name);
    // From here the manager owns the session. No lease is passed, because this process did not
    // take one for the source.
    const MountedVolume recorded = manager.recordNativeVolume(std::move(session), path, name, std::nullopt);
    // The manager composes its own entry from the session. Where that differs from the one built
    // from the record, it is replaced, with the removal first so that the session is not listed
    // twice.
    if (!(recorded == volume)) {
        manager.removeVolume(recorded);
        manager.appendVolume(volume);
    }
    return volume;
}

// One record that is not finished: lock, re-read, gate, retire. Answers the
// failure of a session that stays open.
QCoro::Task<std::optional<VolumeEjectFailure>> retireRecordedSession(
    VolumeManager& manager, std::shared_ptr<NativeSessionOperations> operations, StorageURL recordURL, Uuid requestID) {
    // Stays empty on the early exits below: a deferred or refused record is logged but not
    // reported as an eject failure.
    std::optional<VolumeEjectFailure> failure;
    // An owner that runs takes the lock a moment after its mount ends: the
    // session is its to retire, not a crashed one.
    auto looking = runBlockingWork(WorkPriority::userInitiated,
                                   [requestID] { return !lifecycleOwnerProcessesOf(requestID.text()).empty(); });
    const bool ownerRuns = co_await std::move(looking);
    if (ownerRuns) {
        manager.appendLog("native TVC recovery deferred: the lifecycle owner of request=" + requestID.text() + " runs");
        co_return failure;
    }
    try {
        // An exception here is taken to mean that another owner holds the session. The record is
        // left untouched, so a later launch can try again.
        auto acquire = [folder = recordURL.deletingLastPathComponent(), requestID] {
            return NativeTVCLifecycleLock::acquire(folder, requestID);
        };
        QCoro::Task<RecoveryLock> locking = runBlockingWork(WorkPriority::userInitiated, std::move(acquire));
        RecoveryLock lock = co_await std::move(locking);
        // Kept in the manager instead of this frame, because the release happens elsewhere: in
        // persistNativeSnapshot after a complete close, or after a later eject of a session that
        // would not close.
        manager.holdNativeRecoveryLock(requestID, std::move(lock));
    } catch (...) {
        manager.appendLog("native TVC recovery deferred: another lifecycle owner holds request=" + requestID.text());
        co_return failure;
    }

    // The inventory's snapshot may be out of date by now, as another owner could have advanced or
    // removed the record before the lock was won. A failed read leaves this empty, and the cleanup
    // waits until after the handler because it must be awaited.
    std::optional<NativeSessionSnapshot> record;
    try {
        auto read = [recordURL, requestID] { return readNativeSessionRecord(recordURL, requestID); };
        QCoro::Task<NativeSessionSnapshot> reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
        record = co_await std::move(reading);
    } catch (...) {
    }
    if (!record) {
        // No session will be built, so nothing else would release the lock.
        QCoro::Task<> dropping = dropLock(manager, requestID);
        co_await std::move(dropping);
        manager.appendLog(kNativeRecoveryUnvalidatedLine);
        co_return failure;
    }

    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        // Falls back to the retired registration, so that a session closed but not finalized can
        // still prove it was read-only. A record with neither is refused like a writable one.
        const std::optional<SectorProbeRegistration>& registration =
            record->registration ? record->registration : record->retiredRegistration;
        if (!registration || !registration->readOnly) {
            // The refused session remains on disk, so the inventory loses its validity for this
            // run. The loop in recoverNativeSessions still goes on with the other records.
            manager.setNativeRecoveryInventoryValid(false);
            QCoro::Task<> dropping = dropLock(manager, requestID);
            co_await std::move(dropping);
            manager.appendLog(kNativeRecoveryReaderRefusalLine);
            co_return failure;
        }
    }

    auto binding = std::make_shared<NativeSessionBinding>();
    binding->url = record->sourceURL;
    binding->recordURL = recordURL;
    // Marks the session as rebuilt: persistNativeSnapshot sees the initial snapshot and starts no
    // lifecycle owner for it.
    binding->initialSnapshot = *record;
    binding->readOnly = record->registration ? record->registration->readOnly : true;
    // A recorded transport counts even if the host is now set to work without a block device,
    // because it still has to be taken down.
    binding->blockTransport = manager.system().host->usesBlockDevice || record->transport.has_value();
    auto cells = std::make_shared<NativeSessionCells>();
    // The cells take over what the earlier process had reached, as no open in this process will
    // fill them.
    if (record->transport) cells->transportImage = record->transport->image;
    cells->lastWritten = *record;
    NativeSessionContext context{&manager, std::move(binding), std::move(cells)};
    auto session = std::make_shared<RetiringSession>(
        *record, std::make_unique<BoundNativeSessionHooks>(operations, std::move(context)));

    // The failure comes back as a value, which allows the phase to be examined before deciding how
    // serious it is.
    QCoro::Task<NativeCloseOutcome> closing = closeNativeSessionKeepingFailure(*session);
    const std::exception_ptr closeFailure = (co_await std::move(closing)).failure;
    if (!closeFailure) {
        manager.appendLog(kNativeRecoveryRetiredLine);
    } else if (session->snapshot().phase == NativeTVCSessionPhase::closed) {
        // The session did close and only its finalization failed. It is not listed as mounted, and
        // the record stays for another attempt.
        manager.appendLog(kNativeRecoveryFinalizationPendingLine);
    } else {
        failure = VolumeEjectFailure{keepUnretired(manager, std::move(session), *record), describeError(closeFailure)};
    }
    co_return failure;
}

}  // namespace

QCoro::Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(
    VolumeManager& manager, std::shared_ptr<NativeSessionOperations> operations) {
    std::vector<VolumeEjectFailure> failures;
    // With the native route switched off, neither the records nor the manager's recovery state is
    // touched.
    if (!manager.system().native->nativeTVCEnabled) co_return failures;

    std::vector<NativeSessionRecord> records;
    std::exception_ptr inventoryFailure;
    try {
        QCoro::Task<std::vector<NativeSessionRecord>> listing =
            runBlockingWork(WorkPriority::userInitiated, [] { return listNativeSessionRecords(); });
        records = co_await std::move(listing);
    } catch (...) {
        inventoryFailure = std::current_exception();
    }
    if (inventoryFailure) {
        manager.setNativeRecoveryInventoryValid(false);
        manager.appendLog("native TVC recovery inventory failed: " + describeError(inventoryFailure));
        QCoro::Task<> settingAside = setAsideUnreadableRecords(manager);
        co_await std::move(settingAside);
        co_return failures;
    }
    // Set before the loop, because a refusal in retireRecordedSession may set it back to false.
    // Doing this afterwards would hide that refusal.
    manager.setNativeRecoveryInventoryValid(true);
    std::set<std::string> sources;
    for (const auto& [url, snapshot] : records) {
        // Closed sessions no longer occupy their source, even with finalization pending. With an
        // open record for A and a closed one for B, A alone is published.
        if (snapshot.phase != NativeTVCSessionPhase::closed) sources.insert(snapshot.sourceURL.path());
    }
    // Published before the first retirement is awaited, so that other work running during those
    // awaits already sees which sources are occupied.
    manager.setNativeRecoverySourcePaths(std::move(sources));

    // Records are retired one at a time, and one that is deferred or refused does not keep the
    // next from its turn.
    for (const auto& [url, snapshot] : records) {
        if (isFinishedRecord(snapshot)) {
            QCoro::Task<> removing = removeRecord(url);
            co_await std::move(removing);
            continue;
        }
        QCoro::Task<std::optional<VolumeEjectFailure>> retiring =
            retireRecordedSession(manager, operations, url, snapshot.requestID);
        if (std::optional<VolumeEjectFailure> failure = co_await std::move(retiring))
            failures.push_back(std::move(*failure));
    }
    co_return failures;
}

}  // namespace tessarine
