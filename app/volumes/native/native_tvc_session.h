#pragma once

// The state machine of one native container mount. It does no input or
// output of its own: every step that touches the world is an operation its
// owner supplies. The session orders the steps, keeps the snapshot current,
// announces (`changed`) and stores (`persist`) every phase change before the
// step it names, honours cancellation and turns failures into a teardown that
// can be repeated from whatever the snapshot still records.
//
// Everything runs on the main actor. Operations are awaited as tasks built in
// a statement of their own: g++ 12 destroys temporaries of a co_await
// expression twice.

#include <QCoro/QCoroTask>

#include <cerrno>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/main_actor.h"
#include "app/runtime/next_turn.h"
#include "app/volumes/native/native_tvc_close_coordinator.h"
#include "app/volumes/native/native_tvc_open_cleanup_failure.h"
#include "base/errors/platform_error.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The framework's codes for a read that failed for an unknown reason and for
// an operation the user cancelled.
inline constexpr int kCocoaFileReadUnknown = 256;
inline constexpr int kCocoaUserCancelled = 3072;

template <class Registration>
class NativeTVCSession {
public:
    using Phase = NativeTVCSessionPhase;
    using Snapshot = NativeTVCSessionSnapshot<Registration>;
    using OpenCleanupFailure = NativeTVCOpenCleanupFailure;
    template <class T>
    using Task = QCoro::Task<T>;

    // The encrypted container attached as a raw disk with nothing mounted.
    struct TransportHooks {
        std::function<Task<NativeTVCTransportImage>(Registration)> attach;
        // Given what the snapshot recorded: no image when the attach never
        // returned.
        std::function<Task<void>(std::optional<NativeTVCTransportImage>, Registration)> detach;
    };

    // The owner's operations, in the order they are given; the last five may
    // be left empty. All run on the main actor; all but `changed` are
    // coroutines that may throw any error.
    struct Hooks {
        // Makes the opened source available and names it (password, request).
        std::function<Task<Registration>(std::string, Uuid)> registerSource;
        std::function<Task<NativeTVCServiceMount>(Registration)> mountService;
        // The service volume's mount point.
        std::function<Task<NativeTVCImage>(StorageURL, Registration)> attachImage;
        // An empty list counts as a failure.
        std::function<Task<std::vector<NativeTVCVolume>>(NativeTVCImage, Registration)> mountNativeVolumes;
        // Undo the image attach and the service mount from what the snapshot
        // still records (service URL, image, registration, service identity).
        std::function<Task<void>(std::optional<StorageURL>, std::optional<NativeTVCImage>, Registration,
                                 std::optional<NativeTVCServiceIdentity>)>
            detachImage;
        std::function<Task<void>(std::optional<StorageURL>, Registration, std::optional<NativeTVCServiceIdentity>)>
            unmountService;
        std::function<Task<void>(Registration)> retireRegistration;
        // Once it has succeeded it is never called again.
        std::function<Task<void>()> releaseSource;
        // Stores the snapshot (the owner writes the session record).
        std::function<Task<void>(Snapshot)> persist;
        // Announces a new snapshot; cannot fail.
        std::function<void(const Snapshot&)> changed;
        std::optional<TransportHooks> transport;
        // Looks the registration up by request UUID; nothing when there is none.
        std::function<Task<std::optional<Registration>>(Uuid)> recoverRegistration;
        // Completes a retired registration once the session is closed.
        std::function<Task<void>(Registration)> finalizeRegistration;
        decltype(detachImage) forcedDetachImage;
        decltype(unmountService) forcedUnmountService;
    };

    // A new session in phase `selected`; its record carries the recovery
    // intent (version 1) exactly when a recovery operation is given.
    NativeTVCSession(StorageURL sourceURL, Uuid requestID, Hooks hooks)
        : snapshot_(requestID, std::move(sourceURL)), hooks_(std::move(hooks)) {
        if (hooks_.recoverRegistration) snapshot_.registrationIntentVersion = 1;
    }

