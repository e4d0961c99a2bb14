#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "app/protection/storage_guard_managed_security_runner.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "tests/app/protection/scripted_managed_service.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using namespace self_check_testing;

const std::vector<std::string> kManagedChecks = {
    "managed_two_authenticated_handshakes",
    "managed_closed_fixture_inspected",
    "managed_malformed_json",
    "managed_oversized_payload",
    "managed_no_challenge",
    "managed_missing_right",
    "managed_missing_right_consumes_challenge",
    "managed_real_form_without_right",
    "managed_malformed_proof",
    "managed_separate_administrator_right_acquired",
    "managed_challenge_wrong_connection",
    "managed_wrong_instance",
    "managed_wrong_revision",
    "managed_short_audit_token",
    "managed_wrong_pid_incarnation",
    "managed_wrong_effective_uid",
    "managed_wrong_pid",
    "managed_wrong_audit_session",
    "managed_wrong_source_identity",
    "managed_replaced_challenge",
    "managed_wrong_attempt_consumes_challenge",
    "managed_owner_prepare",
    "managed_wrong_instance_finish",
    "managed_unknown_permission_finish",
    "managed_other_connection_cannot_finish",
    "managed_successful_prepare_replay",
    "managed_one_active_per_process",
    "managed_owner_cancel_unused_permission",
    "managed_end_replay",
    "managed_expired_completion_fence_retained",
    "managed_expired_owner_finish",
    "managed_disconnect_releases_fence",
    "managed_reclaimed_owner_finish",
    "managed_final_status_unchanged_no_file_syscalls",
};

const char* const kPrepare = "prepareFileOperation:authorization:withReply:";

// A closed storage file of its own, and the service that knows its spec.
struct ManagedRunFixture {
    testing::TemporaryFolder folder;
    std::string path = folder.file("fixture.tvc");
    ScriptedManagedService service;

    ManagedRunFixture() {
        std::ofstream(path) << "storage";
        StorageGuardOperationSpec requested;
        requested.sourcePath = path;
        service.spec = captureStorageGuardOperation(requested)->spec;
    }
    StorageGuardSecurityResult run(bool expiry = false) {
        auto result =
            StorageGuardManagedSecurityRunner::runChecks(path, expiry, service.progress(), service.services());
        EXPECT_EQ(service.authorizationFrees(), service.authorizationsMade());
        return result;
    }
};

std::vector<std::string> managedChecksWithProbe() {
    std::vector<std::string> checks = kManagedChecks;
    checks.insert(checks.begin() + 29, "managed_expired_native_unlink_denied");
    checks.back() = "managed_final_status_unchanged";
    return checks;
}

// The error a failed run ended with, as the word the frame prints for a
// client failure; "thrown" for anything else.
std::string failureOf(const StorageGuardSecurityResult& result) {
    const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
    if (!fault) return "report";
    if (auto* failure = std::get_if<StorageGuardClientFailure>(fault)) {
        switch (*failure) {
            case StorageGuardClientFailure::invalidReply:
                return "invalid_reply";
            case StorageGuardClientFailure::timedOut:
                return "timed_out";
            default:
                return "client failure";
        }
    }
    return "thrown";
}

std::optional<StorageGuardOperationFailure> operationFailureOf(const StorageGuardSecurityResult& result) {
    const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
    const auto* error = fault ? std::get_if<std::exception_ptr>(fault) : nullptr;
    if (!error || !*error) return std::nullopt;
    try {
        std::rethrow_exception(*error);
    } catch (StorageGuardOperationFailure failure) {
        return failure;
    } catch (...) {
        return std::nullopt;
    }
}

std::string lastLine(const ScriptedManagedService& service) {
    const auto lines = printedLines(service.lines());
    return lines.empty() ? "" : lines.back();
}

