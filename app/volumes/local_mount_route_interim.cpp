// Interim forms of the local mount road's neighbours, so that the road runs
// whole until the source-claim, in-use mark and eject layers are merged; each
// of those layers replaces its function here (delete this file then).

#include "app/runtime/mount_texts.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {

void VolumeManager::finishMountAttempt(const std::string& path) {
    endMounting(path);
    if (!volumeForContainerPath(path)) localSourceClaims_.erase(path);
}

QCoro::Task<> VolumeManager::clearInUseMark(std::string path, bool readOnly, std::optional<std::string> ownedMark) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) co_return;
    std::string failure;
    try {
        const StorageSession::ProbeResult probe = co_await system_.probe(path);
        if (!probe.isArchive() && (probe.hasEncryptedHeader() || readOnly)) co_return;
        const std::optional<std::string> current = co_await system_.busiedName(path);
        if (!current) co_return;
        bool ours = ownedMark && *current == *ownedMark;
        if (!ownedMark) {
            const std::string computer = co_await system_.computerName();
            const std::string mark = co_await system_.normalizeBusyMark(path, inUseMarkForThisMac(computer));
            ours = *current == mark || isInUseMarkOfThisMac(*current, computer);
        }
        if (ours) co_await system_.setBusiedName(path, std::nullopt);
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (!failure.empty()) appendLog("could not clear the in-use mark on " + path + ": " + failure);
}

QCoro::Task<> VolumeManager::markLocalFileRoute(LocalMountAttempt& attempt, StorageSourceAccess routeSource) {
    if (!attempt.source || routeSource != *attempt.source) {
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    }
    attempt.writtenMark.reset();
    attempt.markedByThisAttempt = false;
    if (StorageBuildPolicy::readOnlyMountsOnly()) co_return;
    const bool encrypted = attempt.probeResult == 0xFFFF;
    if (attempt.routeReadOnly && !attempt.archive) {
        if (encrypted && !attempt.lease) {
            throw MountError::cannotOpen(attempt.displayName, "Source ownership is unavailable.");
        }
        appendLog("TVC read-only opening leaves the in-use mark unchanged");
        co_return;
    }
    if (attempt.ownedMark) {
        const std::optional<std::string> current = co_await system_.busiedName(attempt.containerPath);
        if (current != attempt.ownedMark) throw PlatformError::posix(ESTALE);
        attempt.writtenMark = attempt.ownedMark;
        attempt.markedByThisAttempt = true;
        co_return;
    }
    if (encrypted) {
        if (!attempt.lease) throw MountError::cannotOpen(attempt.displayName, "Source ownership is unavailable.");
        appendLog("authenticated encrypted TVC header has no public in-use mark; retaining source ownership");
        co_return;
    }
    attempt.step = LocalMountStep::marking;
    const std::string computer = co_await system_.computerName();
    const std::string mark = co_await system_.normalizeBusyMark(attempt.containerPath, inUseMarkForThisMac(computer));
    const std::optional<std::string> current = co_await system_.busiedName(attempt.containerPath);
    if (current && *current != mark && !isInUseMarkOfThisMac(*current, computer)) {
        throw MountError::inUse(attempt.displayName, inUseMarkHolderDisplayName(*current));
    }
    if (current) appendLog("clearing a stale in-use mark left by this Mac");
    co_await system_.setBusiedName(attempt.containerPath, mark);
    attempt.writtenMark = mark;
    attempt.markedByThisAttempt = true;
}

QCoro::Task<> VolumeManager::eject(MountedVolume volume, bool) {
    std::string failure;
    try {
        co_await system_.unmountAndEject(StorageURL::fileURL(volume.mountPoint));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (!failure.empty()) {
        appendLog("eject failed: " + failure);
        throw MountError::ejectFailed(volume.name, failure);
    }
    appendLog("ejected " + volume.mountPoint);
    removeVolume(volume.id);
    if (!volume.attachedDisk) co_await system_.removeEmptyDirectory(volume.mountPoint);
    co_await clearInUseMark(volume.containerPath, volume.readOnly, volume.inUseMark);
    if (auto held = storageGuardLeases_.find(volume.id); held != storageGuardLeases_.end()) {
        const StorageGuardMountLease lease = held->second;
        storageGuardLeases_.erase(held);
        try {
            co_await system_.guardRelease(lease);
        } catch (...) {
        }
    }
}

}  // namespace tessarine
