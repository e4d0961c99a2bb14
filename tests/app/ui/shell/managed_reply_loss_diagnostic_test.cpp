// The managed reply-loss diagnostic over a fixture double and scripted
// statuses and alerts: its verdict and its report.

#include <gtest/gtest.h>

#include <deque>

#include "app/protection/storage_guard_client.h"
#include "app/ui/shell/managed_reply_loss_diagnostic.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using Stage = StorageGuardOperationTrace::Stage;
using Sample = StorageGuardOperationTrace::Sample;

// The double only builds path strings from this folder. The passing test expects the same text
// back in preparedIn and in the report's JSON.
constexpr const char* kFolder = "/var/tmp/TVM-ReplyLoss-Diagnostic.test";

// The rename runs, then its reply is withheld (or, when `deliver`, it comes).
class FixtureDouble final : public ReplyLossFixture {
public:
    // directory_ already holds kFolder here, because default member initializers run before the
    // constructor body; both paths depend on that.
    FixtureDouble() {
        spec_.action = StorageGuardOperationSpec::Action::rename;
        spec_.sourcePath = directory_ + "/source.tva";
        spec_.destinationPath = directory_ + "/renamed.tva";
    }
    const std::string& directoryPath() const override { return directory_; }
    const StorageGuardOperationSpec& operation() const override { return spec_; }
    StorageGuardReplyLossScope::State state() const override { return state_; }
    // Counts the call before anything can fail, then leaves the same marks in the trace whether or
    // not the reply comes: the syscall stage is entered either way.
    void executeOnce(std::shared_ptr<StorageGuardOperationTrace> trace) override {
        ++state_.executionCalls;
        trace->enter(Stage::syscall);
        // A delivered reply returns normally, with both state flags untouched and syscall as the
        // last stage entered. The diagnostic has to report this as unexpected_success_delivery.
        if (deliver) return;
        // The flags and the stage must be set before the throw, as they are the evidence that the
        // rename ran although the caller sees only "unavailable".
        state_.normalTransactionSucceeded = state_.completionSuppressed = true;
        trace->enter(Stage::diagnosticCompletionSuppressed);
        throw StorageGuardClientFailure::unavailable;
    }
    // Accepts the rename's destination and nothing else, so a caller that passes the source path
    // gets invalidCompletion.
    void verifyNormalResult(const std::string& path) const override {
        if (path != directory_ + "/renamed.tva") throw StorageGuardReplyLossScope::Failure::invalidCompletion;
    }
    bool deliver = false;

private:
    std::string directory_ = kFolder;
    StorageGuardOperationSpec spec_;
    StorageGuardReplyLossScope::State state_;
};

// A status that lets the diagnostic go through to a pass. The failing rows copy it and change one
// field: notManaging clears managedFileOperationsSupported, and revised moves the revision from 2
// to 3.
StorageGuardStatus managingStatus() {
    StorageGuardStatus status;
    status.instance = Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF").value();
    status.revision = 2;
    status.desiredEnabled = status.appliedEnabled = true;
    status.backendConnected = status.subscriptionsVerified = status.productionPolicyInstalled = true;
    status.directoryIndexReady = status.openStorageProtectionAlwaysOn = true;
    status.readiness = StorageGuardReadiness::working;
    status.managedFileOperationsSupported = true;
    return status;
}

