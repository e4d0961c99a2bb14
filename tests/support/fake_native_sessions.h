/*
 * Hands native session calls to closures a test supplies, through an adapter that keeps a
 * reference to the test's object. Each override checks its closure at the moment of the call and
 * otherwise defers to the base class, so closures can be swapped between calls. The object has to
 * stay alive and in place as long as an adapter is in use.
 */
#pragma once

// FakeNativeSessions: the volume manager's native sessions neighbour as
// closures a test sets; one left empty answers as NoNativeSessions does.

#include <functional>
#include <memory>

#include "app/volumes/native_session_neighbour.h"

namespace tessarine::testing {

class FakeNativeSessions {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    // A closure written as a coroutine lambda keeps its captures in the closure object, not in the
    // task, so this field must not be reassigned while a task it returned is unfinished.
    std::function<Task<std::optional<MountedVolume>>(VolumeManager&, LocalMountAttempt&)> openNativeSession;
    std::function<Task<void>(VolumeManager&, bool force, MountedVolume volume, Uuid sessionID)> performNativeClose;
    // Answers directly instead of through a task, so the closure cannot suspend.
    std::function<std::string(Uuid sessionID)> nativeSessionRecordPath;
    std::function<Task<void>(VolumeManager&, Uuid sessionID, std::string recordPath)> ensureNativeLifecycleOwner;
    std::function<Task<std::vector<VolumeEjectFailure>>(VolumeManager&)> recoverNativeSessions;

    // The neighbour over these closures; it reads them when called.
    std::shared_ptr<NativeSessionNeighbour> neighbour() { return std::make_shared<Sessions>(*this); }

private:
    class Sessions final : public NoNativeSessions {
    public:
        explicit Sessions(FakeNativeSessions& closures) : c_(closures) {}

        Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager,
                                                             LocalMountAttempt& attempt) override {
            // The check runs when the method is called, not when the task is awaited, because the
            // override is a plain function that returns the task of whichever side it picked.
            if (!c_.openNativeSession) return NoNativeSessions::openNativeSession(manager, attempt);
            return c_.openNativeSession(manager, attempt);
        }
        Task<void> performNativeClose(VolumeManager& manager, bool force, MountedVolume volume,
                                      Uuid sessionID) override {
            if (!c_.performNativeClose)
                return NoNativeSessions::performNativeClose(manager, force, std::move(volume), sessionID);
            return c_.performNativeClose(manager, force, std::move(volume), sessionID);
        }
        std::string nativeSessionRecordPath(Uuid sessionID) override {
            if (!c_.nativeSessionRecordPath) return NoNativeSessions::nativeSessionRecordPath(sessionID);
            return c_.nativeSessionRecordPath(sessionID);
        }
        Task<void> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid sessionID, std::string recordPath) override {
            if (!c_.ensureNativeLifecycleOwner)
                return NoNativeSessions::ensureNativeLifecycleOwner(manager, sessionID, std::move(recordPath));
            return c_.ensureNativeLifecycleOwner(manager, sessionID, std::move(recordPath));
        }
        Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(VolumeManager& manager) override {
            if (!c_.recoverNativeSessions) return NoNativeSessions::recoverNativeSessions(manager);
            return c_.recoverNativeSessions(manager);
        }

    private:
        FakeNativeSessions& c_;
    };
};

}  // namespace tessarine::testing
