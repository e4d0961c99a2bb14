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
#include <memory>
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

    // The owner's operations, in the order they are given; the transport pair,
    // the recovery, the finalization and the forced teardown may be missing,
    // as their queries say. All run on the main actor; all but `changed` are
    // coroutines that may throw any error.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        // Makes the opened source available and names it (password, request).
        virtual Task<Registration> registerSource(std::string password, Uuid requestID) = 0;
        virtual Task<NativeTVCServiceMount> mountService(Registration registration) = 0;
        // The service volume's mount point.
        virtual Task<NativeTVCImage> attachImage(StorageURL serviceURL, Registration registration) = 0;
        // An empty list counts as a failure.
        virtual Task<std::vector<NativeTVCVolume>> mountNativeVolumes(NativeTVCImage image,
                                                                      Registration registration) = 0;
        // Undo the image attach and the service mount from what the snapshot
        // still records (service URL, image, registration, service identity).
        virtual Task<void> detachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                                       Registration registration, std::optional<NativeTVCServiceIdentity> identity) = 0;
        virtual Task<void> unmountService(std::optional<StorageURL> serviceURL, Registration registration,
                                          std::optional<NativeTVCServiceIdentity> identity) = 0;
        virtual Task<void> retireRegistration(Registration registration) = 0;
        // Once it has succeeded it is never called again.
        virtual Task<void> releaseSource() = 0;
        // Stores the snapshot (the owner writes the session record).
        virtual Task<void> persist(Snapshot snapshot) = 0;
        // Announces a new snapshot; cannot fail.
        virtual void changed(const Snapshot& snapshot) = 0;
        // The encrypted container attached as a raw disk with nothing mounted.
        virtual bool hasTransport() const = 0;
        virtual Task<NativeTVCTransportImage> attachTransport(Registration registration) = 0;
        // Given what the snapshot recorded: no image when the attach never
        // returned.
        virtual Task<void> detachTransport(std::optional<NativeTVCTransportImage> image, Registration registration) = 0;
        // Looks the registration up by request UUID; nothing when there is none.
        virtual bool hasRecoverRegistration() const = 0;
        virtual Task<std::optional<Registration>> recoverRegistration(Uuid requestID) = 0;
        // Completes a retired registration once the session is closed.
        virtual bool hasFinalizeRegistration() const = 0;
        virtual Task<void> finalizeRegistration(Registration registration) = 0;
        // The forced forms of the image detach and the service unmount.
        virtual bool hasForcedTeardown() const = 0;
        virtual Task<void> forcedDetachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                                             Registration registration,
                                             std::optional<NativeTVCServiceIdentity> identity) = 0;
        virtual Task<void> forcedUnmountService(std::optional<StorageURL> serviceURL, Registration registration,
                                                std::optional<NativeTVCServiceIdentity> identity) = 0;
    };

    // A new session in phase `selected`; its record carries the recovery
    // intent (version 1) exactly when a recovery operation is given.
    NativeTVCSession(StorageURL sourceURL, Uuid requestID, std::unique_ptr<Hooks> hooks)
        : snapshot_(requestID, std::move(sourceURL)), hooks_(std::move(hooks)) {
        if (hooks_->hasRecoverRegistration()) snapshot_.registrationIntentVersion = 1;
    }

    // A session rebuilt from a stored record, to tear down what it lists. It
    // can only be closed.
    NativeTVCSession(Snapshot retiring, std::unique_ptr<Hooks> hooks)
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
        hooks_->changed(snapshot_);
        Task<void> persisting = hooks_->persist(snapshot_);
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

        Task<Registration> registering = hooks_->registerSource(std::move(password), snapshot_.requestID);
        snapshot_.registration = co_await std::move(registering);
        check(stop);
        const Registration registration = *snapshot_.registration;

        if (hooks_->hasTransport()) {
            snapshot_.transport = NativeTVCTransportState{};
            step = transition(Phase::attachingTransportImage);
            co_await std::move(step);
            Task<NativeTVCTransportImage> attaching = hooks_->attachTransport(registration);
            NativeTVCTransportImage attached = co_await std::move(attaching);
            snapshot_.transport = NativeTVCTransportState{std::move(attached)};
            check(stop);
        }

        step = transition(Phase::mountingService);
        co_await std::move(step);
        Task<NativeTVCServiceMount> mounting = hooks_->mountService(registration);
        const NativeTVCServiceMount service = co_await std::move(mounting);
        snapshot_.serviceURL = service.url;
        snapshot_.serviceIdentity = service.identity;
        check(stop);

        step = transition(Phase::attachingImage);
        co_await std::move(step);
        Task<NativeTVCImage> attachingImage = hooks_->attachImage(service.url, registration);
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
        Task<std::vector<NativeTVCVolume>> mountingVolumes = hooks_->mountNativeVolumes(*snapshot_.image, registration);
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
                if (!hooks_->hasRecoverRegistration()) failPOSIX(ENOTSUP);
                Task<std::optional<Registration>> recovering = hooks_->recoverRegistration(snapshot_.requestID);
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
            if (force && !hooks_->hasForcedTeardown()) failPOSIX(ENOTSUP);
            Task<void> detaching = force ? hooks_->forcedDetachImage(snapshot_.serviceURL, snapshot_.image,
                                                                     registration, snapshot_.serviceIdentity)
                                         : hooks_->detachImage(snapshot_.serviceURL, snapshot_.image, registration,
                                                               snapshot_.serviceIdentity);
            co_await std::move(detaching);
            snapshot_.image.reset();
            snapshot_.volumes.clear();

            step = recordingTransition(Phase::closingService);
            co_await std::move(step);
            if (force && !hooks_->hasForcedTeardown()) failPOSIX(ENOTSUP);
            Task<void> unmounting =
                force ? hooks_->forcedUnmountService(snapshot_.serviceURL, registration, snapshot_.serviceIdentity)
                      : hooks_->unmountService(snapshot_.serviceURL, registration, snapshot_.serviceIdentity);
            co_await std::move(unmounting);
            snapshot_.serviceURL.reset();
            snapshot_.serviceIdentity.reset();

            if (snapshot_.transport) {
                if (!hooks_->hasTransport()) failPOSIX(ENOTSUP);
                step = recordingTransition(Phase::closingTransportImage);
                co_await std::move(step);
                Task<void> detachingTransport = hooks_->detachTransport(snapshot_.transport->image, registration);
                co_await std::move(detachingTransport);
                snapshot_.transport.reset();
            }

            step = recordingTransition(Phase::retiringContext);
            co_await std::move(step);
            Task<void> retiring = hooks_->retireRegistration(registration);
            co_await std::move(retiring);
            if (hooks_->hasFinalizeRegistration()) snapshot_.retiredRegistration = registration;
            snapshot_.registration.reset();
        }

        if (!sourceReleased_) {
            Task<void> step = recordingTransition(Phase::releasingSource);
            co_await std::move(step);
            Task<void> releasing = hooks_->releaseSource();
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
        if (!hooks_->hasFinalizeRegistration()) failPOSIX(ENOTSUP);
        Task<void> storing = hooks_->persist(snapshot_);
        co_await std::move(storing);
        const Registration retired = *snapshot_.retiredRegistration;
        Task<void> finalizing = hooks_->finalizeRegistration(retired);
        co_await std::move(finalizing);
        snapshot_.retiredRegistration.reset();
        try {
            Task<void> storingAgain = hooks_->persist(snapshot_);
            co_await std::move(storingAgain);
        } catch (...) {
            snapshot_.retiredRegistration = retired;
            throw;
        }
        hooks_->changed(snapshot_);
    }

    Snapshot snapshot_;
    std::unique_ptr<Hooks> hooks_;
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
