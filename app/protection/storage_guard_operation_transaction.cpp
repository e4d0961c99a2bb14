/*
 * Runs one permitted file operation against the service, on a queue and a connection of its own.
 * Each step depends on the one before: the status fixes the instance and revision, the challenge
 * must match both, and the permit is requested with its nonce and the approval. The file call runs
 * under that permit and a receipt closes it. Steps report failure by throwing; `start` catches
 * that, records it in the trace and hands over one outcome. All waits for replies draw on a single
 * overall deadline.
 */
#include "app/protection/storage_guard_operation_transaction.h"

#include <cerrno>
#include <future>
#include <utility>

#include "app/protection/storage_guard_connection.h"
#include "app/protection/storage_guard_operation_call.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "guard/capture/captured_storage.h"
#include "guard/protocol/request_checks.h"
#include "platform/ipc/process_token.h"

namespace tessarine {
namespace {

using OperationStage = StorageGuardOperationTrace::Stage;
using ClientFailure = StorageGuardClientFailure;
using OperationFailure = StorageGuardOperationFailure;

// Largest encoded permit request, in bytes: 8192 still goes out, 8193 is refused as
// `invalidSelection`.
constexpr size_t kLargestPermitRequest = 8192;

StorageGuardTransactionQueues& operationQueues() {
    // Allocated once and never destroyed, so no destructor runs at process exit while an operation
    // is still using a queue.
    static auto* const queues = new StorageGuardTransactionQueues("com.ombrix.tessarinemount.guard.managed-operation");
    return *queues;
}

// One operation's run, on its queue. Every stage throws the failure it ends with.
class OperationRun {
public:
    // Keeps references only, so the arguments must outlive the run; `start` ensures this by
    // holding them in the queued closure. The overall time starts counting here, before the
    // connection is opened.
    OperationRun(const StorageGuardClientEndpoint& endpoint, const StorageGuardOperationCapture& capture,
                 StorageGuardOperationTrace& trace, const StorageGuardOperationCancel& cancel)
        : endpoint_(endpoint),
          capture_(capture),
          trace_(trace),
          cancel_(cancel),
          overallEnd_(endpoint.clock->now() + StorageGuardOperationTransaction::kOverallTimeout) {}

    std::optional<std::string> run() {
        {
            ClockDeadline opening(endpoint_.clock, remaining());
            if (auto failure = connection_.open(endpoint_, opening)) throw *failure;
        }
        // The reference for the rest of the run: later replies are compared with this instance,
        // and the challenge with its revision as well.
        const StorageGuardStatus status = readyStatus();
        checkCurrent();
        trace_.enter(OperationStage::authorization);
        acquireRight();
        // Checked again because acquiring the right can take long enough for the file to change or
        // the caller to cancel.
        checkCurrent();
        trace_.enter(OperationStage::challenge);
        const Uuid nonce = challenge(status);
        const StorageGuardOperationReply reply = prepare(status, nonce);
        // Does not return, so below this line the reply is an accepted one.
        if (!reply.accepted) inspectRefusal(reply, status);
        if (!reply.permit || reply.permit->instance != status.instance) throw OperationFailure::unavailable;
        return performAndFinish(*reply.permit, status.serviceMakesOperationCalls);
    }

    // The approval ends with the run, whatever its result.
    ~OperationRun() {
        // Empty when the run failed before the right was acquired.
        if (lease_) lease_->free();
    }

private:
    // A null flag means the operation cannot be cancelled.
    bool cancelled() const { return cancel_ && cancel_->load(); }
    // Before the challenge, cancellation is reported as `changed`, the same as a capture that is
    // out of date.
    void checkCurrent() const {
        if (cancelled() || !capture_.revalidate()) throw OperationFailure::changed;
    }
    std::chrono::nanoseconds remaining() const {
        // Clamped at zero: with the end at 190 s and the clock at 195 s, the next deadline gets 0
        // and not -5 s.
        return std::max(std::chrono::nanoseconds(0), overallEnd_ - endpoint_.clock->now());
    }
    bool overallPassed() const { return endpoint_.clock->now() >= overallEnd_; }

