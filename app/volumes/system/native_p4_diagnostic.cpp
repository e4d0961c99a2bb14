/*
 * Runs one diagnostic stage by mounting a fixture through a real volume manager whose checkpoint,
 * and for some stages a guard call, belong to the harness. runNativeP4Diagnostic wires the system;
 * driveNativeP4Run then mounts, ejects where the stage asks for it, and judges how that ended. The
 * shared harness state joins the two sides: the driver reads from it what the hooks have left
 * there and requests cancellation through it. A normal return means the stage ended as wanted,
 * EPROTO that it took another course; other errors are passed on.
 */
#include "app/volumes/system/native_p4_diagnostic.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/runtime/next_turn.h"
#include "app/runtime/shared_task.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_route_port.h"
#include "app/volumes/system/live_native_session_neighbour.h"
#include "app/volumes/system/live_protection_port.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/native_p4_evidence.h"
#include "app/volumes/system/native_p4_fixture.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// Polls 100 ms apart, 1200 of them, bound the wait for the late cancel to about 120 seconds, not
// counting the time the file tests take.
constexpr auto kP4DriverPoll = 100ms;
constexpr int kP4DriverPolls = 1200;

// The live native route of the run's options, whose checkpoint is the harness's.
class CheckpointedNativeRoutePort final : public LiveNativeRoutePort {
public:
    // The base takes the hook flag and the machine facts from the options here, so both must be
    // set before this port is built.
    CheckpointedNativeRoutePort(const LiveSystemOptions& options, std::shared_ptr<NativeP4HarnessState> state,
                                std::shared_ptr<NativeP4HarnessSteps> steps)
        : LiveNativeRoutePort(options.nativeOpenHooksBound, options.machine),
          state_(std::move(state)),
          steps_(std::move(steps)) {}

    bool hasNativeCheckpoint() const override { return true; }
    Task<void> nativeCheckpoint(std::string stage, Uuid requestID) override {
        return nativeP4CheckpointHook(state_, steps_, std::move(stage), requestID);
    }

private:
    std::shared_ptr<NativeP4HarnessState> state_;
    std::shared_ptr<NativeP4HarnessSteps> steps_;
};

// The road through the run's own manager, which outlives it.
class ManagerP4Road final : public NativeP4Road {
public:
    explicit ManagerP4Road(VolumeManager& manager) : manager_(manager) {}

    QCoro::Task<MountedVolume> mount(LocalMountRequest request) override {
        return manager_.mountLocalStorage(std::move(request));
    }
    QCoro::Task<void> eject(MountedVolume volume) override { return manager_.eject(std::move(volume), false); }

private:
    VolumeManager& manager_;
};

// Callers count on this not returning. ejectThroughTheLostReply, for one, goes on to inspect a
// failure that must not be null by then.
[[noreturn]] void failP4Run(int code) { throw PlatformError::posix(code); }

// The failure must not be null, as rethrow_exception requires an exception to throw.
template <class E>
bool p4EndedWith(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool p4EndedWithPOSIX(const std::exception_ptr& failure, int code) { return posixCodeOf(failure) == code; }

bool p4EjectFailed(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MountError& error) {
        return error.kind() == MountError::Kind::ejectFailed;
    } catch (...) {
        return false;
    }
}

// A task's exception can only travel wrapped.
struct P4MountSettled {
    // One of the two is set once the mount has settled: the volume when it succeeded, the failure
    // when it threw. Code that finds no volume may therefore rethrow the failure without testing
    // it.
    std::optional<MountedVolume> volume;
    std::exception_ptr failure;
};

QCoro::Task<P4MountSettled> settledP4Mount(std::shared_ptr<NativeP4Road> road, LocalMountRequest request) {
    P4MountSettled settled;
    try {
        // The call itself is inside the try as well, so an error thrown before there is a task to
        // await settles in the same way.
        auto mounting = road->mount(std::move(request));
        settled.volume = co_await std::move(mounting);
    } catch (...) {
        settled.failure = std::current_exception();
    }
    co_return settled;
}

// QCoro keeps an exception_ptr value apart from a thrown error only inside a struct.
struct P4EjectSettled {
    std::exception_ptr failure;
};

