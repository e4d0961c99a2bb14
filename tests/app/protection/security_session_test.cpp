/*
 * Exercises the client side of the security checks: the gate that resumes a waiting call, the
 * builder of preference requests, the check of a refused operation and the session itself against
 * a scripted server. The session tests combine a fake clock with real threads. They move the clock
 * by hand to reach time-outs and silent periods, and sleep in real time so that the other threads
 * can react. A call that gets no reply therefore ends only if another thread advances the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "app/protection/storage_guard_security_session.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine {
namespace {

using protection_testing::ScriptedControlServer;

TEST(SecuritySession, AReplyAndATimeOutDeliveredTogetherResumeTheCallOnce) {
    constexpr int kRaces = 10'000;
    // Each race: both threads leave the first barrier together and deliver;
    // the second barrier ends it.
    std::barrier meet(2);
    // The main thread replaces the gate only between the second barrier of one race and the first
    // of the next, while the timer thread leaves it alone. The barrier also makes the new gate
    // visible to that thread.
    std::unique_ptr<StorageGuardSecurityReplyGate> gate;
    std::thread timer([&] {
        for (int race = 0; race < kRaces; ++race) {
            meet.arrive_and_wait();
            gate->deliver(StorageGuardClientFailure::timedOut);
            meet.arrive_and_wait();
        }
    });
    int replies = 0, timeOuts = 0, extra = 0;
    for (int race = 0; race < kRaces; ++race) {
        std::atomic<int> resumed{0};
        std::optional<StorageGuardSecurityDelivery> result;
        gate = std::make_unique<StorageGuardSecurityReplyGate>([&](StorageGuardSecurityDelivery delivered) {
            // Only the first delivery is stored, so a faulty second one is counted without both
            // threads writing `result`.
            if (resumed++ == 0) result = std::move(delivered);
        });
        meet.arrive_and_wait();
        gate->deliver(std::vector<uint8_t>{'{', '}'});
        // Holds the race open until the timer thread's delivery has returned; `resumed` and
        // `result`, which the callback refers to, end with this turn of the loop.
        meet.arrive_and_wait();
        // Adds 0 for one resume, 1 for two and -1 for none. A doubled and a lost race would cancel
        // out here, but the lost one leaves `result` empty and so is missing from the sum of
        // replies and time-outs.
        extra += resumed.load() - 1;
        if (result && std::holds_alternative<StorageGuardClientFailure>(*result))
            ++timeOuts;
        else if (result)
            ++replies;
    }
    timer.join();
    EXPECT_EQ(extra, 0);
    // Either side may win a race, so only the sum is fixed, not the split.
    EXPECT_EQ(replies + timeOuts, kRaces);
}

// Meets each condition the request builder sets, and the refused cases below spoil one at a time.
// Revision 7 is small enough to differ from the UINT64_MAX that stands for a wrong one.
StorageGuardStatus securityStatusOn() {
    StorageGuardStatus status;
    status.instance = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
    status.revision = 7;
    status.desiredEnabled = status.appliedEnabled = true;
    status.backendConnected = status.subscriptionsVerified = true;
    return status;
}

TEST(SecuritySession, PreferenceRequestsCarryTheirMutationOrRefuseAStatusThatIsNotOn) {
    const Uuid nonce = Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF").value();
    const Uuid zero = Uuid::parse("00000000-0000-0000-0000-000000000000").value();
    const Uuid one = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
    StorageGuardStatus zeroInstance = securityStatusOn();
    zeroInstance.instance = zero;
    // `instance` and `revision` are what the finished request must carry, which under a mutation
    // is not what the status holds.
    struct Row {
        const char* what;
        StorageGuardStatus status;
        StorageGuardSecurityMutation mutation;
        Uuid instance;
        uint64_t revision;
    };
    using Mutation = StorageGuardSecurityMutation;
    // A foreign instance is normally all zeros. If the status itself has that instance, the
    // request uses the one ending in 1, since it would otherwise name the right service and test
    // nothing.
    const std::vector<Row> rows = {
        {"none", securityStatusOn(), Mutation::none, securityStatusOn().instance, 7},
        {"foreign instance", securityStatusOn(), Mutation::foreignInstance, zero, 7},
        {"foreign to the all-zero instance", zeroInstance, Mutation::foreignInstance, one, 7},
        {"wrong revision", securityStatusOn(), Mutation::wrongRevision, securityStatusOn().instance, UINT64_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto made = makeSecurityCheckPreferenceRequest(row.status, nonce, row.mutation);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(made));
        // Even a mutated request has to decode, so that a service refuses it for its content and
        // not for its form.
        const auto request = decodeGuardRecord<StorageGuardPreferenceRequest>(std::get<std::vector<uint8_t>>(made));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->instance, row.instance);
        EXPECT_EQ(request->expectedRevision, row.revision);
        EXPECT_EQ(request->challenge, nonce);
        EXPECT_TRUE(request->enabled);
    }

    // The last case protects the wrong-revision mutation: it sends UINT64_MAX, which would be the
    // correct revision for a status already there. Such a status is refused even without a
    // mutation.
    const std::vector<std::pair<const char*, std::function<void(StorageGuardStatus&)>>> refused = {
        {"desired off", [](auto& status) { status.desiredEnabled = false; }},
        {"desired absent", [](auto& status) { status.desiredEnabled.reset(); }},
        {"not applied", [](auto& status) { status.appliedEnabled.reset(); }},
        {"not connected", [](auto& status) { status.backendConnected = false; }},
        {"not verified", [](auto& status) { status.subscriptionsVerified = false; }},
        {"last revision", [](auto& status) { status.revision = UINT64_MAX; }},
    };
    for (const auto& [what, change] : refused) {
        SCOPED_TRACE(what);
        StorageGuardStatus status = securityStatusOn();
        change(status);
        const auto made = makeSecurityCheckPreferenceRequest(status, nonce, Mutation::none);
        ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(made));
        EXPECT_EQ(std::get<StorageGuardClientFailure>(made), StorageGuardClientFailure::conflict);
    }
}

TEST(SecuritySession, OnlyAPlainRefusalOfTheInstancePassesAsRefused) {
    const Uuid instance = securityStatusOn().instance;
    const StorageGuardOperationPermit permit{instance, randomUuid(), 1};
    struct Row {
        const char* what;
        std::vector<uint8_t> reply;
        bool passes;
    };
    // The four rows after the plain refusal each change one thing in it: the permit, the accepted
    // flag, the consumed flag or the instance. The last two hold no such record at all.
    const std::vector<Row> rows = {
        {"plain refusal", encodeGuardRecord(StorageGuardOperationReply::refusal(instance)), true},
        {"refused with a permit", encodeGuardRecord(StorageGuardOperationReply{instance, permit, false, false}), false},
        {"accepted", encodeGuardRecord(StorageGuardOperationReply{instance, std::nullopt, true, false}), false},
        {"consumed", encodeGuardRecord(StorageGuardOperationReply{instance, std::nullopt, false, true}), false},
        {"another instance", encodeGuardRecord(StorageGuardOperationReply::refusal(randomUuid())), false},
        {"empty", {}, false},
        {"not the record", {'{', '}'}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto failure = expectRefusedOperationReply(row.reply, instance);
        // An empty optional means no failure, so it is the outcome of the one row that passes.
        EXPECT_EQ(failure, row.passes ? std::nullopt : std::optional(StorageGuardClientFailure::invalidReply));
    }
}

// One connection carries the whole sequence; a selector the service does not
// answer is not sent and times out, like a lost reply.
TEST(SecuritySession, CallsShareOneConnectionAndAnUnansweredSelectorTimesOut) {
    ScriptedControlServer server;
    ASSERT_TRUE(server.listening());
    server.script({securityStatusOn()});
    server.answerWith("issueChallengeWithReply:", StorageGuardChallenge{randomUuid(), securityStatusOn()});
    auto clock = std::make_shared<FakeMonotonicClock>();
    StorageGuardClientEndpoint endpoint = server.endpoint();
    // Time-outs are measured on this clock, so they come only when the test advances it.
    endpoint.clock = clock;
    auto connected = StorageGuardSecuritySession::connect(endpoint);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StorageGuardSecuritySession>>(connected));
    auto session = std::get<std::shared_ptr<StorageGuardSecuritySession>>(connected);

    const auto status = session->status(std::chrono::seconds(10));
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status));
    EXPECT_EQ(std::get<StorageGuardStatus>(status).instance, securityStatusOn().instance);
    EXPECT_TRUE(std::holds_alternative<StorageGuardChallenge>(session->challenge(std::chrono::seconds(10))));

    // The scripted service offers no diagnostic status.
    std::atomic<bool> done{false};
    // Needs its own thread because the call blocks until its time-out, and this thread has to move
    // the clock meanwhile.
    std::thread diagnostic([&] {
        const auto answer = session->diagnosticStatus(true, std::chrono::seconds(3));
        EXPECT_EQ(std::get<StorageGuardClientFailure>(answer), StorageGuardClientFailure::timedOut);
        done = true;
    });
    // The clock runs on a little after the call has given up, as the
    // system's does, so that its read of the connection ends too.
    for (int step = 0; step < 600 && !done; ++step) {
        // At most 600 steps of 10 ms make 6 s on the fake clock, twice the 3 s time-out. The real
        // millisecond lets the waiting thread notice each step.
        clock->advance(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int step = 0; step < 10; ++step) clock->advance(std::chrono::milliseconds(100));
    diagnostic.join();
    EXPECT_EQ(server.requestsOf("diagnosticStatusWithDiscardFirstReply:withReply:"), 0u);
    // An answer that is not the record is an invalid reply.
    server.answer("issueChallengeWithReply:", [](const ControlRequest&) { return std::vector<uint8_t>{'[', ']'}; });
    EXPECT_EQ(std::get<StorageGuardClientFailure>(session->challenge(std::chrono::seconds(10))),
              StorageGuardClientFailure::invalidReply);
    // Neither the time-out nor the invalid reply made the session open a second connection.
    EXPECT_EQ(server.connections(), 1);

    session->invalidate();
    // Nothing advances the clock here, so the refusal has to come at once and not through a
    // time-out.
    EXPECT_EQ(std::get<StorageGuardClientFailure>(session->status(std::chrono::seconds(10))),
              StorageGuardClientFailure::unavailable);
}

// A session that has sent nothing for 15 s reads the status, so that the
// service, which closes a connection silent for 30 s, keeps it through a
// longer wait; a session in use sends nothing more.
TEST(SecuritySession, ASilentSessionKeepsItsConnectionWithAStatusRead) {
    ScriptedControlServer server;
    ASSERT_TRUE(server.listening());
    server.script({securityStatusOn()});
    server.answerWith("issueChallengeWithReply:", StorageGuardChallenge{randomUuid(), securityStatusOn()});
    auto clock = std::make_shared<FakeMonotonicClock>();
    StorageGuardClientEndpoint endpoint = server.endpoint();
    endpoint.clock = clock;
    auto connected = StorageGuardSecuritySession::connect(endpoint);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StorageGuardSecuritySession>>(connected));
    auto session = std::get<std::shared_ptr<StorageGuardSecuritySession>>(connected);
    // Polls for at least 5 s of real time (1000 times 5 ms) and returns as soon as the count is
    // reached, because moving the clock does not mean that the read has arrived yet.
    const auto statusesAfter = [&](size_t count) {
        for (int attempt = 0; attempt < 1000 && server.statusRequests() < count; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server.statusRequests();
    };
    // A baseline, so that reads made while connecting do not matter.
    const size_t first = server.statusRequests();

    clock->advance(std::chrono::seconds(10));
    // Made at 10 s on the fake clock, this call starts the silent period anew.
    EXPECT_TRUE(std::holds_alternative<StorageGuardChallenge>(session->challenge(std::chrono::seconds(10))));
    clock->advance(std::chrono::seconds(10));
    // That no read comes can only be shown by waiting, so a wrong one gets 200 ms to arrive. The
    // clock stands at 20 s, which would be past the 15 s limit if the challenge had not counted as
    // use.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.statusRequests(), first) << "a call 10 s ago: nothing to keep alive yet";

    // Now 20 s have passed since the challenge, more than 15, so one read is due.
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(statusesAfter(first + 1), first + 1);
    EXPECT_EQ(server.connections(), 1);
    session->invalidate();
    clock->advance(std::chrono::seconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After invalidation even 40 s of silence cause no read. The same check catches a surplus read
    // that arrived after the polling above had stopped.
    EXPECT_EQ(server.statusRequests(), first + 1);
}

}  // namespace
}  // namespace tessarine