    // The reply's bytes within `stage` (and the whole operation's time): a
    // reply over 8192 bytes counts as none; a stage that ran out throws
    // `stageTimeout`, the whole operation's end `timedOut`.
    template <class StageTimeout>
    std::vector<uint8_t> exchange(ControlRequest request, std::chrono::nanoseconds stage, StageTimeout stageTimeout) {
        // The shorter limit wins, and the check below tells which one ran out. A 3 s inspection
        // with 100 s left ends in `stageTimeout`; with 2 s left it gets 2 s and ends in
        // `timedOut`.
        ClockDeadline deadline(endpoint_.clock, std::min(stage, remaining()));
        auto data = connection_.roundTrip(std::move(request), deadline);
        if (auto* failure = std::get_if<ClientFailure>(&data)) {
            // An empty result leaves the choice of error to the caller, whose check of the decoded
            // reply fails with its own failure.
            if (*failure == ClientFailure::invalidReply) return {};
            if (*failure == ClientFailure::timedOut && !overallPassed()) throw stageTimeout;
            throw *failure;
        }
        return std::move(std::get<std::vector<uint8_t>>(data));
    }
    std::vector<uint8_t> exchange(ControlRequest request) {
        return exchange(std::move(request), remaining(), ClientFailure::timedOut);
    }

    StorageGuardStatus readyStatus() {
        const auto status = decodeStorageGuardReply<StorageGuardStatus>(
            exchange({0, "fetchStatusWithReply:", {}, std::nullopt, false}));
        if (!status || !status->openStorageProtectionReady() || !status->managedFileOperationsSupported)
            throw OperationFailure::unavailable;
        return *status;
    }

    void acquireRight() {
        try {
            // A `ClientFailure` keeps its meaning on the way out; any other exception, or a null
            // lease, becomes `authorizationDenied`.
            lease_ = endpoint_.acquireRight(true, kPerformFileOperationRight);
        } catch (ClientFailure failure) {
            throw failure;
        } catch (...) {
            throw ClientFailure::authorizationDenied;
        }
        if (!lease_) throw ClientFailure::authorizationDenied;
    }

    Uuid challenge(const StorageGuardStatus& status) {
        const auto challenge = decodeStorageGuardReply<StorageGuardChallenge>(
            exchange({0, "issueChallengeWithReply:", {}, std::nullopt, false}));
        // The nonce is used only with the status already held. If that was revision 7 and the
        // challenge reports 8, the service has moved on and the run ends in `conflict`.
        // Cancellation, or an approval that no longer holds its reference, ends the same way.
        if (cancelled() || !challenge || !challenge->status.openStorageProtectionReady() ||
            challenge->status.instance != status.instance || challenge->status.revision != status.revision || !lease_ ||
            !lease_->holdsReference())
            throw ClientFailure::conflict;
        return challenge->nonce;
    }

    StorageGuardOperationReply prepare(const StorageGuardStatus& status, const Uuid& nonce) {
        const auto token = ProcessToken::current();
        if (!token) throw OperationFailure::unavailable;
        const auto bytes = token->bytes();
        // Binds the request to this process's token, the nonce and the captured spec, under the
        // same instance and revision the challenge was checked against.
        const StorageGuardOperationRequest request{status.instance, status.revision, nonce,
                                                   std::vector<uint8_t>(bytes.begin(), bytes.end()), capture_.spec};
        std::vector<uint8_t> document;
        try {
            document = encodeGuardRecord(request);
        } catch (...) {
            document.clear();
        }
        // Checked before the stage is entered, so an oversized request is traced as a failure of
        // `challenge`, not of `prepare`.
        if (document.size() > kLargestPermitRequest) throw OperationFailure::invalidSelection;
        trace_.enter(OperationStage::prepare);
        // The lease can be dereferenced because `challenge` has already refused a null one; this
        // step must stay after it.
        const auto reply = decodeStorageGuardReply<StorageGuardOperationReply>(exchange(
            {0, "prepareFileOperation:authorization:withReply:", std::move(document), lease_->externalForm(), false},
            StorageGuardOperationTransaction::kPermitTimeout, ClientFailure::timedOut));
        if (!reply || reply->instance != status.instance) throw OperationFailure::unavailable;
        return *reply;
    }

    // A refusal ends here: inspected, it says whether an open storage is why.
    [[noreturn]] void inspectRefusal(const StorageGuardOperationReply& reply, const StorageGuardStatus& status) {
        // A refusal that carries a permit or reports one consumed contradicts itself, so it is not
        // inspected.
        if (reply.permit || reply.consumed) throw OperationFailure::unavailable;
        if (cancelled()) throw CancellationError();
        if (!capture_.revalidate()) throw OperationFailure::changed;
        trace_.enter(OperationStage::refusalInspection);
        std::vector<uint8_t> document;
        try {
            document = encodeGuardRecord(capture_.spec);
        } catch (...) {
            document.clear();
        }
        const auto inspection = decodeStorageGuardReply<StorageGuardOperationInspection>(
            exchange({0, "inspectFileOperation:withReply:", std::move(document), std::nullopt, false},
                     StorageGuardOperationTransaction::kInspectionTimeout, OperationFailure::unavailable));
        // Cancellation and the capture are checked again after the wait, so the answer is not
        // reported for a file that changed meanwhile.
        if (cancelled()) throw CancellationError();
        if (!capture_.revalidate()) throw OperationFailure::changed;
        // `unmountRequired` needs all four: a decoded reply, the same instance, the operation not
        // allowed, and an open storage. Anything less is plain `unavailable`.
        if (inspection && inspection->instance == status.instance && !inspection->allowed && inspection->openStorage)
            throw OperationFailure::unmountRequired;
        throw OperationFailure::unavailable;
    }

