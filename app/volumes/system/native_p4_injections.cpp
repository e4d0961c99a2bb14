/*
 * Stops, fails or holds a mount or eject at the chosen stage. The checkpoint hook collects a
 * request's registration and transport binding as the labels pass, and at the state's target label
 * writes them as evidence and then parks, polls or waits. The two guard wrappers carry out the
 * live protection operation before their injected wait or failure. All of them share one
 * NativeP4HarnessState, whose stop token ends the timed waits.
 */
#include "app/volumes/system/native_p4_injections.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/system/native_p4_evidence.h"
#include "base/errors/platform_error.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

constexpr auto kStageWait = 180s;
constexpr auto kDeliveryPoll = 100ms;
// 1200 polls of 100 ms give the driver about 120 s, plus the time the tests take.
constexpr int kDeliveryPolls = 1200;

[[noreturn]] void failInjection(int code) { throw PlatformError::posix(code); }

// Suspends the hook until the harness takes the handle and resumes it.
struct ParkAtStage {
    NativeP4HarnessState* state;
    bool await_ready() const noexcept { return false; }
    // Keeps the hook suspended; the raw state pointer stays good because the hook's own frame
    // holds a shared_ptr to the state.
    void await_suspend(std::coroutine_handle<> hook) const { state->parkedCheckpoint = hook; }
    void await_resume() const noexcept {}
};

int32_t harnessPid() { return int32_t(::getpid()); }

QCoro::Task<void> writeStageEvidence(std::shared_ptr<NativeP4HarnessSteps> steps, std::string evidence,
                                     StorageURL root) {
    // The evidence writer fails with EDEADLK on the main thread, so the write goes to the pool.
    auto write = [steps, evidence = std::move(evidence), root = std::move(root)] {
        steps->writeEvidence(evidence, root);
    };
    auto writing = runBlockingWork(WorkPriority::userInitiated, std::move(write));
    co_await std::move(writing);
}

// A wait at the stage that only the driver (by ending the process) or the
// run's cancellation ends early.
QCoro::Task<void> waitForTheDriver(const NativeP4HarnessState& state, NativeP4HarnessSteps& steps) {
    const std::stop_token stop = state.cancellation.get_token();
    auto sleeping = steps.clock().sleep(kStageWait, stop);
    co_await std::move(sleeping);
    // A cancelled run must end as cancelled, so the token is tested before the time-out is
    // reported.
    throwIfStopped(stop);
    failInjection(ETIMEDOUT);
}

QCoro::Task<void> pollForDelivery(const NativeP4HarnessState& state, std::shared_ptr<NativeP4HarnessSteps> steps) {
    const std::stop_token stop = state.cancellation.get_token();
    for (int polls = 0;; ++polls) {
        auto test = [steps, url = state.deliverURL] { return steps->fileExists(url); };
        auto testing = runBlockingWork(WorkPriority::userInitiated, std::move(test));
        // The file is the driver's signal: finding it throws the ETIMEDOUT that the
        // "late-deadline" scenario counts as success.
        if (co_await std::move(testing)) failInjection(ETIMEDOUT);
        auto sleeping = steps->clock().sleep(kDeliveryPoll, stop);
        co_await std::move(sleeping);
        throwIfStopped(stop);
        // Reached after the 1200th sleep, so the last test of the file was one interval earlier.
        if (polls + 1 == kDeliveryPolls) failInjection(EPROTO);
    }
}

}  // namespace

// The initialisers read this->stage and this->root because the parameters have been moved from.
// Both late stages act at "service-mounted"; for any other stage the target is its own name.
NativeP4HarnessState::NativeP4HarnessState(std::string stage, StorageURL root, StorageURL fixtureURL)
    : stage(std::move(stage)),
      fixtureURL(std::move(fixtureURL)),
      root(std::move(root)),
      checkpointTarget(this->stage == "late-cancel" || this->stage == "late-deadline" ? "service-mounted"
                                                                                      : this->stage),
      deliverURL(StorageURL::fileURL(withoutTrailingSlashes(this->root.path()) + "/deliver-result")) {}