TEST(ManagedSecurityRunner, ACompleteRunPasses34ChecksAroundOneTwelveSecondWait) {
    ManagedRunFixture fixture;
    const auto result = fixture.run();
    ASSERT_TRUE(std::holds_alternative<StorageGuardSecurityReport>(result)) << failureOf(result);
    const auto& report = std::get<StorageGuardSecurityReport>(result);
    EXPECT_EQ(report.passedChecks, kManagedChecks);
    EXPECT_EQ(report.status, fixture.service.status());
    EXPECT_EQ(passedNames(fixture.service.lines()), kManagedChecks);
    const auto lines = printedLines(fixture.service.lines());
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[29], R"({"check":"managed_permission_expiry_wait","waitingSeconds":12})");
    ASSERT_FALSE(fixture.service.waits().empty());
    EXPECT_EQ(fixture.service.waits().front(), std::chrono::seconds(12));
    EXPECT_EQ(fixture.service.authorizationsMade(), 2);
    // The way out frees the right, then closes the owner's connection (closed
    // already for the disconnect check), then the other.
    const auto log = fixture.service.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"passed managed_final_status_unchanged_no_file_syscalls",
                                        "free " + std::to_string(kAdministratorForm[0]), "invalidate 1"}));
    EXPECT_TRUE(std::ifstream(fixture.path).good());
}

TEST(ManagedSecurityRunner, FalsifiedTokensDifferFromTheOwnInOneBitOfTheirField) {
    ManagedRunFixture fixture;
    ASSERT_EQ(failureOf(fixture.run()), "report");
    const auto own = *ProcessToken::fromBytes(fixture.service.token);
    const auto tokenOf = [&](const std::string& check) {
        const auto request = decodeGuardRecord<StorageGuardOperationRequest>(fixture.service.callOf(check).call.body);
        EXPECT_TRUE(request) << check;
        return request ? request->peerAuditToken : std::vector<uint8_t>{};
    };
    struct Row {
        const char* check;
        std::function<void(ProcessToken&)> restore;
    };
    const std::vector<Row> rows = {
        {"managed_wrong_pid_incarnation", [&](ProcessToken& token) { token.startTicks = own.startTicks; }},
        {"managed_wrong_effective_uid", [&](ProcessToken& token) { token.euid = own.euid; }},
        {"managed_wrong_pid", [&](ProcessToken& token) { token.pid = own.pid; }},
        {"managed_wrong_audit_session", [&](ProcessToken& token) { token.sessionid = own.sessionid; }},
    };
    for (const Row& row : rows) {
        const auto bytes = tokenOf(row.check);
        ASSERT_EQ(bytes.size(), ProcessToken::kSize) << row.check;
        int bits = 0;
        for (size_t i = 0; i < bytes.size(); ++i) bits += std::popcount(uint8_t(bytes[i] ^ fixture.service.token[i]));
        EXPECT_EQ(bits, 1) << row.check;
        // Only the field the check names differs: restoring it gives the own token.
        auto decoded = ProcessToken::fromBytes(bytes);
        ASSERT_TRUE(decoded) << row.check;
        EXPECT_NE(*decoded, own) << row.check;
        row.restore(*decoded);
        EXPECT_EQ(*decoded, own) << row.check;
    }
    EXPECT_TRUE(tokenOf("managed_short_audit_token").empty());
    EXPECT_EQ(tokenOf("managed_owner_prepare"), fixture.service.token);
}

TEST(ManagedSecurityRunner, EachRequestDiffersFromAValidOneAsItsCheckSays) {
    ManagedRunFixture fixture;
    ASSERT_EQ(failureOf(fixture.run()), "report");
    auto& service = fixture.service;
    const auto requestOf = [&](const std::string& check) {
        return decodeGuardRecord<StorageGuardOperationRequest>(service.callOf(check).call.body);
    };
    const auto source = requestOf("managed_wrong_source_identity");
    ASSERT_TRUE(source);
    StorageGuardNodeID flipped = service.spec.source;
    flipped.inode ^= 1;
    EXPECT_EQ(source->operation.source.inode, flipped.inode);
    EXPECT_EQ(source->operation.source.device, service.spec.source.device);
    EXPECT_EQ(source->operation.source.birthSeconds, service.spec.source.birthSeconds);
    EXPECT_EQ(source->operation.sourcePath, service.spec.sourcePath);
    EXPECT_FALSE(source->operation.destinationPath);
    EXPECT_EQ(requestOf("managed_wrong_revision")->expectedRevision, service.status().revision + 1);
    EXPECT_NE(requestOf("managed_wrong_instance")->instance, service.status().instance);
    EXPECT_EQ(service.callOf("managed_malformed_json").call.body,
              std::vector<uint8_t>({'n', 'o', 't', '-', 'j', 's', 'o', 'n'}));
    EXPECT_EQ(service.callOf("managed_oversized_payload").call.body, std::vector<uint8_t>(8193, 0));
    EXPECT_EQ(service.callOf("managed_challenge_wrong_connection").call.session, 1);
    EXPECT_EQ(service.callOf("managed_successful_prepare_replay").call.body,
              service.callOf("managed_owner_prepare").call.body);
    // Proofs: none up to the right, the rightless form, 32 zero bytes, then the administrator's.
    EXPECT_FALSE(service.callOf("managed_missing_right_consumes_challenge").call.authorization);
    EXPECT_EQ(service.callOf("managed_real_form_without_right").call.authorization, kRightlessForm);
    EXPECT_EQ(service.callOf("managed_malformed_proof").call.authorization,
              StorageGuardAuthorizationBody(std::in_place));
    EXPECT_EQ(service.callOf("managed_wrong_pid").call.authorization, kAdministratorForm);

    // The rightless form is freed before the next check takes its challenge.
    const auto log = service.log();
    const auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
    const auto rightlessFreed = at("free " + std::to_string(kRightlessForm[0]));
    EXPECT_LT(at("passed managed_real_form_without_right"), rightlessFreed);
    EXPECT_EQ(log[size_t(rightlessFreed) + 1], "call issueChallengeWithReply: on 0");
}

