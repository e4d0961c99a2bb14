/*
 * Runs one guarded rename whose reply is expected to be withheld, and collects the evidence in a
 * report. The service status is read before and after, and the fixture steps run in between only
 * when the service is ready. Those steps prepare, inspect, confirm, execute, warn and verify in
 * that order, and each stops the rest by setting the report's failure. The trace feeds a locked
 * sample list throughout, and the final verdict combines the samples, the fixture's state and both
 * status readings.
 */
#include "app/ui/shell/managed_reply_loss_diagnostic.h"

#include "app/protection/storage_guard_failure_codes.h"
#include "app/runtime/blocking_work.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/storage_file_operation_alerts.h"
#include "base/errors/cancellation_error.h"
#include "guard/protocol/operation_failure.h"

namespace tessarine {
namespace {

using Stage = StorageGuardOperationTrace::Stage;
using Sample = StorageGuardOperationTrace::Sample;

constexpr int kReportSchema = 1;

// Samples in arrival order, from whatever thread the operation uses.
struct ReplyLossSamples {
    // Copies under the lock, so the caller can walk the result while another thread still appends.
    std::vector<Sample> read() const {
        std::lock_guard hold(lock);
        return samples;
    }
    mutable std::mutex lock;
    std::vector<Sample> samples;
};

std::string failureOf(const std::exception_ptr& error) {
    // Joins word and number with a colon: a word "busy" with code 16 would read "busy:16".
    const StorageGuardFailureCode code = storageGuardFailureCode(error);
    return code.word + ":" + std::to_string(code.code);
}

bool serviceCanManageOperations(const StorageGuardStatus& status) {
    // The setting has to be both desired and applied; a change the service has not yet applied
    // counts as not ready.
    return status.openStorageProtectionReady() && status.managedFileOperationsSupported &&
           status.desiredEnabled == true && status.appliedEnabled == true;
}

size_t countOf(const std::vector<Sample>& samples, Stage stage) {
    size_t count = 0;
    // The condition adds 1 or 0. Two samples of a stage, one of them failed, give a count of 1.
    for (const Sample& sample : samples) count += sample.stage == stage && !sample.failed;
    return count;
}

// Steps 4 to 10: each failure is recorded once and the rest is skipped.
QCoro::Task<> runFixtureSteps(const std::string& root, ManagedReplyLossServices& services,
                              const std::shared_ptr<StorageGuardOperationTrace>& trace,
                              std::shared_ptr<ReplyLossFixture>& fixture, ManagedReplyLossReport& report) {
    try {
        // The unique pointer becomes a shared one because the blocking jobs below each keep the
        // fixture alive through their own copy.
        auto preparing = [&services, root] { return std::shared_ptr<ReplyLossFixture>(services.prepare(root)); };
        fixture = co_await runBlockingWork(WorkPriority::userInitiated, std::move(preparing));
        trace->enter(Stage::inspect);
        co_await services.inspect(fixture->operation());
    } catch (...) {
        report.failure = failureOf(std::current_exception());
        co_return;
    }

    trace->enter(Stage::confirmation);
    services.activate();
    // Any answer but the first button ends the run as a cancellation, before the rename has been
    // attempted.
    if (services.presenter().runModal(makeStorageFileOperationConfirmation(fixture->operation())) !=
        kAlertFirstButtonResponse) {
        report.failure = failureOf(std::make_exception_ptr(CancellationError()));
        co_return;
    }

    std::exception_ptr operationError;
    try {
        auto executing = [fixture, trace] { fixture->executeOnce(trace); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(executing));
    } catch (...) {
        operationError = std::current_exception();
    }
    // Here an exception is the expected result. A normal return means that the reply was
    // delivered, so the boundary under test was not reached.
    if (!operationError) {
        report.failure = "unexpected_success_delivery";
        co_return;
    }
    // The error was stored rather than handled in the catch block because C++ does not allow
    // co_await inside a handler. It is recorded as failed under the stage that the trace had
    // reached.
    auto recording = [trace, operationError] { trace->record(trace->stage(), true, operationError); };
    co_await runBlockingWork(WorkPriority::utility, std::move(recording));

    // The text depends on the error and on whether a namespace change was attempted. It goes into
    // the report before the alert is shown, so it is there whatever the user answers.
    const AlertContent warning =
        makeStorageFileOperationFailureAlert(storageGuardExitCode(operationError), trace->attemptedNamespaceChange());
    report.warningTitle = warning.message.toStdString();
    report.warningDetail = warning.informativeText.toStdString();
    services.activate();
    report.warningAcknowledged = services.presenter().runModal(warning) == kAlertFirstButtonResponse;

    // Without suppression the error has another cause, so it becomes the failure and the result is
    // not verified.
    if (!fixture->state().completionSuppressed) {
        report.failure = failureOf(operationError);
        co_return;
    }
    try {
        auto verifying = [fixture] { fixture->verifyNormalResult(fixture->directoryPath() + "/renamed.tva"); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(verifying));
        report.normalResultVerified = true;
    } catch (...) {
        report.failure = failureOf(std::current_exception());
    }
}

}  // namespace

QCoro::Task<ManagedReplyLossReport> runManagedReplyLossDiagnostic(std::string root,
                                                                  ManagedReplyLossServices& services) {
    ManagedReplyLossReport report;
    auto samples = std::make_shared<ReplyLossSamples>();
    // The callback shares ownership of the samples, so the list lives as long as the trace does.
    // The lock is needed because samples can arrive from a worker thread.
    auto trace = std::make_shared<StorageGuardOperationTrace>([samples](const Sample& sample) {
        std::lock_guard hold(samples->lock);
        samples->samples.push_back(sample);
    });
    std::shared_ptr<ReplyLossFixture> fixture;

    bool ready = false;
    try {
        report.guardBefore = co_await services.status();
        ready = serviceCanManageOperations(*report.guardBefore);
        // The refusal is wrapped as an exception so that it gets the same "word:code" form as a
        // thrown error.
        if (!ready) report.failure = failureOf(std::make_exception_ptr(StorageGuardOperationFailure::unavailable));
    } catch (...) {
        report.failure = failureOf(std::current_exception());
    }
    // When this is skipped the fixture stays null, and the report has neither directory nor state.
    if (ready) co_await runFixtureSteps(root, services, trace, fixture, report);

    try {
        report.guardAfter = co_await services.status();
    } catch (...) {
        report.failure = "final_guard_status_unavailable";
    }

    if (fixture) {
        report.directory = fixture->directoryPath();
        report.state = fixture->state();
    }
    report.samples = samples->read();
    // guardBefore is tested by itself because two empty optionals compare equal, which would let a
    // run without any status through. The counts must be exactly 1: a second successful syscall
    // sample fails the run even if the file ended up in the right place.
    report.passed = !report.failure && report.normalResultVerified && report.warningAcknowledged &&
                    report.guardBefore && report.guardAfter == report.guardBefore && report.state &&
                    report.state->executionCalls == 1 && report.state->normalTransactionSucceeded &&
                    report.state->completionSuppressed && countOf(report.samples, Stage::syscall) == 1 &&
                    countOf(report.samples, Stage::diagnosticCompletionSuppressed) == 1;
    co_return report;
}

nlohmann::json encodeJSON(const ManagedReplyLossReport& report) {
    // The samples start as an empty array, so a run that recorded none still encodes [] instead of
    // null.
    nlohmann::json object = {{"schema", kReportSchema},
                             {"boundary", kReplyLossBoundary},
                             {"passed", report.passed},
                             {"normalResultVerified", report.normalResultVerified},
                             {"warningAcknowledged", report.warningAcknowledged},
                             {"samples", nlohmann::json::array()}};
    for (const Sample& sample : report.samples) object["samples"].push_back(nlohmann::json(encodeJSON(sample)));
    if (report.failure) object["failure"] = *report.failure;
    if (report.directory) object["directory"] = *report.directory;
    if (report.state) object["state"] = nlohmann::json(encodeJSON(*report.state));
    if (report.warningTitle) object["warningTitle"] = *report.warningTitle;
    if (report.warningDetail) object["warningDetail"] = *report.warningDetail;
    if (report.guardBefore) object["guardBefore"] = nlohmann::json(encodeJSON(*report.guardBefore));
    if (report.guardAfter) object["guardAfter"] = nlohmann::json(encodeJSON(*report.guardAfter));
    return object;
}

}  // namespace tessarine