QCoro::Task<P4EjectSettled> settledP4Eject(std::shared_ptr<NativeP4Road> road, MountedVolume volume) {
    P4EjectSettled settled;
    try {
        auto ejecting = road->eject(std::move(volume));
        co_await std::move(ejecting);
    } catch (...) {
        settled.failure = std::current_exception();
    }
    co_return settled;
}

// "late-cancel"'s mount runs beside the polling loop; its end is noted in
// the state either way.
QCoro::Task<P4MountSettled> mountNotingTheEnd(std::shared_ptr<NativeP4HarnessState> state,
                                              std::shared_ptr<NativeP4Road> road, LocalMountRequest request) {
    auto mounting = settledP4Mount(std::move(road), std::move(request));
    P4MountSettled settled = co_await std::move(mounting);
    // Reached after success and failure alike, because settledP4Mount catches everything. Without
    // this mark the polling loop would run to its limit after a mount that ended early.
    state->mountFinished = true;
    co_return settled;
}

// Hands the parked hook back to the session, in a later turn: the hook's
// caller goes on once the harness has given the main actor up.
void resumeParkedCheckpoint(NativeP4HarnessState& state) {
    if (!state.parkedCheckpoint) return;
    // The handle is taken out of the state before its resumption is queued, so a second call finds
    // nothing parked. Resuming the same suspension twice would be undefined behaviour.
    const std::coroutine_handle<> parked = *state.parkedCheckpoint;
    state.parkedCheckpoint.reset();
    resumeInNextTurn(parked);
}

// Waits until the hook is parked and the file at deliverURL exists, then cancels the mount and
// lets the hook go on. The wanted end is a mount that fails with CancellationError; a volume at
// that point means the cancellation came to nothing and gives EPROTO.
QCoro::Task<void> runLateCancel(std::shared_ptr<NativeP4HarnessState> state,
                                std::shared_ptr<NativeP4HarnessSteps> steps, std::shared_ptr<NativeP4Road> road,
                                LocalMountRequest request) {
    const SharedTask<P4MountSettled> mounting(mountNotingTheEnd(state, std::move(road), std::move(request)));
    for (int polls = 0;; ++polls) {
        if (state->parkedCheckpoint) {
            // The URL is copied into the closure, so the pool thread does not read the shared
            // state.
            auto test = [steps, url = state->deliverURL] { return steps->fileExists(url); };
            auto testing = runBlockingWork(WorkPriority::userInitiated, std::move(test));
            const bool delivered = co_await std::move(testing);
            if (delivered) {
                // The hook resumes in a later turn, when the stop has already been requested, so
                // the rest of the mount runs with a stopped token.
                state->cancellation.request_stop();
                resumeParkedCheckpoint(*state);
                const P4MountSettled settled = co_await mounting;
                if (settled.volume) failP4Run(EPROTO);
                if (p4EndedWith<CancellationError>(settled.failure)) co_return;
                std::rethrow_exception(settled.failure);
            }
        }
        // The mount ended before this loop cancelled it. Its own error is the more telling one and
        // is passed on; a volume mounted without the cancellation is EPROTO.
        if (state->mountFinished) {
            const P4MountSettled settled = co_await mounting;
            if (settled.failure) std::rethrow_exception(settled.failure);
            failP4Run(EPROTO);
        }
        auto sleeping = steps->clock().sleep(kP4DriverPoll);
        co_await std::move(sleeping);
        // True after the 1200th sleep, when polls is 1199. The parked hook must be released before
        // the await, since a mount still held there would not settle. How it then settles makes no
        // difference: the run has failed.
        if (polls + 1 == kP4DriverPolls) {
            state->cancellation.request_stop();
            resumeParkedCheckpoint(*state);
            co_await mounting;
            failP4Run(EPROTO);
        }
    }
}