// One scripted run. The presenter's responses, statuses and deliver are inputs to set before
// run(); preparedIn, inspected and the presenter's shown alerts are read afterwards.
struct DiagnosticRun {
    // The services over this run's statuses, fixture and presenter.
    struct Services final : ManagedReplyLossServices {
        explicit Services(DiagnosticRun& run) : run(run) {}
        AlertPresenter& presenter() override { return run.presenter; }
        // Each query uses up one scripted status, and an empty queue stands for an unreachable
        // service. As this is a coroutine, the exception reaches the caller when it awaits the
        // task, not at the call itself.
        QCoro::Task<StorageGuardStatus> status() override {
            if (run.statuses.empty()) throw StorageGuardClientFailure::unavailable;
            // Copied, not referenced, because pop_front destroys the element before the value is
            // returned.
            const auto status = run.statuses.front();
            run.statuses.pop_front();
            co_return status;
        }
        // Noting the root here lets preparedIn stay empty when the diagnostic never asks for a
        // fixture. The deliver flag is copied at this moment, so changing it later has no effect
        // on the run.
        std::unique_ptr<ReplyLossFixture> prepare(const std::string& root) override {
            run.preparedIn = root;
            auto fixture = std::make_unique<FixtureDouble>();
            fixture->deliver = run.deliver;
            return fixture;
        }
        // Inspection succeeds for any spec and is only recorded. The co_return is what makes this
        // body a coroutine, so it has to stay although it returns nothing.
        QCoro::Task<> inspect(StorageGuardOperationSpec spec) override {
            run.inspected.push_back(spec);
            co_return;
        }
        void activate() override {}
        DiagnosticRun& run;
    };

    // waitFor blocks until the diagnostic's task has finished, so the local services object and
    // its reference to this run outlive every use the task makes of them.
    ManagedReplyLossReport run() {
        Services services(*this);
        return QCoro::waitFor(runManagedReplyLossDiagnostic(kFolder, services));
    }

    testing::ScriptedAlertPresenter presenter;
    // A full run takes two: one before the fixture is prepared and one after the warning. With a
    // single entry, the second query throws.
    std::deque<StorageGuardStatus> statuses{managingStatus(), managingStatus()};
    bool deliver = false;
    std::optional<std::string> preparedIn;
    std::vector<StorageGuardOperationSpec> inspected;
};

TEST(ManagedReplyLossDiagnostic, APassingRunAndItsReport) {
    DiagnosticRun diagnostic;
    // The first answer confirms the rename, the second acknowledges the warning that follows the
    // lost reply.
    diagnostic.presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
    const ManagedReplyLossReport report = diagnostic.run();
    EXPECT_TRUE(report.passed);
    EXPECT_EQ(report.failure, std::nullopt);
    EXPECT_TRUE(report.normalResultVerified);
    EXPECT_TRUE(report.warningAcknowledged);
    EXPECT_EQ(diagnostic.preparedIn, kFolder);
    ASSERT_EQ(diagnostic.presenter.shown.size(), 2u);
    EXPECT_EQ(diagnostic.presenter.shown[0].message.toStdString(), "Confirm storage file operation");
    EXPECT_EQ(report.warningTitle, "Storage file operation could not be verified");
    EXPECT_EQ(report.warningDetail,
              "The protection service could not authorize or confirm this action. Check Storage File Protection in "
              "Settings; an updated, ready guard is required.\n\nThe action may already have changed the file. Check "
              "the source, destination, or Trash before trying again. No automatic retry was made.");
    // The fixture's throw adds no stage of its own: the stage entered last appears a second time,
    // now marked true and with client_unavailable.
    EXPECT_EQ(report.samples,
              (std::vector<Sample>{{Stage::inspect, false, "none", 0},
                                   {Stage::confirmation, false, "none", 0},
                                   {Stage::syscall, false, "none", 0},
                                   {Stage::diagnosticCompletionSuppressed, false, "none", 0},
                                   {Stage::diagnosticCompletionSuppressed, true, "client_unavailable", 0}}));

    // The line goes to the shell inside single quotes, so an apostrophe in any report text would
    // end the quoting and break the command. jq ends its output with a newline, hence the one
    // added to the expected text.
    const std::string line = encodeJSON(report).dump();
    // jq, which nobody here wrote, says whether the keys are sorted at every level.
    EXPECT_EQ(testing::run("printf '%s' '" + line + "' | jq -S -c ."), line + "\n");
    nlohmann::json object = nlohmann::json::parse(line);
    EXPECT_EQ(object["boundary"], "client_delivery_after_successful_transaction_and_consumed_receipt");
    EXPECT_EQ(object["schema"], 1);
    EXPECT_EQ(object["directory"], kFolder);
    // Both sides are parsed JSON, so spacing does not matter here, and the exact key set does.
    EXPECT_EQ(
        object["state"],
        nlohmann::json::parse(R"({"completionSuppressed":true,"executionCalls":1,"normalTransactionSucceeded":true})"));
    // A run without a failure leaves the key out entirely; it is not written as null.
    EXPECT_FALSE(object.contains("failure"));
}

