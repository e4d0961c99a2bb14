// External unmounts and the 3-second poll: keep `volumes` true to the system
// and do the clean-up the application's own eject would have done.

#include <cerrno>

#include "app/runtime/blocking_work.h"
#include "app/runtime/owned_task.h"
#include "app/volumes/important_notification_message.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

// An error as its type prints it: domain, code and text.
std::string defaultErrorText(const std::exception& error) {
    // An Error with domain "d", code 5 and text "gone" prints as: Error Domain=d Code=5 "gone".
    // Other exceptions have just their what() text.
    if (const auto* described = dynamic_cast<const Error*>(&error)) {
        return "Error Domain=" + described->errorDomain() + " Code=" + std::to_string(described->errorCode()) + " \"" +
               described->description() + "\"";
    }
    return error.what();
}

// Clears a flag when the scope ends, however it ends.
class FlagHold {
public:
    // Sets the flag without looking at it, so the caller must test it first. The flag has to
    // outlive the hold, which keeps a reference to it.
    explicit FlagHold(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagHold() { flag_ = false; }
    // A copy would clear the flag when it ended, while the first hold was still in force.
    FlagHold(const FlagHold&) = delete;
    FlagHold& operator=(const FlagHold&) = delete;

private:
    bool& flag_;
};

}  // namespace

// Finds the volume by its mount point and starts the clean-up without waiting for it. A path that
// is not a known volume's is ignored, which covers foreign disks and volumes already forgotten. A
// native volume has its whole session closed; others get the clean-up that follows an eject.
void VolumeManager::handleExternalUnmount(const std::string& path) {
    const std::optional<MountedVolume> volume = volumeMountedAt(path);
    if (!volume) return;
    appendLog("volume at " + path + " was unmounted outside the app");
    if (volume->nativeSessionID) {
        // The task takes its own copy of the volume, since the local one is gone as soon as this
        // function returns.
        startOwnedTask(this, [volume = *volume](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
            QCoro::Task<bool> closing = owner->closeNativeSessionQuietly(volume);
            co_await std::move(closing);
        });
    } else {
        startOwnedTask(this, [volume = *volume](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
            QCoro::Task<> cleaning = owner->cleanUpAfterEject(volume);
            co_await std::move(cleaning);
        });
    }
}

// Restarts lifecycle owners first, then checks native sessions, then the other volumes. Native
// trouble is caught and logged per volume, so it cannot stop the checks that follow.
QCoro::Task<> VolumeManager::pollMountedVolumes() {
    // A poll stuck on a hung file system or tool must not pile up behind it.
    if (polling_) co_return;
    // Set before the first wait, so a poll that starts during any later wait returns at once. It
    // is released on a throw as well.
    FlagHold running(polling_);

    QCoro::Task<> restarting = restartNativeLifecycleObservers();
    co_await std::move(restarting);

    // One mount-table snapshot serves every presence check of this pass.
    std::function<bool(const NativeTVCVolume&)> present;
    bool presenceTaken = false;
    // Iterates over a copy, because volumes_ can change during the waits in the loop.
    const std::vector<MountedVolume> natives = volumes_;
    for (const MountedVolume& volume : natives) {
        if (!volume.nativeSessionID || native_.closing.contains(volume.id)) continue;
        try {
            // The write failure is asked about before the presence check, as that check may lead
            // to the session being closed. The registration is copied out so that the report does
            // not depend on the session while it waits.
            auto held = native_.sessions.find(volume.id);
            if (held != native_.sessions.end() && held->second && held->second->snapshot().registration) {
                const SectorProbeRegistration registration = *held->second->snapshot().registration;
                QCoro::Task<> reporting = reportNativeWriteFailure(registration, volume.name);
                co_await std::move(reporting);
            }
            if (!presenceTaken && system_.native->hasNativeVolumePresence() && !volume.nativeVolumes.empty()) {
                // Set before the wait, so a snapshot that throws is not tried again in this pass.
                // `present` then stays empty, and nativeVolumeGone() asks about the remaining
                // volumes one by one.
                presenceTaken = true;
                QCoro::Task<std::function<bool(const NativeTVCVolume&)>> taking =
                    system_.native->nativeVolumePresence();
                present = co_await std::move(taking);
            }
            QCoro::Task<bool> checking = nativeVolumeGone(volume, present);
            if (co_await std::move(checking)) {
                QCoro::Task<> closing = closeNativeSession(volume, false);
                co_await std::move(closing);
            }
        } catch (const std::exception& error) {
            // Also receives the ESTALE that nativeVolumeGone() throws for an unknown session. The
            // volume is left in place and looked at again by the next poll.
            appendLog("native TVC reconciliation pending: " + defaultErrorText(error));
        }
    }

    // Copied afresh, since closing native sessions above may have changed the list.
    const std::vector<MountedVolume> others = volumes_;
    for (const MountedVolume& volume : others) {
        if (volume.nativeSessionID) continue;
        QCoro::Task<bool> checking = system_.host->isMountPoint(volume.mountPoint);
        if (co_await std::move(checking)) continue;
        // Another clean-up may have forgotten it while the check ran.
        if (std::none_of(volumes_.begin(), volumes_.end(),
                         [&](const MountedVolume& v) { return v.key() == volume.key(); })) {
            continue;
        }
        appendLog("volume at " + volume.mountPoint + " is no longer mounted (poll)");
        startOwnedTask(this, [volume](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
            QCoro::Task<> cleaning = owner->cleanUpAfterEject(volume);
            co_await std::move(cleaning);
        });
    }
}

