/*
 * Runs the security checks against the scripted service, with correct answers and then with one
 * fault at a time. Each test goes through `runSecurityChecks`, which gathers the progress lines
 * and the result and verifies the clean-up on success and failure alike. The list of check names
 * is the common yardstick: a complete run passes all of it, a failed one exactly its beginning.
 * Faults are planted by the position of a call, so adding, removing or moving a request in the
 * runner shifts the numbers used here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/protection/storage_guard_security_runner.h"
#include "tests/app/protection/scripted_self_check_service.h"

namespace tessarine {
namespace {

using namespace self_check_testing;
using ControlResult = StorageGuardControlResult;

// The order matters, since failed runs are compared with the first entries. Fifteen of the
// eighteen send a preference request; the handshakes, the acquired right and the final status do
// not.
const std::vector<std::string> kSecurityChecks = {
    "two_authenticated_status_handshakes",
    "malformed_json",
    "oversized_payload",
    "no_challenge",
    "missing_administrator_proof",
    "unauthorized_request_consumed_challenge",
    "real_form_without_administrator_right",
    "malformed_administrator_proof",
    "administrator_right_acquired",
    "challenge_wrong_connection",
    "owner_connection_noop",
    "successful_request_replay",
    "replaced_challenge",
    "wrong_attempt_consumed_pending_challenge",
    "wrong_instance",
    "wrong_revision",
    "expired_challenge",
    "final_status_unchanged",
};

struct SecurityRun {
    std::vector<StorageGuardSecurityProgress> progress;
    StorageGuardSecurityResult result;
};

// Runs the mode's entry against `service` and checks what every way out
// owes: each authorization freed once, each connection invalidated.
SecurityRun runSecurityChecks(ScriptedSelfCheckService& service) {
    SecurityRun run;
    run.result = StorageGuardSecurityRunner::runChecks(
        [&](const StorageGuardSecurityProgress& line) { run.progress.push_back(line); }, service.services());
    // Also holds for a run that stops early, where both counts may be zero.
    EXPECT_EQ(service.authorizationFrees(), service.authorizationsMade());
    EXPECT_EQ(service.sessionsInvalidated(), service.sessionsOpened());
    return run;
}

TEST(SecurityRunner, ACompleteRunPassesEighteenChecksAroundOneExpiryWait) {
    ScriptedSelfCheckService service;
    // Taken before the run, so the comparison at the end shows that no check changed the service's
    // state.
    const StorageGuardStatus initial = service.status();
    const SecurityRun run = runSecurityChecks(service);

    ASSERT_TRUE(std::holds_alternative<StorageGuardSecurityReport>(run.result));
    const auto& report = std::get<StorageGuardSecurityReport>(run.result);
    EXPECT_EQ(report.passedChecks, kSecurityChecks);
    EXPECT_EQ(report.status, initial);
    EXPECT_EQ(passedNames(run.progress), kSecurityChecks);
    const std::vector<std::string> lines = printedLines(run.progress);
    // Eighteen passed checks and one waiting line. From the wait on, a line stands one place later
    // than its name in `kSecurityChecks`: expired_challenge is at 16 there and at 17 here.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[15], R"({"check":"wrong_revision","passed":true})");
    EXPECT_EQ(lines[16], R"({"check":"challenge_expiry_wait","waitingSeconds":61})");
    EXPECT_EQ(lines[17], R"({"check":"expired_challenge","passed":true})");
    // One second more than the 60 for which the service honours a challenge, and waited only once.
    EXPECT_EQ(service.waits(), std::vector<std::chrono::seconds>{std::chrono::seconds(61)});
    // One rightless and one administrator form; the administrator form is reused by every later
    // request that needs it.
    EXPECT_EQ(service.authorizationsMade(), 2);
    EXPECT_EQ(service.sessionsOpened(), 2);
    EXPECT_EQ(service.status(), initial);

    // The one request sent on the second connection is the challenge of the first.
    int onSecond = 0;
    for (const SeenCall& call : service.calls())
        onSecond += call.session == 1 && call.selector == "changePreference:authorization:withReply:";
    EXPECT_EQ(onSecond, 1);
}

TEST(SecurityRunner, EachBodyAndProofIsTheOneItsCheckNames) {
    ScriptedSelfCheckService service;
    runSecurityChecks(service);
    std::vector<SeenCall> changes;
    for (const SeenCall& call : service.calls())
        if (call.selector == "changePreference:authorization:withReply:") changes.push_back(call);
    // Stops here on a mismatch, as the fixed indices below would otherwise read past the end.
    // Index 4 is the request that `onCall` names as the fifth.
    ASSERT_EQ(changes.size(), 15u);
    EXPECT_EQ(std::string(changes[0].body.begin(), changes[0].body.end()), "not-json");
    // One byte more than the largest body the service still tries to decode.
    EXPECT_EQ(changes[1].body, std::vector<uint8_t>(8193, 0));
    // Sent without a form. For 4 and 14 this makes the answer telling: the service looks at the
    // challenge before the right, so a used-up or expired one gives invalidRequest, while one
    // still valid would give unauthorized.
    for (int index : {0, 1, 2, 3, 4, 14}) EXPECT_FALSE(changes[index].authorization) << index;
    EXPECT_EQ(changes[5].authorization, kRightlessForm);
    EXPECT_EQ(changes[6].authorization, StorageGuardAuthorizationBody::value_type{});
    // These carry the real right, so a refusal among them must come from the challenge, the
    // instance or the revision.
    for (int index = 7; index <= 13; ++index) EXPECT_EQ(changes[index].authorization, kAdministratorForm) << index;
    const auto foreign = decodeGuardRecord<StorageGuardPreferenceRequest>(changes[12].body);
    const auto stale = decodeGuardRecord<StorageGuardPreferenceRequest>(changes[13].body);
    // Both must decode, or the service would refuse them as invalidRequest before comparing
    // instance or revision.
    ASSERT_TRUE(foreign && stale);
    EXPECT_EQ(foreign->instance, *Uuid::parse("00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(stale->expectedRevision, UINT64_MAX);
    // Asks for the state already in place, so even a service that ignored the revision would not
    // switch protection off.
    EXPECT_TRUE(stale->enabled);
}

// One planted fault and the ending it must cause. The phase is given separately because some
// phases, such as issue_challenge, have no entry among the check names.
struct SecurityFailureRow {
    const char* what;
    std::function<void(ScriptedSelfCheckService&)> arrange;
    std::string phase;
    StorageGuardClientFailure failure;
    // How many checks pass before the fault, used as the length of the expected beginning of
    // `kSecurityChecks`.
    size_t checksBefore;
};

TEST(SecurityRunner, AFailureStopsTheRunUnderItsPhaseWithTheChecksBeforeIt) {
    const auto off = [] {
        StorageGuardStatus status = readyStatusOn();
        status.desiredEnabled = status.appliedEnabled = false;
        return status;
    };
    // Revision 42 instead of 41 is the only difference, and it is enough for a conflict.
    const auto moved = [] { return readyStatusOn(42); };
    const std::string change = "changePreference:authorization:withReply:";
    // A wrong result ends as invalidReply, while the expected result beside a changed status ends
    // as conflict. When the rightless form is refused, the run fails under the name of a check
    // that has already passed, so that name is printed twice, first as passed and then as failed.
    const std::vector<SecurityFailureRow> rows = {
        {"service absent", [](auto& s) { s.unavailable = true; }, "initial_status",
         StorageGuardClientFailure::unavailable, 0},
        {"protection off", [&](auto& s) { s.setStatus(off()); }, "initial_status", StorageGuardClientFailure::conflict,
         0},
        {"second connection sees another status",
         [&](auto& s) {
             // Counts reads on the second connection only, so the first one still reports revision
             // 41 and the two disagree.
             s.script = onCall(
                 "fetchStatusWithReply:", 1, [&] { return encodeJSON(moved()); }, 1);
         },
         "initial_status", StorageGuardClientFailure::conflict, 0},
        {"malformed body saved",
         [&](auto& s) {
             s.script = onCall(change, 1, [] { return controlReply(ControlResult::saved, readyStatusOn()); });
         },
         "malformed_json", StorageGuardClientFailure::invalidReply, 1},
        {"expected result with another status",
         [&](auto& s) {
             s.script = onCall(change, 2, [&] { return controlReply(ControlResult::invalidRequest, moved()); });
         },
         "oversized_payload", StorageGuardClientFailure::conflict, 2},
        {"step 10 answered unauthorized",
         [&](auto& s) {
             // The fifth change has to find its challenge used up; unauthorized would mean that
             // the challenge was still good.
             s.script = onCall(change, 5, [] { return controlReply(ControlResult::unauthorized, readyStatusOn()); });
         },
         "unauthorized_request_consumed_challenge", StorageGuardClientFailure::invalidReply, 5},
        {"rightless form refused", [](auto& s) { s.refusesRightless = true; },
         "unauthorized_request_consumed_challenge", StorageGuardClientFailure::authorizationDenied, 6},
        {"administrator refused", [](auto& s) { s.refusesAdministrator = true; }, "administrator_authorization",
         StorageGuardClientFailure::authorizationDenied, 8},
        {"challenge with another status",
         [&](auto& s) {
             // The first challenge serves the missing proof and the second the rightless form, so
             // the third fails before the malformed proof is sent, with seven checks passed.
             s.script = onCall("issueChallengeWithReply:", 3, [&] {
                 return ScriptedAnswer(encodeJSON(StorageGuardChallenge{randomUuid(), moved()}));
             });
         },
         "issue_challenge", StorageGuardClientFailure::conflict, 7},
        {"reply lost",
         [&](auto& s) { s.script = onCall(change, 9, [] { return StorageGuardClientFailure::timedOut; }); },
         "owner_connection_noop", StorageGuardClientFailure::timedOut, 10},
        {"reply not a record",
         [&](auto& s) {
             s.script = onCall(change, 10, [] { return ScriptedAnswer(nlohmann::ordered_json{{"x", 1}}); });
         },
         "successful_request_replay", StorageGuardClientFailure::invalidReply, 11},
        {"expired challenge answered unauthorized",
         [&](auto& s) {
             s.script = onCall(change, 15, [] { return controlReply(ControlResult::unauthorized, readyStatusOn()); });
         },
         "expired_challenge", StorageGuardClientFailure::invalidReply, 16},
        {"second final read differs",
         [&](auto& s) {
             // By the third status read on the second connection all requests are done, so
             // seventeen checks have passed and only the final status is missing.
             s.script = onCall(
                 "fetchStatusWithReply:", 3, [&] { return ScriptedAnswer(encodeJSON(moved())); }, 1);
         },
         "final_status", StorageGuardClientFailure::conflict, 17},
    };
    for (const SecurityFailureRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A new service for each row, so that no script, count or challenge carries over.
        ScriptedSelfCheckService service;
        row.arrange(service);
        const SecurityRun run = runSecurityChecks(service);
        ASSERT_TRUE(std::holds_alternative<StorageGuardCommandFault>(run.result));
        const auto& fault = std::get<StorageGuardCommandFault>(run.result);
        ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(fault));
        EXPECT_EQ(std::get<StorageGuardClientFailure>(fault), row.failure);
        const std::vector<std::string> names = passedNames(run.progress);
        EXPECT_EQ(names, std::vector<std::string>(kSecurityChecks.begin(), kSecurityChecks.begin() + row.checksBefore));
        ASSERT_FALSE(run.progress.empty());
        // The failed line must be the last one: nothing is reported after it.
        EXPECT_EQ(printedLines(run.progress).back(), R"({"check":")" + row.phase + R"(","passed":false})");
    }
}

TEST(SecurityRunner, AStatusThatIsNotOnAsksForNoAuthorizationAndSendsNoRequest) {
    ScriptedSelfCheckService service;
    StorageGuardStatus notApplied = readyStatusOn();
    // Leaves the value absent instead of false: a status that does not say whether protection is
    // applied must count as not on.
    notApplied.appliedEnabled.reset();
    service.setStatus(notApplied);
    const SecurityRun run = runSecurityChecks(service);
    EXPECT_EQ(printedLines(run.progress), std::vector<std::string>{R"({"check":"initial_status","passed":false})"});
    EXPECT_EQ(service.authorizationsMade(), 0);
    // The single call is a status read; the run ends before a second read or a challenge.
    EXPECT_EQ(service.calls().size(), 1u);
}

}  // namespace
}  // namespace tessarine