TEST(ManagedSecurityRunner, TheExpiryModeProbesTheFixtureAfterTheWait) {
    struct Row {
        const char* label;
        int result;
        int error;
        bool removes;
        bool passes;
    };
    const std::vector<Row> rows = {
        {"denied by permission", -1, EPERM, false, true},
        {"denied by access", -1, EACCES, false, true},
        {"another error", -1, ENOENT, false, false},
        {"let through", 0, 0, true, false},
    };
    for (const Row& row : rows) {
        ManagedRunFixture fixture;
        int probes = 0;
        fixture.service.fileCalls.unlinkat = [&](int directory, const char* name, int flags) {
            ++probes;
            if (row.removes) return ::unlinkat(directory, name, flags);
            errno = row.error;
            return row.result;
        };
        const auto result = fixture.run(true);
        EXPECT_EQ(probes, 1) << row.label;
        if (row.passes) {
            ASSERT_TRUE(std::holds_alternative<StorageGuardSecurityReport>(result)) << row.label;
            EXPECT_EQ(std::get<StorageGuardSecurityReport>(result).passedChecks, managedChecksWithProbe()) << row.label;
        } else {
            EXPECT_EQ(operationFailureOf(result), StorageGuardOperationFailure::changed) << row.label;
            EXPECT_EQ(lastLine(fixture.service), R"({"check":"managed_expired_native_unlink_denied","passed":false})")
                << row.label;
        }
        EXPECT_EQ(std::ifstream(fixture.path).good(), !row.removes) << row.label;
    }
}

TEST(ManagedSecurityRunner, BadFixturesAndRootAreRefusedBeforeAnyConnection) {
    struct Row {
        const char* label;
        std::string name;  // in the fixture's folder; absolute when it starts with "/"
        uid_t user;
    };
    const std::vector<Row> rows = {
        {"not a storage", "x.txt", 1000},
        {"relative", "relative.tvc", 1000},
        {"missing", "absent.tvc", 1000},
        {"root", "fixture.tvc", 0},
    };
    for (const Row& row : rows) {
        ManagedRunFixture fixture;
        std::ofstream(fixture.folder.file("x.txt")) << "text";
        fixture.service.effectiveUser = row.user;
        const std::string path = row.name == "relative.tvc" ? row.name : fixture.folder.file(row.name);
        const auto result = StorageGuardManagedSecurityRunner::runChecks(path, false, fixture.service.progress(),
                                                                         fixture.service.services());
        EXPECT_EQ(fixture.service.sessionsOpened(), 0) << row.label;
        EXPECT_EQ(printedLines(fixture.service.lines()),
                  std::vector<std::string>{R"({"check":"managed_initial_status","passed":false})"})
            << row.label;
        if (row.user == 0) {
            EXPECT_EQ(operationFailureOf(result), StorageGuardOperationFailure::invalidSelection) << row.label;
            continue;
        }
        // The capture's own error, whatever it is.
        StorageGuardOperationSpec requested;
        requested.sourcePath = path;
        std::string expected = "none", got = "none";
        try {
            captureStorageGuardOperation(requested);
        } catch (const std::exception& error) {
            expected = error.what();
        } catch (StorageGuardOperationFailure failure) {
            expected = "operation failure " + std::to_string(int(failure));
        }
        const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
        ASSERT_TRUE(fault && std::holds_alternative<std::exception_ptr>(*fault)) << row.label;
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(*fault));
        } catch (const std::exception& error) {
            got = error.what();
        } catch (StorageGuardOperationFailure failure) {
            got = "operation failure " + std::to_string(int(failure));
        }
        EXPECT_NE(expected, "none") << row.label;
        EXPECT_EQ(got, expected) << row.label;
    }
}