// Tells whether the session should be closed, which is the case as soon as one of its volumes is
// missing: with two volumes and one unmounted, the answer is true. A session without volumes is
// gone only by its phase. Parameters are taken by value because the coroutine may suspend.
QCoro::Task<bool> VolumeManager::nativeVolumeGone(MountedVolume volume,
                                                  std::function<bool(const NativeTVCVolume&)> present) {
    // An unknown session is neither gone nor present; throwing keeps the caller from closing on a
    // guess.
    if (!volume.nativeSessionID) throw PlatformError::posix(ESTALE);
    auto held = native_.sessions.find(*volume.nativeSessionID);
    if (held == native_.sessions.end() || !held->second) throw PlatformError::posix(ESTALE);
    const NativeTVCSessionPhase phase = held->second->snapshot().phase;
    // In these phases the session has ended or just has clean-up left, so the mounts need not be
    // asked about.
    if (phase == NativeTVCSessionPhase::closed || phase == NativeTVCSessionPhase::cleanupPending) co_return true;
    for (const NativeTVCVolume& inner : volume.nativeVolumes) {
        bool mounted = false;
        if (present) {
            mounted = present(inner);
        } else {
            QCoro::Task<bool> asking = system_.native->nativeVolumePresent(inner);
            mounted = co_await std::move(asking);
        }
        if (!mounted) co_return true;
    }
    co_return false;
}

QCoro::Task<> VolumeManager::reportNativeWriteFailure(SectorProbeRegistration registration, std::string name) {
    // A failure is reported once per registration; this early test also saves asking the backend
    // again.
    if (native_.reportedWriteFailures.contains(registration.requestID)) co_return;
    // Copied first, because the registration is moved into the call below.
    const Uuid requestID = registration.requestID;
    QCoro::Task<std::optional<int32_t>> asking = system_.native->nativeWriteFailure(std::move(registration));
    const std::optional<int32_t> code = co_await std::move(asking);
    // Nothing is remembered when there is no failure, so the next poll asks again.
    if (!code) co_return;
    // Another poll may have reported it while this one waited.
    if (!native_.reportedWriteFailures.insert(requestID).second) co_return;

    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::storageWriteFailed;
    event.storageName = name;
    event.requestID = requestID;
    // The text is stored before the signal, so that whoever reads it in response sees the new
    // message.
    latestWriteFailure_ = importantNotificationMessage(event);
    Q_EMIT latestWriteFailureChanged();
    appendLog("native storage reported an unsuccessful write; check filesystem before reuse");
    if (notifyImportantEvent_) notifyImportantEvent_(event);
}

QCoro::Task<> VolumeManager::restartNativeLifecycleObservers() {
    if (!system_.native->nativeLifecycleOwnerEnabled) co_return;
    // The ids are copied out because ensuring an owner gets the whole manager and waits; the map
    // could change during that time and invalidate an iterator into it.
    std::vector<Uuid> sessions;
    for (const auto& [sessionID, owner] : native_.lifecycle.owners) sessions.push_back(sessionID);
    for (const Uuid& sessionID : sessions) {
        // Each session has its own try, so one whose record cannot be located or whose owner does
        // not start leaves the rest unaffected and is tried again at the next poll.
        try {
            auto locate = [sessions = neighbours_.nativeSessions, sessionID] {
                return sessions->nativeSessionRecordPath(sessionID);
            };
            QCoro::Task<std::string> locating = runBlockingWork(WorkPriority::userInitiated, std::move(locate));
            std::string location = co_await std::move(locating);
            QCoro::Task<> ensuring =
                neighbours_.nativeSessions->ensureNativeLifecycleOwner(*this, sessionID, std::move(location));
            co_await std::move(ensuring);
        } catch (const std::exception&) {
            appendLog("native lifecycle observer restart remains pending; ownership and working backend retained");
        }
    }
}

}  // namespace tessarine
