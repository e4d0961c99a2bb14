/*
 * Drives StorageGuardAdditionalRunner against a scripted service and compares what it prints, what
 * it returns and the state the service is left in. One flag picks the run: the reply-loss run must
 * leave the status as it found it, while the concurrent run sends two competing requests to switch
 * protection off and then switches it on again. The failure tables replace chosen answers, start
 * the run through one shared helper and look at the checks passed before the failure and at the
 * last line. The call numbers in those tables follow the order in which the runner sends its
 * requests, so changing that order means renumbering them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <string>
#include <vector>

#include "app/protection/storage_guard_additional_runner.h"
#include "tests/app/protection/scripted_self_check_service.h"

namespace tessarine {
namespace {

using namespace self_check_testing;
using Failure = StorageGuardClientFailure;

constexpr const char* kChange = "changePreference:authorization:withReply:";
constexpr const char* kDiagnostic = "diagnosticStatusWithDiscardFirstReply:withReply:";
constexpr const char* kConcurrentNotice = "administrator_authorization_temporarily_disables_closed_protection";

// What one run left behind: the lines it reported, in order, and its final result, which holds
// either a report or a fault.
struct AdditionalRun {
    std::vector<StorageGuardSecurityProgress> progress;
    StorageGuardSecurityResult result;

    // Null when the run ended in a fault. The pointer leads into this object, so it must not
    // outlive the run it came from.
    const StorageGuardSecurityReport* report() const { return std::get_if<StorageGuardSecurityReport>(&result); }
    // Empty for a report and also for a fault of another kind than a client failure, so comparing
    // it with an expected Failure rejects both.
    std::optional<Failure> failure() const {
        const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
        if (!fault || !std::holds_alternative<Failure>(*fault)) return std::nullopt;
        return std::get<Failure>(*fault);
    }
    std::string lastLine() const { return progress.empty() ? std::string() : printedLines(progress).back(); }
};

// Both kinds of run go through here, so the two balance checks below apply to failing runs as
// well: whatever a run authorizes must be freed and whatever it opens must be invalidated, also
// when it stops halfway.
AdditionalRun runAdditionalChecks(ScriptedSelfCheckService& service, bool concurrent) {
    AdditionalRun run;
    run.result = StorageGuardAdditionalRunner::runChecks(
        concurrent, [&](const StorageGuardSecurityProgress& line) { run.progress.push_back(line); },
        service.services());
    EXPECT_EQ(service.authorizationFrees(), service.authorizationsMade());
    EXPECT_EQ(service.sessionsInvalidated(), service.sessionsOpened());
    return run;
}

// The exact text of the line that closes a failed run. Phases are compared as printed text, so a
// change in key order or spacing breaks these tests too.
std::string failedLine(const std::string& phase) { return R"({"check":")" + phase + R"(","passed":false})"; }

// Adds the comparison itself, which counts as 1 for a matching selector and 0 otherwise.
size_t countCalls(const ScriptedSelfCheckService& service, const std::string& selector) {
    size_t count = 0;
    for (const SeenCall& call : service.calls()) count += call.selector == selector;
    return count;
}

TEST(ReplyLossRunner, ACompleteRunPassesFourChecksAndChangesNothing) {
    ScriptedSelfCheckService service;
    const StorageGuardStatus initial = service.status();
    const AdditionalRun run = runAdditionalChecks(service, false);
    ASSERT_TRUE(run.report());
    const std::vector<std::string> checks = {"discarded_reply_timed_out", "server_received_and_discarded_reply",
                                             "one_discard_only_connection_recovers",
                                             "connection_local_read_only_state_unchanged"};
    EXPECT_EQ(run.report()->passedChecks, checks);
    EXPECT_EQ(passedNames(run.progress), checks);
    // Four checks and four lines: this run prints no notice beforehand and no failed line.
    EXPECT_EQ(run.progress.size(), 4u);
    EXPECT_EQ(run.report()->status, initial);
    EXPECT_EQ(service.authorizationsMade(), 0);
    EXPECT_EQ(service.status(), initial);
}

TEST(ReplyLossRunner, AServiceThatLosesRepliesWronglyFailsTheStepThatSeesIt) {
    struct Row {
        const char* what;
        std::function<void(ScriptedSelfCheckService&)> arrange;
        std::string phase;
        Failure failure;
        // How many names from the front of the list of checks must have passed before the failure.
        // With 2, the first two names are expected and the third is not.
        size_t checksBefore;
    };
    // A well-formed diagnostic reply, so that a row using it fails because of the receipt, or
    // because a reply came at all, and not because of the encoding.
    const auto diagnosticReply = [](std::optional<Uuid> receipt) {
        return ScriptedAnswer(encodeJSON(StorageGuardDiagnosticStatus{readyStatusOn(), receipt}));
    };
    // In a good run the second diagnostic request goes unanswered and the fourth is answered with
    // the receipt already known. The rows turn this round: an answer to the second is an
    // invalidReply with no check passed, while a timeout of the fourth ends the run after two
    // checks.
    const std::vector<Row> rows = {
        {"discarding request answered",
         [&](auto& s) { s.script = onCall(kDiagnostic, 2, [&] { return diagnosticReply(std::nullopt); }); },
         "read_only_reply_loss", Failure::invalidReply, 0},
        {"discarding request fails otherwise",
         [&](auto& s) { s.script = onCall(kDiagnostic, 2, [] { return Failure::unavailable; }); },
         "read_only_reply_loss", Failure::unavailable, 0},
        {"second discard times out",
         [&](auto& s) { s.script = onCall(kDiagnostic, 4, [] { return Failure::timedOut; }); }, "read_only_reply_loss",
         Failure::timedOut, 2},
        {"second discard answers another receipt",
         [&](auto& s) { s.script = onCall(kDiagnostic, 4, [&] { return diagnosticReply(randomUuid()); }); },
         "read_only_reply_loss", Failure::invalidReply, 2},
        {"receipt kept globally", [](auto& s) { s.keepsReceiptGlobally = true; }, "read_only_reply_loss",
         Failure::invalidReply, 3},
        {"status moved at the end",
         [](auto& s) {
             // The status differs only at the second fetch, so the run gets through three checks
             // and fails at its closing comparison, where the status must equal the one from the
             // start.
             s.script = onCall(
                 "fetchStatusWithReply:", 2, [] { return ScriptedAnswer(encodeJSON(readyStatusOn(42))); }, 1);
         },
         "read_only_reply_loss", Failure::invalidReply, 3},
        {"connections disagree",
         [](auto& s) {
             // The same altered status, but already at the first fetch. The run then stops in
             // initial_status before a check has passed.
             s.script = onCall(
                 "fetchStatusWithReply:", 1, [] { return ScriptedAnswer(encodeJSON(readyStatusOn(42))); }, 1);
         },
         "initial_status", Failure::invalidReply, 0},
        {"service absent", [](auto& s) { s.unavailable = true; }, "initial_status", Failure::unavailable, 0},
    };
    const std::vector<std::string> checks = {"discarded_reply_timed_out", "server_received_and_discarded_reply",
                                             "one_discard_only_connection_recovers"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedSelfCheckService service;
        row.arrange(service);
        const AdditionalRun run = runAdditionalChecks(service, false);
        EXPECT_EQ(run.failure(), row.failure);
        // Takes the first checksBefore names as the expected list. The value must not exceed the
        // three names above, or the end iterator would lie outside the vector.
        EXPECT_EQ(passedNames(run.progress),
                  std::vector<std::string>(checks.begin(), checks.begin() + row.checksBefore));
        EXPECT_EQ(run.lastLine(), failedLine(row.phase));
    }
}

TEST(ReplyLossRunner, AServiceWithoutReplyLossDiagnosticsGetsNoDiagnosticRequest) {
    StorageGuardStatus status = readyStatusOn();
    // With this flag off the run has to stop at the first status. The count of zero diagnostic
    // requests below shows that support is looked at before the first such request goes out.
    status.diagnosticReplyLossSupported = false;
    ScriptedSelfCheckService service(status);
    const AdditionalRun run = runAdditionalChecks(service, false);
    EXPECT_EQ(run.failure(), Failure::unavailable);
    EXPECT_EQ(printedLines(run.progress), std::vector<std::string>{failedLine("initial_status")});
    EXPECT_EQ(countCalls(service, kDiagnostic), 0u);
}

TEST(ConcurrentRunner, ACompleteRunSwitchesProtectionOffOnceAndOnAgain) {
    ScriptedSelfCheckService service;
    const StorageGuardStatus initial = service.status();
    const AdditionalRun run = runAdditionalChecks(service, true);
    ASSERT_TRUE(run.report());
    EXPECT_EQ(run.report()->passedChecks,
              (std::vector<std::string>{"one_saved_one_conflict_single_revision", "closed_protection_restored_on"}));
    // The notice comes first, followed by the two passed checks. It has no passed field, which is
    // why it is compared as a whole line.
    ASSERT_EQ(run.progress.size(), 3u);
    EXPECT_EQ(printedLines(run.progress)[0], std::string(R"({"check":")") + kConcurrentNotice + R"("})");
    // Switching off saves one revision and switching on again saves the next, so a start at 5
    // would end at 7. The losing request adds none.
    EXPECT_EQ(run.report()->status.revision, initial.revision + 2);
    EXPECT_EQ(run.report()->status, service.status());
    EXPECT_EQ(service.status().desiredEnabled, true);
    EXPECT_EQ(service.authorizationsMade(), 1);
    // Two competing requests to switch off and one to switch on again, all under the single
    // authorization counted above.
    EXPECT_EQ(countCalls(service, kChange), 3u);
}

TEST(ConcurrentRunner, BothFrozenRequestsAreInFlightTogether) {
    ScriptedSelfCheckService service;
    std::mutex lock;
    std::condition_variable arrived;
    int inFlight = 0;
    bool together = false;
    // Returning nullopt leaves the answer to the service's usual behaviour, so this script delays
    // the two requests without changing their outcome.
    service.script = [&](const SeenCall& call, size_t) -> ScriptedAnswer {
        if (call.selector != kChange) return std::nullopt;
        const auto request = decodeGuardRecord<StorageGuardPreferenceRequest>(call.body);
        // The later request that switches protection on is let through here. Were it counted,
        // inFlight would reach 3 and the wait for exactly 2 would last its full ten seconds.
        if (!request || request->enabled) return std::nullopt;
        std::unique_lock guard(lock);
        ++inFlight;
        arrived.notify_all();
        // The wait gives up the lock while it sleeps, which lets the other request's handler come
        // in, raise the count to 2 and wake this one.
        if (arrived.wait_for(guard, std::chrono::seconds(10), [&] { return inFlight == 2; })) together = true;
        return std::nullopt;
    };
    const AdditionalRun run = runAdditionalChecks(service, true);
    EXPECT_TRUE(together);
    EXPECT_TRUE(run.report());
}

// The run must be able to switch off and on again before it asks an administrator for anything.
// Each row takes away one condition for that and expects a conflict, a single failed line and no
// authorization.
TEST(ConcurrentRunner, PreconditionsRefuseBeforeAnyAuthorization) {
    const auto with = [](std::function<void(StorageGuardStatus&)> change) {
        StorageGuardStatus status = readyStatusOn();
        change(status);
        return status;
    };
    const std::vector<std::pair<const char*, StorageGuardStatus>> rows = {
        {"protection off", with([](auto& s) { s.desiredEnabled = s.appliedEnabled = false; })},
        {"not applied", with([](auto& s) { s.appliedEnabled.reset(); })},
        {"index not ready", with([](auto& s) { s.directoryIndexReady = false; })},
        {"no room for two revisions", with([](auto& s) { s.revision = std::numeric_limits<uint64_t>::max() - 1; })},
    };
    for (const auto& [what, status] : rows) {
        SCOPED_TRACE(what);
        ScriptedSelfCheckService service(status);
        const AdditionalRun run = runAdditionalChecks(service, true);
        EXPECT_EQ(run.failure(), Failure::conflict);
        EXPECT_EQ(printedLines(run.progress), std::vector<std::string>{failedLine("initial_status")});
        EXPECT_EQ(service.authorizationsMade(), 0);
    }
    // The boundary from the other side: at the maximum less 2 the two revisions just fit and the
    // run ends exactly on the maximum, while the row above with the maximum less 1 is refused.
    ScriptedSelfCheckService highest(with([](auto& s) { s.revision = std::numeric_limits<uint64_t>::max() - 2; }));
    const AdditionalRun run = runAdditionalChecks(highest, true);
    ASSERT_TRUE(run.report());
    EXPECT_EQ(run.report()->status.revision, std::numeric_limits<uint64_t>::max());
}

// Each row breaks the run at another point and compares the service's own final state with what
// the last line claims. Where protection could be brought back, the recovery reports it as a
// passed check; where that could not be confirmed, the phase asks for the status to be checked.
TEST(ConcurrentRunner, AFailureLeavesProtectionOnOrSaysThatItMayNot) {
    struct Row {
        const char* what;
        std::function<void(ScriptedSelfCheckService&)> arrange;
        std::string phase;
        Failure failure;
        std::vector<std::string> passed;
        // Protection found on at the end, at this many revisions above the start.
        std::optional<uint64_t> onAt;
        // Change requests sent in total, with the recovery's included. If the third one, the
        // restore, times out, the recovery sends a fourth.
        size_t changes;
    };
    // A conflict reply carrying the unchanged status. Given to both competing requests, it means
    // that neither was saved, which the runner must treat as an invalid reply.
    const auto refused = [] { return controlReply(StorageGuardControlResult::conflict, readyStatusOn()); };
    const auto bothRefused = [&](ScriptedSelfCheckService& s) {
        s.script = [refused](const SeenCall& call, size_t) -> ScriptedAnswer {
            if (call.selector != kChange) return std::nullopt;
            return refused();
        };
    };
    const std::string savedOne = "one_saved_one_conflict_single_revision";
    const std::string restoredAfter = "closed_protection_restored_after_error";
    const std::vector<Row> rows = {
        {"administrator refused",
         [](auto& s) { s.refusesAdministrator = true; },
         kConcurrentNotice,
         Failure::authorizationDenied,
         {},
         0,
         0},
        {"challenge with another status",
         [](auto& s) {
             // The challenge carries a status other than the one the run started from. The run
             // must stop there with a conflict, before the first change request.
             s.script = onCall("issueChallengeWithReply:", 1, [] {
                 return ScriptedAnswer(encodeJSON(StorageGuardChallenge{randomUuid(), readyStatusOn(42)}));
             });
         },
         kConcurrentNotice,
         Failure::conflict,
         {},
         0,
         0},
        {"both frozen requests refused", bothRefused, "two_frozen_revision_requests", Failure::invalidReply, {}, 0, 2},
        {"a service that skips the revision check",
         [](auto& s) { s.skipsRevisionCheck = true; },
         "restore_closed_protection",
         Failure::invalidReply,
         {restoredAfter},
         2,
         3},
        {"a frozen request times out",
         [](auto& s) { s.script = onCall(kChange, 2, [] { return Failure::timedOut; }); },
         "restore_closed_protection",
         Failure::timedOut,
         {restoredAfter},
         2,
         3},
        {"the restore after success fails",
         [](auto& s) { s.script = onCall(kChange, 3, [] { return Failure::timedOut; }); },
         "restore_closed_protection",
         Failure::timedOut,
         {savedOne, restoredAfter},
         2,
         4},
        {"the second connection sees another status",
         [](auto& s) {
             // By the third fetch both checks have passed and protection is on again, so the row
             // fails on the comparison alone and expects three changes, with none added by a
             // recovery.
             s.script = onCall(
                 "fetchStatusWithReply:", 3, [] { return ScriptedAnswer(encodeJSON(readyStatusOn(7))); }, 1);
         },
         "restore_closed_protection",
         Failure::invalidReply,
         {savedOne, "closed_protection_restored_on"},
         2,
         3},
        {"the recovery cannot read the status",
         [&](auto& s) {
             bothRefused(s);
             // The script set by bothRefused is copied into inner before the new one replaces it.
             // A reference to s.script would make the new script call itself without end.
             s.script = [inner = s.script](const SeenCall& call, size_t index) -> ScriptedAnswer {
                 // Earlier fetches still succeed, so the run gets past both refused changes and it
                 // is the recovery that fails to read the status. Protection was in fact left on,
                 // but the run could not see that and has to say so.
                 if (call.selector == "fetchStatusWithReply:" && index > 6) return Failure::unavailable;
                 return inner(call, index);
             };
         },
         "restore_closed_protection_required_check_status",
         Failure::unavailable,
         {},
         0,
         2},
        {"the recovery's restore fails",
         [](auto& s) {
             s.script = [](const SeenCall& call, size_t) -> ScriptedAnswer {
                 const auto request = decodeGuardRecord<StorageGuardPreferenceRequest>(call.body);
                 // Only requests to switch on are lost. One request to switch off is therefore
                 // saved, and then both the normal restore and the recovery's fail: two plus two
                 // gives the four changes expected.
                 if (call.selector == kChange && request && request->enabled) return Failure::timedOut;
                 return std::nullopt;
             };
         },
         "restore_closed_protection_required_check_status",
         Failure::timedOut,
         {savedOne},
         std::nullopt,
         4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedSelfCheckService service;
        const StorageGuardStatus initial = service.status();
        row.arrange(service);
        const AdditionalRun run = runAdditionalChecks(service, true);
        EXPECT_EQ(run.failure(), row.failure);
        EXPECT_EQ(passedNames(run.progress), row.passed);
        EXPECT_EQ(run.lastLine(), failedLine(row.phase));
        EXPECT_EQ(countCalls(service, kChange), row.changes);
        // Read from the service itself, so a run that merely reports protection as restored does
        // not pass.
        const StorageGuardStatus final = service.status();
        if (row.onAt) {
            EXPECT_EQ(final.desiredEnabled, true);
            EXPECT_EQ(final.revision, initial.revision + *row.onAt);
        } else {
            // The row without onAt is the one in which protection really stays off after the run.
            EXPECT_EQ(final.desiredEnabled, false);
        }
    }
}

}  // namespace
}  // namespace tessarine