// No row may pass, but not every row has a failure text. A changed revision or a warning closed in
// another way spoils the verdict while failure stays nullopt, so callers cannot treat an empty
// failure as success.
TEST(ManagedReplyLossDiagnostic, FailuresAndVerdicts) {
    StorageGuardStatus notManaging = managingStatus();
    notManaging.managedFileOperationsSupported = false;
    StorageGuardStatus revised = managingStatus();
    revised.revision = 3;
    // prepared tells whether the report names a directory, and warned whether it holds a warning
    // title. Together they show how far the run got.
    struct Row {
        const char* name;
        std::function<void(DiagnosticRun&)> script;
        std::optional<std::string> failure;
        bool prepared;
        bool warned;
    } rows[] = {
        {"service not ready",
         [&](DiagnosticRun& d) {
             // Both queries answer, so the failure comes from the unsuitable status and not from a
             // missing one. Nothing is prepared.
             d.statuses = {notManaging, notManaging};
         },
         "operation_unavailable:0", false, false},
        {"service unreachable", [](DiagnosticRun& d) { d.statuses = {}; }, "final_guard_status_unavailable", false,
         false},
        {"reply delivered after all",
         [](DiagnosticRun& d) {
             // One answer is enough, because a reply that arrives leads to no warning.
             d.deliver = true;
             d.presenter.responses = {kAlertFirstButtonResponse};
         },
         "unexpected_success_delivery", true, false},
        {"confirmation cancelled", [](DiagnosticRun& d) { d.presenter.responses = {kAlertSecondButtonResponse}; },
         "cancelled:0", true, false},
        {"service revised during the run",
         [&](DiagnosticRun& d) {
             // The service is usable both times, yet revision 2 at the start and 3 at the end keep
             // the run from passing.
             d.statuses = {managingStatus(), revised};
             d.presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
         },
         std::nullopt, true, true},
        {"warning closed otherwise",
         [](DiagnosticRun& d) {
             // The lost-reply warning was shown, so warned is true, but any answer other than its
             // first button fails to count as acknowledgement.
             d.presenter.responses = {kAlertFirstButtonResponse, kAlertAbortResponse};
         },
         std::nullopt, true, true},
        {"final status unavailable",
         [&](DiagnosticRun& d) {
             // The only status is spent at the start, so the final query throws after the warning
             // has already been shown.
             d.statuses = {managingStatus()};
             d.presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
         },
         "final_guard_status_unavailable", true, true},
    };
    // Each row gets a new DiagnosticRun, since a run consumes its statuses and a leftover would
    // change the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DiagnosticRun diagnostic;
        row.script(diagnostic);
        const ManagedReplyLossReport report = diagnostic.run();
        EXPECT_FALSE(report.passed);
        EXPECT_EQ(report.failure, row.failure);
        EXPECT_EQ(report.directory.has_value(), row.prepared);
        EXPECT_EQ(report.warningTitle.has_value(), row.warned);
    }
    // The table does not look at the call count, so the cancelled case runs once more: the fixture
    // was prepared and its state reported, but the rename was never started.
    DiagnosticRun cancelled;
    cancelled.presenter.responses = {kAlertSecondButtonResponse};
    EXPECT_EQ(cancelled.run().state->executionCalls, 0);
}

}  // namespace
}  // namespace tessarine