    // The permit's one call, made by the service where it says so (its flag on
    // a closed storage refuses the call to this process); every other call,
    // such as the Trash's info file, stays this process's own.
    StorageGuardFileCalls permittedCalls(const StorageGuardOperationPermit& permit, bool byService) {
        // A copy, so replacing two entries below leaves the endpoint's own table as it was.
        StorageGuardFileCalls calls = endpoint_.fileCalls;
        if (!byService) return calls;
        const int sourceDirectory = capture_.sourceDirectory;
        const std::string sourceName = lastPathComponent(capture_.spec.sourcePath);
        const bool trash = capture_.spec.action == StorageGuardOperationSpec::Action::trash;
        // `own` takes the previous function before the entry is replaced, so forwarding does not
        // call itself. The closure also holds `this` and must not be used after the run.
        calls.unlinkat = [this, own = calls.unlinkat, sourceDirectory, sourceName, permit](int dirfd, const char* path,
                                                                                           int flags) {
            // Only the captured name in the captured folder goes to the service. If the file is
            // "a.txt", unlinking "b.txt" in that folder, or "a.txt" in another, stays local.
            if (dirfd != sourceDirectory || sourceName != path) return own(dirfd, path, flags);
            return madeByService(permit, std::nullopt);
        };
        calls.renameat2 = [this, own = calls.renameat2, sourceDirectory, sourceName, permit, trash](
                              int from, const char* name, int to, const char* newName, unsigned flags) {
            if (from != sourceDirectory || sourceName != name) return own(from, name, to, newName, flags);
            // A Trash move chooses its name at the time of the call, so that name is sent along. A
            // rename sends none, since the spec in the permit request already holds its
            // destination. The target descriptor and flags are not forwarded.
            return madeByService(permit, trash ? std::optional<std::string>(newName) : std::nullopt);
        };
        return calls;
    }

    // The system call's meaning: 0, or -1 and errno.
    int madeByService(const StorageGuardOperationPermit& permit, std::optional<std::string> name) {
        try {
            const auto reply = decodeStorageGuardReply<StorageGuardOperationCallReply>(
                exchange({0, "performFileOperation:withReply:",
                          encodeGuardRecord(StorageGuardOperationCall{permit.instance, permit.id, std::move(name)}),
                          std::nullopt, false}));
            // A reply error of 0 gives a return of 0; EEXIST gives -1 with errno EEXIST, which the
            // caller handles exactly like a local failure. A missing reply, or one of another
            // instance, gives EIO.
            errno = !reply || reply->instance != permit.instance ? EIO : reply->error;
        } catch (...) {
            // Exceptions stop here because the callers expect system call behaviour. EIO then
            // means that no answer arrived, not that the file was left alone.
            errno = EIO;
        }
        return errno == 0 ? 0 : -1;
    }

    // Once a permit is held its receipt is always sent, whatever the call did.
    std::optional<std::string> performAndFinish(const StorageGuardOperationPermit& permit, bool byService) {
        std::optional<std::string> result;
        std::exception_ptr error;
        try {
            // Both values are nanoseconds, and equality counts as expired: at 500, a permit that
            // expires at 500 is no longer used.
            const bool expired = endpoint_.clock->now().count() >= int64_t(permit.expires);
            if (cancelled() || expired) throw CancellationError();
            result = performStorageGuardOperationCall(capture_, trace_, permittedCalls(permit, byService));
        } catch (...) {
            // Held back until the receipt has been exchanged. The failure is traced now, while the
            // stage it happened in is still in force.
            error = std::current_exception();
            trace_.fail(error);
        }
        trace_.enter(OperationStage::finishReceipt);
        std::vector<uint8_t> document;
        try {
            // An encoding failure does not skip the receipt: an empty document is sent and the
            // reply decides.
            document = encodeGuardRecord(StorageGuardOperationEnd{permit.instance, permit.id});
        } catch (...) {
            document.clear();
        }
        const auto receipt = decodeStorageGuardReply<StorageGuardOperationReply>(
            exchange({0, "endFileOperation:withReply:", std::move(document), std::nullopt, false}));
        // A missing or unaccepted receipt outranks the call's own error, which then survives only
        // in the trace.
        if (!receipt || receipt->instance != permit.instance || !receipt->accepted) throw OperationFailure::unavailable;
        // Must come before the `consumed` check, or a call that was cancelled before it was made
        // could be reported as `notConsumed`.
        if (error) std::rethrow_exception(error);
        if (!receipt->consumed) throw OperationFailure::notConsumed;
        return result;
    }