// The state and the ID are references, so the caller must keep both alive until the task is done;
// ejectThroughTheLostReply does so by awaiting it with both in its own frame. An ID without a
// registration or binding is handed on as an empty optional.
QCoro::Task<void> writeReplyLossEvidence(const NativeP4HarnessState& state, std::shared_ptr<NativeP4HarnessSteps> steps,
                                         const Uuid& volumeID) {
    std::optional<SectorProbeRegistration> registration;
    if (const auto found = state.registrations.find(volumeID); found != state.registrations.end())
        registration = found->second;
    std::optional<SectorProbeBlockBinding> binding;
    if (const auto found = state.transportBindings.find(volumeID); found != state.transportBindings.end())
        binding = found->second;
    // The evidence is put together here, while the closure is made, so the pool thread gets
    // finished values and only writes them.
    auto write = [steps, root = state.root,
                  evidence = nativeP4ReplyLossEvidence(state.stage, volumeID, registration, binding)] {
        steps->writeEvidence(evidence, root);
    };
    auto writing = runBlockingWork(WorkPriority::userInitiated, std::move(write));
    co_await std::move(writing);
}

// The first eject meets the lost reply and keeps the volume listed with its
// lease; the second only releases again.
QCoro::Task<void> ejectThroughTheLostReply(std::shared_ptr<NativeP4HarnessState> state,
                                           std::shared_ptr<NativeP4HarnessSteps> steps,
                                           std::shared_ptr<NativeP4Road> road, MountedVolume volume) {
    // The volume is passed as a copy because the second eject and the evidence still need it.
    auto ejecting = settledP4Eject(road, volume);
    const std::exception_ptr first = (co_await std::move(ejecting)).failure;
    // A first eject that succeeds has not met the lost reply, so the stage was missed.
    if (!first) failP4Run(EPROTO);
    // Both signs are required. An eject failure without replyLossFired has some other cause and is
    // passed on unchanged.
    if (!p4EjectFailed(first) || !state->replyLossFired) std::rethrow_exception(first);
    auto again = settledP4Eject(road, volume);
    if (const std::exception_ptr second = (co_await std::move(again)).failure) std::rethrow_exception(second);
    // Evidence is written only after the second eject has succeeded, so its presence also vouches
    // for the repeated release.
    auto writing = writeReplyLossEvidence(*state, steps, volume.id);
    co_await std::move(writing);
}

// The live operations with the stage's injection in place of the
// reservation ("source-reserved") or of the release ("source-release-reply-loss").
class InjectedGuardOperations final : public StorageGuardVolumeOperations {
public:
    InjectedGuardOperations(std::shared_ptr<StorageGuardVolumeOperations> live,
                            std::shared_ptr<NativeP4HarnessState> state, std::shared_ptr<NativeP4HarnessSteps> steps)
        : live_(std::move(live)), state_(std::move(state)), steps_(std::move(steps)) {}

    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override {
        // Replaced for this one stage; in the others the reservation goes to the live operations,
        // as activation, attach and detach do in all of them.
        if (state_->stage == "source-reserved") return nativeP4GuardReserve(state_, steps_, std::move(path));
        return live_->guardReserve(std::move(path));
    }
    QCoro::Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) override {
        return live_->guardActivate(std::move(lease), std::move(mountPoint));
    }
    QCoro::Task<void> guardRelease(StorageGuardMountLease lease) override {
        if (state_->stage == "source-release-reply-loss")
            return nativeP4ReplyLossGuardRelease(state_, steps_, std::move(lease));
        return live_->guardRelease(std::move(lease));
    }
    QCoro::Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) override {
        return live_->guardAttachNativeImage(image, std::move(name));
    }
    QCoro::Task<void> guardDetachNativeImage(Uuid attachment) override {
        return live_->guardDetachNativeImage(attachment);
    }

private:
    std::shared_ptr<StorageGuardVolumeOperations> live_;
    std::shared_ptr<NativeP4HarnessState> state_;
    std::shared_ptr<NativeP4HarnessSteps> steps_;
};

}  // namespace