    // A session rebuilt from a stored record, to tear down what it lists. It
    // can only be closed.
    NativeTVCSession(Snapshot retiring, Hooks hooks)
        : snapshot_(std::move(retiring)), hooks_(std::move(hooks)), started_(true), isRecovery_(true) {}

    // Coroutines of the session refer to it: the owner keeps it until they
    // have ended, and closes it before dropping it (dropping tears nothing
    // down).
    NativeTVCSession(const NativeTVCSession&) = delete;
    NativeTVCSession& operator=(const NativeTVCSession&) = delete;

    const Snapshot& snapshot() const noexcept { return snapshot_; }
    const std::optional<Phase>& openingFailurePhase() const noexcept { return openingFailurePhase_; }
    NativeTVCCloseCoordinator& closeCoordinator() noexcept { return closeCoordinator_; }

    // A running open stops at its next cancellation check.
    void requestCancel() noexcept { cancellationRequested_ = true; }

    // From `selected` to `attached` (mountVolumes false) or `mounted`; answers
    // the snapshot. A stop on `stop` counts as a cancellation. On failure the
    // open first tears down what it built with a close that is not forced.
    Task<Snapshot> open(std::string password, bool mountVolumes, std::stop_token stop = {}) {
        if (started_ || snapshot_.phase != Phase::selected) throw PlatformError(kCocoaErrorDomain, kCocoaUserCancelled);
        started_ = true;
        opening_ = true;
        std::exception_ptr failure;
        try {
            Task<void> steps = openSteps(std::move(password), mountVolumes, stop);
            co_await std::move(steps);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            finishOpening();
            // A copy: QCoro moves from what co_return names.
            Snapshot result = snapshot_;
            co_return result;
        }

        openingFailurePhase_ = snapshot_.phase;
        const std::exception_ptr reported = cancelled(stop) ? std::make_exception_ptr(CancellationError()) : failure;
        std::exception_ptr cleanup;
        try {
            Task<void> closing = closeThroughCoordinator(false);
            co_await std::move(closing);
        } catch (...) {
            cleanup = std::current_exception();
        }
        // Closes that waited for the open run after its clean-up.
        finishOpening();
        if (cleanup) throw OpenCleanupFailure(reported, cleanup);
        if (cancelled(stop)) throw CancellationError();
        std::rethrow_exception(reported);
    }