// The first call of `selector` on `session` after `after` passed, answered with `answer`.
std::function<ScriptedAnswer(const ManagedCall&)> answerAfter(std::string after, int session, std::string selector,
                                                              ScriptedAnswer answer, int times = 1) {
    auto seen = std::make_shared<int>(0);
    return [=](const ManagedCall& made) -> ScriptedAnswer {
        if (made.after != after || made.call.session != session || made.call.selector != selector) return std::nullopt;
        return (*seen)++ < times ? answer : std::nullopt;
    };
}

TEST(ManagedSecurityRunner, AFaultyServiceEndsTheRunAtTheCheckItFails) {
    struct Row {
        const char* label;
        std::string after;
        int session;
        std::string selector;
        std::function<ScriptedAnswer(const Uuid&, uint64_t now)> answer;
        std::string failedAt;
        std::string error;
    };
    const auto permit = [](const Uuid& instance, uint64_t expires) {
        return StorageGuardOperationPermit{instance, randomUuid(), expires};
    };
    const std::string end = "endFileOperation:withReply:";
    const std::vector<Row> rows = {
        {"a permit on the other connection", "managed_separate_administrator_right_acquired", 1, kPrepare,
         [&](const Uuid& i, uint64_t now) { return operationReply(i, permit(i, now + 1'000'000'000), true, false); },
         "managed_challenge_wrong_connection", "invalid_reply"},
        {"the pending challenge kept after a refusal", "managed_replaced_challenge", 0, kPrepare,
         [&](const Uuid& i, uint64_t now) { return operationReply(i, permit(i, now + 1'000'000'000), true, false); },
         "managed_wrong_attempt_consumes_challenge", "invalid_reply"},
        {"a wrong instance ends the permit", "managed_owner_prepare", 0, end,
         [](const Uuid& i, uint64_t) { return operationReply(i, std::nullopt, true, false); },
         "managed_wrong_instance_finish", "invalid_reply"},
        {"an unused permit reported consumed", "managed_one_active_per_process", 0, end,
         [](const Uuid& i, uint64_t) { return operationReply(i, std::nullopt, true, true); },
         "managed_owner_cancel_unused_permission", "invalid_reply"},
        {"a refusal from another instance", "managed_no_challenge", 0, kPrepare,
         [](const Uuid&, uint64_t) { return operationReply(randomUuid(), std::nullopt, false, false); },
         "managed_missing_right", "invalid_reply"},
        {"an undecodable reply", "managed_wrong_pid", 0, kPrepare,
         [](const Uuid&, uint64_t) {
             return ScriptedAnswer(nlohmann::ordered_json{{"x", 1}});
         },
         "managed_wrong_audit_session", "invalid_reply"},
        {"a permit that expires now", "managed_end_replay", 0, kPrepare,
         [&](const Uuid& i, uint64_t now) { return operationReply(i, permit(i, now), true, false); },
         "managed_expiring_prepare", "invalid_reply"},
        {"a refused reclaim carrying a permit", "managed_expired_owner_finish", 1, kPrepare,
         [&](const Uuid& i, uint64_t now) { return operationReply(i, permit(i, now + 1'000'000'000), false, false); },
         "managed_disconnect_releases_fence", "invalid_reply"},
        {"an accepted reclaim without a permit", "managed_expired_owner_finish", 1, kPrepare,
         [](const Uuid& i, uint64_t) { return operationReply(i, std::nullopt, true, false); },
         "managed_disconnect_releases_fence", "timed_out"},
        {"a prepare without an answer", "managed_wrong_instance", 0, kPrepare,
         [](const Uuid&, uint64_t) { return ScriptedAnswer(StorageGuardClientFailure::timedOut); },
         "managed_wrong_revision", "timed_out"},
    };
    for (const Row& row : rows) {
        ManagedRunFixture fixture;
        auto& service = fixture.service;
        auto seen = std::make_shared<int>(0);
        service.script = [&, seen](const ManagedCall& made) -> ScriptedAnswer {
            if (made.after != row.after || made.call.session != row.session || made.call.selector != row.selector ||
                (*seen)++ > 0)
                return std::nullopt;
            return row.answer(service.status().instance, uint64_t(service.clock->now().count()));
        };
        const auto result = fixture.run();
        EXPECT_EQ(failureOf(result), row.error) << row.label;
        EXPECT_EQ(lastLine(service), R"({"check":")" + row.failedAt + R"(","passed":false})") << row.label;
        // Every right freed before both connections close, the owner's first
        // (unless the disconnect check closed it already).
        const auto log = service.log();
        const bool administrator = row.failedAt != "managed_missing_right";
        std::vector<std::string> expectedTail;
        if (administrator) expectedTail.push_back("free " + std::to_string(kAdministratorForm[0]));
        if (row.failedAt != "managed_disconnect_releases_fence") expectedTail.push_back("invalidate 0");
        expectedTail.push_back("invalidate 1");
        ASSERT_GE(log.size(), expectedTail.size()) << row.label;
        EXPECT_EQ(std::vector<std::string>(log.end() - long(expectedTail.size()), log.end()), expectedTail)
            << row.label;
    }
}

TEST(ManagedSecurityRunner, TheReclaimLoopTriesTwentyTimesATenthOfASecondApart) {
    struct Row {
        int refusals;
        std::string result;
        size_t attempts;
    };
    for (const Row& row :
         std::vector<Row>{{0, "report", 1}, {2, "report", 3}, {19, "report", 20}, {20, "timed_out", 20}}) {
        ManagedRunFixture fixture;
        auto& service = fixture.service;
        service.script =
            answerAfter("managed_expired_owner_finish", 1, kPrepare,
                        operationReply(service.status().instance, std::nullopt, false, false), row.refusals);
        const auto result = fixture.run();
        EXPECT_EQ(failureOf(result), row.result) << row.refusals;
        size_t attempts = 0;
        for (const auto& made : service.calls())
            attempts += made.after == "managed_expired_owner_finish" && made.call.session == 1 &&
                        made.call.selector == kPrepare;
        EXPECT_EQ(attempts, row.attempts) << row.refusals;
        const auto waits = service.waits();
        ASSERT_EQ(waits.size(), 1u + size_t(row.refusals)) << row.refusals;
        for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::chrono::milliseconds(100));
        if (row.result == "timed_out") {
            EXPECT_EQ(lastLine(service), R"({"check":"managed_disconnect_releases_fence","passed":false})");
        }
    }
}

TEST(ManagedSecurityRunner, AServiceUnfitForManagedOperationsIsUnavailableBeforeAnyCheck) {
    struct Row {
        const char* label;
        std::function<void(StorageGuardStatus&)> change;
    };
    const std::vector<Row> rows = {
        {"no managed operations", [](StorageGuardStatus& s) { s.managedFileOperationsSupported = false; }},
        {"backend not connected", [](StorageGuardStatus& s) { s.backendConnected = false; }},
        {"revision at the top", [](StorageGuardStatus& s) { s.revision = UINT64_MAX; }},
    };
    for (const Row& row : rows) {
        StorageGuardStatus status = managedReadyStatus();
        row.change(status);
        testing::TemporaryFolder folder;
        std::ofstream(folder.file("fixture.tvc")) << "storage";
        ScriptedManagedService service(status);
        const auto result = StorageGuardManagedSecurityRunner::runChecks(folder.file("fixture.tvc"), true,
                                                                         service.progress(), service.services());
        const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
        ASSERT_TRUE(fault) << row.label;
        EXPECT_EQ(std::get_if<StorageGuardClientFailure>(fault) ? int(std::get<StorageGuardClientFailure>(*fault)) : -1,
                  int(StorageGuardClientFailure::unavailable))
            << row.label;
        EXPECT_EQ(printedLines(service.lines()),
                  std::vector<std::string>{R"({"check":"managed_initial_status","passed":false})"})
            << row.label;
        EXPECT_EQ(service.log(),
                  (std::vector<std::string>{"call fetchStatusWithReply: on 0", "invalidate 0", "invalidate 1"}))
            << row.label;
    }
}

}  // namespace
}  // namespace tessarine