// Three stages can return normally: late-cancel on a cancellation, late-deadline on ETIMEDOUT, and
// source-release-reply-loss once its second eject and evidence are done. The others end in an
// exception if control comes back here at all, even when mount and eject both succeed.
QCoro::Task<void> driveNativeP4Run(std::shared_ptr<NativeP4HarnessState> state,
                                   std::shared_ptr<NativeP4HarnessSteps> steps, std::shared_ptr<NativeP4Road> road,
                                   std::string password) {
    LocalMountRequest request;
    request.url = StorageURL::fileURL(state->fixtureURL.path());
    request.path = state->fixtureURL.path();
    request.password = std::move(password);
    request.readOnly = true;
    request.reveal = false;
    // This token belongs to the source on which runLateCancel requests the stop.
    request.stop = state->cancellation.get_token();

    if (state->stage == "late-cancel") {
        auto running = runLateCancel(state, std::move(steps), std::move(road), std::move(request));
        co_await std::move(running);
        co_return;
    }
    // The road is shared rather than moved here, because the eject stages use it again after the
    // mount.
    auto mounting = settledP4Mount(road, std::move(request));
    const P4MountSettled mounted = co_await std::move(mounting);
    if (mounted.failure) {
        // The timeout is the wanted end for this stage alone; elsewhere ETIMEDOUT is rethrown like
        // other errors.
        if (state->stage == "late-deadline" && p4EndedWithPOSIX(mounted.failure, ETIMEDOUT)) co_return;
        std::rethrow_exception(mounted.failure);
    }
    if (state->stage == "source-release-reply-loss") {
        auto ejecting = ejectThroughTheLostReply(state, std::move(steps), std::move(road), *mounted.volume);
        co_await std::move(ejecting);
        co_return;
    }
    // Coming back from this eject is a failure either way: its error is rethrown, and a clean
    // eject falls through to EPROTO.
    if (isNativeP4TeardownStage(state->stage)) {
        auto ejecting = settledP4Eject(road, *mounted.volume);
        if (const std::exception_ptr failure = (co_await std::move(ejecting)).failure) std::rethrow_exception(failure);
    }
    // The stage was never reached: what is mounted stays with its lifecycle owner.
    failP4Run(EPROTO);
}

QCoro::Task<void> runNativeP4Diagnostic(StorageURL root, std::string stage, std::string password, bool block) {
    // Set up before the first await, so this frame's password is wiped on each way out, a failed
    // start-up check included.
    WipeTextOnExit wipe(password);
    auto checking = checkNativeP4StartUp(root, stage);
    const StorageURL fixture = co_await std::move(checking);
    auto state = std::make_shared<NativeP4HarnessState>(stage, root, fixture);

    LiveSystemOptions options;
    bindLiveMounts(options);
    // The run only reads its fixture: a reader-protected lease, the one kind
    // the shipped protection service grants.
    auto live = std::make_shared<TransportGuardVolumeOperations>(
        std::make_shared<SocketGuardMountTransport>(StorageGuardClientEndpoint::fromEnvironment(),
                                                    std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);
    options.nativeOpenHooksBound = true;

    // The live protection as it stands before a stage wraps it.
    const std::shared_ptr<NativeP4HarnessSteps> steps = std::make_shared<LiveNativeP4HarnessSteps>(
        std::make_shared<LiveProtectionPort>(live), std::make_shared<LiveClock>());
    // The steps were built over the live operations and not over this wrapper, so a replaced call
    // that goes on to the protection cannot land in the injection again.
    options.guard = std::make_shared<InjectedGuardOperations>(live, state, steps);
    // Has to be built before the next statement moves the options away.
    auto native = std::make_shared<CheckpointedNativeRoutePort>(options, state, steps);
    VolumeManager::System system = makeLiveVolumeManagerSystem(std::move(options));

    // The argument can only switch block devices on; false leaves the host's own setting as it is.
    system.host->usesBlockDevice = block || system.host->usesBlockDevice;
    // Takes the place of the route the system was made with, so that the manager's native
    // checkpoints reach the harness.
    system.native = std::move(native);

    VolumeManager::Environment environment;
    environment.neighbours.nativeSessions = std::make_shared<LiveNativeSessionNeighbour>();
    VolumeManager manager(
        std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));
    // The road only refers to the manager, a local of this frame, so the run has to be awaited
    // here before the frame ends.
    auto running = driveNativeP4Run(state, steps, std::make_shared<ManagerP4Road>(manager), password);
    co_await std::move(running);
}

}  // namespace tessarine