    const StorageGuardClientEndpoint& endpoint_;
    const StorageGuardOperationCapture& capture_;
    StorageGuardOperationTrace& trace_;
    const StorageGuardOperationCancel& cancel_;
    const std::chrono::nanoseconds overallEnd_;
    StorageGuardConnection connection_;
    // Declared after the connection and so destroyed before it; the destructor's body frees the
    // approval earlier still.
    std::unique_ptr<StorageGuardAuthorizationLease> lease_;
};

// The capture's own failure is preferred; the POSIX code is used only when no such failure was
// set.
std::shared_ptr<const StorageGuardOperationCapture> capturedOrThrow(const StorageGuardOperationSpec& spec) {
    StorageGuardOperationCaptureError error;
    auto capture = StorageGuardOperationCapture::capture(spec, error);
    if (capture) return capture;
    if (error.failure) throw *error.failure;
    throw PlatformError::posix(error.posixError);
}

}  // namespace

void StorageGuardOperationTransaction::start(const StorageGuardClientEndpoint& endpoint,
                                             std::shared_ptr<const StorageGuardOperationCapture> capture,
                                             std::shared_ptr<StorageGuardOperationTrace> trace,
                                             StorageGuardOperationCancel cancel, Completion completion) {
    // The closure owns a copy of the endpoint and shares the capture, trace and cancel flag, so
    // the caller may let go of its own at once.
    operationQueues().run([endpoint, capture = std::move(capture), trace = std::move(trace), cancel = std::move(cancel),
                           completion = std::move(completion)] {
        StorageGuardOperationOutcome outcome;
        try {
            // The run's connection and approval end before the outcome is told.
            outcome.path = OperationRun(endpoint, *capture, *trace, cancel).run();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // An error thrown by the file call is traced twice: first at its own stage, such as
        // `syscall`, and here at `finishReceipt`, the last stage entered.
        if (outcome.error)
            trace->fail(outcome.error);
        else
            trace->enter(OperationStage::complete);
        completion(std::move(outcome));
    });
}

std::optional<std::string> executeStorageGuardOperation(const StorageGuardClientEndpoint& endpoint,
                                                        std::shared_ptr<const StorageGuardOperationCapture> capture,
                                                        std::shared_ptr<StorageGuardOperationTrace> trace,
                                                        StorageGuardOperationCancel cancel) {
    // The completion refers to this local by reference, which works because the function does not
    // return before the outcome is set.
    std::promise<StorageGuardOperationOutcome> result;
    StorageGuardOperationTransaction::start(
        endpoint, std::move(capture), std::move(trace), std::move(cancel),
        [&](StorageGuardOperationOutcome outcome) { result.set_value(std::move(outcome)); });
    // Blocks with no time limit of its own and relies on the run to end.
    auto outcome = result.get_future().get();
    if (outcome.error) std::rethrow_exception(outcome.error);
    return outcome.path;
}

std::shared_ptr<const StorageGuardOperationCapture> captureStorageGuardOperation(
    const StorageGuardOperationSpec& spec) {
    return capturedOrThrow(spec);
}

std::shared_ptr<const StorageGuardOperationCapture> captureDeniedSource(const StorageGuardDeniedSource& source) {
    if (!isWellFormedStorageRequest(source)) throw OperationFailure::changed;
    StorageGuardOperationSpec spec;
    // A delete needs no destination, so the source path alone is enough. Capturing does not delete
    // anything; the action only shapes the capture.
    spec.action = StorageGuardOperationSpec::Action::delete_;
    spec.sourcePath = source.path;
    auto capture = capturedOrThrow(spec);
    // The path may lead to another file by now, so what was captured is compared with the node
    // recorded in the notice.
    if (!capture->spec.source.sameInEveryField(source.node)) throw OperationFailure::changed;
    return capture;
}

}  // namespace tessarine