    // Tears the session down (forced: with the forced detach and unmount).
    // Ends in `closed`, or `cleanupPending` when a teardown step failed; a
    // close of a `closed` session only completes a pending finalization.
    Task<void> close(bool force) {
        cancellationRequested_ = true;
        if (opening_) co_await OpeningWaiter{this};
        if (snapshot_.phase == Phase::closed) {
            Task<void> finalizing = finalize();
            co_await std::move(finalizing);
            co_return;
        }
        Task<void> closing = closeThroughCoordinator(force);
        co_await std::move(closing);
    }

private:
    struct OpeningWaiter {
        NativeTVCSession* session;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) const { session->openingWaiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    [[noreturn]] static void failPOSIX(int code) { throw PlatformError::posix(code); }

    bool cancelled(const std::stop_token& stop) const noexcept {
        return cancellationRequested_ || stop.stop_requested();
    }

    void check(const std::stop_token& stop) const {
        if (cancelled(stop)) throw CancellationError();
    }

    // Waiters resume in the order they came, once each, in later turns.
    void finishOpening() {
        opening_ = false;
        auto waiters = std::move(openingWaiters_);
        openingWaiters_.clear();
        for (auto waiter : waiters) resumeInNextTurn(waiter);
    }

    // Set the phase, announce it, store it; a store failure fails the step.
    Task<void> transition(Phase phase) {
        snapshot_.phase = phase;
        hooks_.changed(snapshot_);
        Task<void> persisting = hooks_.persist(snapshot_);
        co_await std::move(persisting);
    }

    // The close's form: a store failure is remembered (the first only) and
    // the close carries on.
    Task<void> recordingTransition(Phase phase) {
        try {
            Task<void> step = transition(phase);
            co_await std::move(step);
        } catch (...) {
            if (!closeFirstFailure_) closeFirstFailure_ = std::current_exception();
        }
    }

    Task<void> openSteps(std::string password, bool mountVolumes, std::stop_token stop) {
        check(stop);
        Task<void> step = transition(Phase::registering);
        co_await std::move(step);

        Task<Registration> registering = hooks_.registerSource(std::move(password), snapshot_.requestID);
        snapshot_.registration = co_await std::move(registering);
        check(stop);
        const Registration registration = *snapshot_.registration;

        if (hooks_.transport) {
            snapshot_.transport = NativeTVCTransportState{};
            step = transition(Phase::attachingTransportImage);
            co_await std::move(step);
            Task<NativeTVCTransportImage> attaching = hooks_.transport->attach(registration);
            NativeTVCTransportImage attached = co_await std::move(attaching);
            snapshot_.transport = NativeTVCTransportState{std::move(attached)};
            check(stop);
        }

        step = transition(Phase::mountingService);
        co_await std::move(step);
        Task<NativeTVCServiceMount> mounting = hooks_.mountService(registration);
        const NativeTVCServiceMount service = co_await std::move(mounting);
        snapshot_.serviceURL = service.url;
        snapshot_.serviceIdentity = service.identity;
        check(stop);

        step = transition(Phase::attachingImage);
        co_await std::move(step);
        Task<NativeTVCImage> attachingImage = hooks_.attachImage(service.url, registration);
        snapshot_.image = co_await std::move(attachingImage);
        check(stop);

        if (!mountVolumes) {
            step = transition(Phase::attached);
            co_await std::move(step);
            check(stop);
            co_return;
        }
        step = transition(Phase::mountingNativeVolumes);
        co_await std::move(step);
        Task<std::vector<NativeTVCVolume>> mountingVolumes = hooks_.mountNativeVolumes(*snapshot_.image, registration);
        snapshot_.volumes = co_await std::move(mountingVolumes);
        if (snapshot_.volumes.empty()) throw PlatformError(kCocoaErrorDomain, kCocoaFileReadUnknown);
        check(stop);
        step = transition(Phase::mounted);
        co_await std::move(step);
        check(stop);
    }

    Task<void> closeThroughCoordinator(bool force) {
        Task<void> running = closeCoordinator_.run(force, [this](bool forced) { return closeProcedure(forced); });
        co_await std::move(running);
    }

    // A failing step moves the session to `cleanupPending` (a store failure
    // there is ignored) and fails the close with the step's error.
    Task<void> closeProcedure(bool force) {
        closeFirstFailure_ = nullptr;
        std::exception_ptr failure;
        try {
            Task<void> steps = closeSteps(force);
            co_await std::move(steps);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            closeFirstFailure_ = nullptr;
            try {
                Task<void> pending = transition(Phase::cleanupPending);
                co_await std::move(pending);
            } catch (...) {
            }
            std::rethrow_exception(failure);
        }
        if (auto first = std::exchange(closeFirstFailure_, nullptr)) std::rethrow_exception(first);
        Task<void> finalizing = finalize();
        co_await std::move(finalizing);
    }

    bool recordsAttachments() const noexcept {
        return snapshot_.transport || snapshot_.image || snapshot_.serviceURL || snapshot_.serviceIdentity ||
               !snapshot_.volumes.empty();
    }

    // Up to and including the transition to `closed`.
    Task<void> closeSteps(bool force) {
        const auto intent = snapshot_.registrationIntentVersion;
        if (intent && *intent != 1) failPOSIX(ENOTSUP);
        if (!snapshot_.registration && !snapshot_.retiredRegistration) {
            if (intent) {
                if (!hooks_.recoverRegistration) failPOSIX(ENOTSUP);
                Task<std::optional<Registration>> recovering = hooks_.recoverRegistration(snapshot_.requestID);
                snapshot_.registration = co_await std::move(recovering);
            } else if (isRecovery_ && snapshot_.phase != Phase::selected) {
                failPOSIX(ESTALE);
            }
        }
        if (!snapshot_.registration) {
            if (recordsAttachments()) failPOSIX(ESTALE);
        } else {
            const Registration registration = *snapshot_.registration;

            Task<void> step = recordingTransition(Phase::closingImage);
            co_await std::move(step);
            const auto& detach = force ? hooks_.forcedDetachImage : hooks_.detachImage;
            if (!detach) failPOSIX(ENOTSUP);
            Task<void> detaching =
                detach(snapshot_.serviceURL, snapshot_.image, registration, snapshot_.serviceIdentity);
            co_await std::move(detaching);
            snapshot_.image.reset();
            snapshot_.volumes.clear();

            step = recordingTransition(Phase::closingService);
            co_await std::move(step);
            const auto& unmount = force ? hooks_.forcedUnmountService : hooks_.unmountService;
            if (!unmount) failPOSIX(ENOTSUP);
            Task<void> unmounting = unmount(snapshot_.serviceURL, registration, snapshot_.serviceIdentity);
            co_await std::move(unmounting);
            snapshot_.serviceURL.reset();
            snapshot_.serviceIdentity.reset();

            if (snapshot_.transport) {
                if (!hooks_.transport) failPOSIX(ENOTSUP);
                step = recordingTransition(Phase::closingTransportImage);
                co_await std::move(step);
                Task<void> detachingTransport = hooks_.transport->detach(snapshot_.transport->image, registration);
                co_await std::move(detachingTransport);
                snapshot_.transport.reset();
            }

            step = recordingTransition(Phase::retiringContext);
            co_await std::move(step);
            Task<void> retiring = hooks_.retireRegistration(registration);
            co_await std::move(retiring);
            if (hooks_.finalizeRegistration) snapshot_.retiredRegistration = registration;
            snapshot_.registration.reset();
        }

        if (!sourceReleased_) {
            Task<void> step = recordingTransition(Phase::releasingSource);
            co_await std::move(step);
            Task<void> releasing = hooks_.releaseSource();
            co_await std::move(releasing);
            sourceReleased_ = true;
        }
        Task<void> step = recordingTransition(Phase::closed);
        co_await std::move(step);
    }

    // Completes a retired registration; the phase stays `closed`, and a
    // failure leaves the retired registration for the next close.
    Task<void> finalize() {
        if (!snapshot_.retiredRegistration) co_return;
        if (!hooks_.finalizeRegistration) failPOSIX(ENOTSUP);
        Task<void> storing = hooks_.persist(snapshot_);
        co_await std::move(storing);
        const Registration retired = *snapshot_.retiredRegistration;
        Task<void> finalizing = hooks_.finalizeRegistration(retired);
        co_await std::move(finalizing);
        snapshot_.retiredRegistration.reset();
        try {
            Task<void> storingAgain = hooks_.persist(snapshot_);
            co_await std::move(storingAgain);
        } catch (...) {
            snapshot_.retiredRegistration = retired;
            throw;
        }
        hooks_.changed(snapshot_);
    }

    Snapshot snapshot_;
    Hooks hooks_;
    std::optional<Phase> openingFailurePhase_;
    bool started_ = false;
    bool isRecovery_ = false;
    bool opening_ = false;
    bool cancellationRequested_ = false;
    bool sourceReleased_ = false;
    std::vector<std::coroutine_handle<>> openingWaiters_;
    NativeTVCCloseCoordinator closeCoordinator_;
    std::exception_ptr closeFirstFailure_;
};

}  // namespace tessarine