QCoro::Task<void> nativeP4CheckpointHook(std::shared_ptr<NativeP4HarnessState> state,
                                         std::shared_ptr<NativeP4HarnessSteps> steps, std::string label,
                                         Uuid requestID) {
    if (label == "registered") {
        auto read = [steps, requestID] { return steps->loadIntent(requestID); };
        auto reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
        std::optional<SectorProbeRegistration> registration = co_await std::move(reading);
        // A request without an intent also loses what an earlier pass stored, so that the evidence
        // does not show a stale registration.
        if (registration)
            state->registrations.insert_or_assign(requestID, std::move(*registration));
        else
            state->registrations.erase(requestID);
    }
    if (label == "transport-attached") {
        // The receipt is looked up by registration, so nothing is read for a request whose
        // "registered" label stored none.
        if (const auto found = state->registrations.find(requestID); found != state->registrations.end()) {
            auto read = [steps, registration = found->second] { return steps->loadTransportReceipt(registration); };
            auto reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
            std::optional<SectorProbeBlockBinding> binding = co_await std::move(reading);
            if (binding)
                state->transportBindings.insert_or_assign(requestID, std::move(*binding));
            else
                state->transportBindings.erase(requestID);
        }
    }
    // With stage "late-cancel" the labels "registered" and "transport-attached" only collect, and
    // "service-mounted" goes on to write evidence.
    if (label != state->checkpointTarget) co_return;

    std::optional<SectorProbeRegistration> registration;
    if (const auto found = state->registrations.find(requestID); found != state->registrations.end())
        registration = found->second;
    std::optional<SectorProbeBlockBinding> binding;
    if (const auto found = state->transportBindings.find(requestID); found != state->transportBindings.end())
        binding = found->second;
    auto writing = writeStageEvidence(steps,
                                      nativeP4StageEvidence(state->stage, label, requestID, harnessPid(),
                                                            state->fixtureURL.path(), registration, binding),
                                      state->root);
    co_await std::move(writing);

    if (state->stage == "late-cancel") {
        // The evidence is already written when the handle appears in the state. Once resumed, the
        // hook returns normally without looking at the token.
        co_await ParkAtStage{state.get()};
        co_return;
    }
    auto waiting = state->stage == "late-deadline" ? pollForDelivery(*state, steps) : waitForTheDriver(*state, *steps);
    co_await std::move(waiting);
}

QCoro::Task<std::optional<StorageGuardMountLease>> nativeP4GuardReserve(std::shared_ptr<NativeP4HarnessState> state,
                                                                        std::shared_ptr<NativeP4HarnessSteps> steps,
                                                                        std::string path) {
    if (path != state->fixtureURL.path()) failInjection(ESTALE);
    auto reserving = steps->guardReserve(path);
    const std::optional<StorageGuardMountLease> lease = co_await std::move(reserving);
    if (!lease) failInjection(ESTALE);
    auto writing = writeStageEvidence(steps, nativeP4SourceReservedEvidence(state->stage, harnessPid(), path, *lease),
                                      state->root);
    co_await std::move(writing);
    // This wait ends only by throwing, so the caller gets no lease from this wrapper.
    auto waiting = waitForTheDriver(*state, *steps);
    co_await std::move(waiting);
    co_return std::nullopt;
}

QCoro::Task<void> nativeP4ReplyLossGuardRelease(std::shared_ptr<NativeP4HarnessState> state,
                                                std::shared_ptr<NativeP4HarnessSteps> steps,
                                                StorageGuardMountLease lease) {
    auto releasing = steps->guardRelease(std::move(lease));
    co_await std::move(releasing);
    // The live release has already succeeded here; only its reply is lost. The flag is set before
    // the throw, so the second eject's release goes through. If the live release itself throws,
    // the flag stays unset.
    if (!state->replyLossFired) {
        state->replyLossFired = true;
        failInjection(ETIMEDOUT);
    }
}

}  // namespace tessarine
