/*
 * Drives StorageGuardControlTransaction against an in-process scripted service and checks the
 * result, the requests that reached the service and the lines in the client's log. A change passes
 * from the fetched status to the approval, the challenge and the change request, and the tests
 * make one stage at a time answer differently, fail or stay silent. The client reads the fixture's
 * fake clock, so its time-outs pass when a test advances that clock. The result comes through a
 * callback, which the fixture turns into a future to wait on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/control_records.h"
#include "platform/log/unified_log.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using Failure = StorageGuardClientFailure;
using Result = StorageGuardClientResult<StorageGuardStatus>;

const Uuid kChangeInstance = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const Uuid kRestartedInstance = *Uuid::parse("0E2A6D3C-1B44-4F1A-9C55-7D1E2F3A4B5C");
const Uuid kNonce = *Uuid::parse("A1B2C3D4-0000-4000-8000-000000000001");
// The same form goes into the lease and is compared with what the service received, which shows
// that the approval reaches the change request unaltered.
const StorageGuardAuthorizationLease::Form kApproval = {1, 1, 0, 0, 42};

// Overrides just two fields of the ready status, so comparing whole statuses also covers the
// fields no test sets.
StorageGuardStatus changedStatus(uint64_t revision, bool enabled, const Uuid& instance = kChangeInstance) {
    StorageGuardStatus status = readyStatus(instance);
    status.revision = revision;
    status.desiredEnabled = enabled;
    return status;
}

// A scripted service at revision 3 with the preference off, a fake clock, and
// an approval that the test controls.
class PreferenceChange : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripted service runs in this very process, so the test itself must run as root. The
        // skip leaves SetUp at once, and gtest then omits the test body.
        if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
        ASSERT_TRUE(server_.listening());
        // A script of one entry repeats, so each change in a test starts from revision 3 until the
        // test scripts another status.
        server_.script({changedStatus(3, false)});
        server_.answerWith("issueChallengeWithReply:", StorageGuardChallenge{kNonce, changedStatus(3, false)});
        // This reply is fixed: it says revision 4 and enabled=true even when a test asks for
        // false.
        server_.answerWith("changePreference:authorization:withReply:",
                           StorageGuardControlReply{StorageGuardControlResult::saved, changedStatus(4, true)});
    }

    // Keeps the server's socket path and executable and replaces the clock and the approval. The
    // lambda holds a plain pointer to the fixture, so a change must have finished before the
    // fixture goes; the helpers see to that by waiting for the result.
    StorageGuardClientEndpoint endpoint() {
        StorageGuardClientEndpoint endpoint = server_.endpoint();
        endpoint.clock = clock_;
        endpoint.acquireRight = [this](bool interactive, const std::string& right) {
            ++approvals_;
            EXPECT_TRUE(interactive);
            EXPECT_EQ(right, kModifyProtectionRight);
            if (whileApproving_) whileApproving_();
            // Refusal is thrown rather than returned, and the transaction hands it on as the
            // result of the change.
            if (denied_) throw Failure::authorizationDenied;
            return std::make_unique<StorageGuardAuthorizationLease>(kApproval);
        };
        return endpoint;
    }

    std::future<Result> start(bool desired) {
        // A promise can only be moved. Sharing it keeps the callback copyable and the promise
        // alive after start() has returned.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        StorageGuardControlTransaction::start(endpoint(), desired,
                                              [promise](Result result) { promise->set_value(std::move(result)); });
        return future;
    }
    Result change(bool desired) { return start(desired).get(); }

    // The time-out of the stage waiting for `selector` passes once the request came.
    Result timedOutAt(const std::string& selector, std::chrono::milliseconds after) {
        // The server keeps the requests of earlier changes. If one challenge was already seen,
        // this waits for the second and is not satisfied by the old one.
        const size_t earlier = server_.requestsOf(selector);
        auto pending = start(true);
        // The clock may move only after the stage has begun; moved earlier, the advance would not
        // count against this stage's time-out.
        EXPECT_TRUE(server_.received(selector, earlier + 1));
        // Checks both sides of the limit: for 10 s the clock first moves 9,999 ms and the result
        // must still be pending after 200 ms of real time, then the last millisecond must bring
        // it.
        clock_->advance(after - std::chrono::milliseconds(1));
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        clock_->advance(std::chrono::milliseconds(1));
        return pending.get();
    }

    ScriptedControlServer server_;
    std::shared_ptr<FakeMonotonicClock> clock_ = std::make_shared<FakeMonotonicClock>();
    std::atomic<int> approvals_{0};
    // This hook and denied_ are plain members, so set them before a change starts and leave them
    // alone until its result is there.
    std::function<void()> whileApproving_;
    bool denied_ = false;
};

TEST_F(PreferenceChange, SavedChangeReturnsTheSavedStatusAfterTheStagesInOrder) {
    UnifiedLogCapture log;
    const Result result = change(true);
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(result));
    EXPECT_EQ(std::get<StorageGuardStatus>(result), changedStatus(4, true));

    const auto requests = server_.requests();
    // The status fetch is not kept by the server, so the challenge and the change request make
    // two.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].selector, "issueChallengeWithReply:");
    EXPECT_FALSE(requests[0].authorization);
    EXPECT_EQ(requests[1].selector, "changePreference:authorization:withReply:");
    EXPECT_EQ(requests[1].authorization, kApproval);
    const auto sent = decodeGuardRecord<StorageGuardPreferenceRequest>(requests[1].data);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->instance, kChangeInstance);
    // The revision comes from the fetched status; 4 appears only in the reply.
    EXPECT_EQ(sent->expectedRevision, 3u);
    EXPECT_EQ(sent->challenge, kNonce);
    EXPECT_TRUE(sent->enabled);
    EXPECT_EQ(server_.connections(), 1) << "one connection for the whole change";
    EXPECT_EQ(log.messages(kGuardControlClientCategory),
              (std::vector<std::string>{"Preference request started; revision=3 enabled=true",
                                        "Preference reply; result=saved revision=4 readiness=working"}));
}

TEST_F(PreferenceChange, NoTimeOutRunsWhileTheApprovalIsObtained) {
    // The administrator takes ten minutes; the challenge's own time-out starts after that.
    whileApproving_ = [this] { clock_->advance(std::chrono::minutes(10)); };
    EXPECT_TRUE(std::holds_alternative<StorageGuardStatus>(change(false)));
    whileApproving_ = nullptr;

    // No answer leaves the connection open, so the failure can come from the clock alone and not
    // from a closed connection.
    server_.answer("issueChallengeWithReply:", [](const ControlRequest&) { return std::nullopt; });
    EXPECT_EQ(timedOutAt("issueChallengeWithReply:", std::chrono::seconds(10)), Result(Failure::timedOut));
    // The challenge must be answered again, or the next change would never reach the stage under
    // test.
    server_.answerWith("issueChallengeWithReply:", StorageGuardChallenge{kNonce, changedStatus(3, false)});
    server_.answer("changePreference:authorization:withReply:", [](const ControlRequest&) { return std::nullopt; });
    // The service asks the administrator before it answers.
    EXPECT_EQ(
        timedOutAt("changePreference:authorization:withReply:", std::chrono::seconds(25) + kAdministratorAnswerTime),
        Result(Failure::timedOut));
}

TEST_F(PreferenceChange, AChallengeOfAnotherRevisionOrInstanceIsAConflictAndLogged) {
    // Each row's challenge departs from the approved status in its own way: the first has revision
    // 4 with the same instance, the second keeps revision 3 but names another instance.
    struct Row {
        StorageGuardStatus challenged;
        std::string line;
    } rows[] = {
        {changedStatus(4, true),
         "Preference rejected after authorization; expectedRevision=3 actualRevision=4 instanceChanged=false"},
        {changedStatus(3, false, kRestartedInstance),
         "Preference rejected after authorization; expectedRevision=3 actualRevision=3 instanceChanged=true"},
    };
    for (const auto& row : rows) {
        server_.answerWith("issueChallengeWithReply:", StorageGuardChallenge{kNonce, row.challenged});
        UnifiedLogCapture log;
        EXPECT_EQ(change(true), Result(Failure::conflict));
        EXPECT_EQ(log.messages(kGuardControlClientCategory),
                  (std::vector<std::string>{"Preference request started; revision=3 enabled=true", row.line,
                                            "Preference request failed; reason=conflict"}));
    }
    // Requests accumulate over both rows, so one pass at the end covers both.
    for (const auto& request : server_.requests())
        EXPECT_NE(request.selector, "changePreference:authorization:withReply:") << "nothing was changed";
}

TEST_F(PreferenceChange, ChangeRepliesMapToFailures) {
    auto reply = [](StorageGuardControlResult result, const Uuid& instance = kChangeInstance) {
        return encodeGuardRecord(StorageGuardControlReply{result, changedStatus(3, false, instance)});
    };
    // The rows hold raw bytes, so malformed replies can stand beside encoded ones. A saved result
    // from another instance is not accepted as success. The empty row is still an answer: its
    // vector fills the optional, so the server replies with zero bytes instead of staying silent.
    struct Row {
        std::vector<uint8_t> reply;
        Failure failure;
    } rows[] = {
        {reply(StorageGuardControlResult::unauthorized), Failure::authorizationDenied},  // the administrator declined
        {reply(StorageGuardControlResult::invalidRequest), Failure::unavailable},
        {reply(StorageGuardControlResult::persistenceFailed), Failure::unavailable},
        {reply(StorageGuardControlResult::conflict), Failure::conflict},
        {reply(StorageGuardControlResult::saved, kRestartedInstance), Failure::invalidReply},
        {bytesOf("{\"result\":\"saved\"}"), Failure::invalidReply},
        {{}, Failure::invalidReply},
        {std::vector<uint8_t>(8193, ' '), Failure::invalidReply},
    };
    for (const auto& row : rows) {
        // Capturing the row by reference holds because change() waits for its result within the
        // same iteration and the next one replaces the answer.
        server_.answer("changePreference:authorization:withReply:", [&](const ControlRequest&) { return row.reply; });
        UnifiedLogCapture log;
        EXPECT_EQ(change(true), Result(row.failure)) << caseName(row.failure);
        const auto lines = log.messages(kGuardControlClientCategory);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("Preference request failed; reason=") + caseName(row.failure));
    }
}

TEST_F(PreferenceChange, NothingIsAskedBeyondWhatTheStatusAndTheApprovalAllow) {
    // A service that cannot keep open storages protected takes no change, and no approval is asked.
    StorageGuardStatus limited = changedStatus(3, false);
    // Everything else in the status is ready, so this flag alone accounts for the refusal.
    limited.openStorageProtectionAlwaysOn = false;
    server_.script({limited});
    EXPECT_EQ(change(true), Result(Failure::unavailable));
    EXPECT_EQ(approvals_, 0);
    EXPECT_TRUE(server_.requests().empty());

    server_.script({changedStatus(3, false)});
    denied_ = true;
    UnifiedLogCapture log;
    EXPECT_EQ(change(false), Result(Failure::authorizationDenied));
    // The first half left the count at 0, so this one approval belongs to the denied change.
    EXPECT_EQ(approvals_, 1);
    EXPECT_TRUE(server_.requests().empty()) << "no challenge without the approval";
    EXPECT_EQ(log.messages(kGuardControlClientCategory),
              (std::vector<std::string>{"Preference request started; revision=3 enabled=false",
                                        "Preference request failed; reason=authorizationDenied"}));
}

}  // namespace
}  // namespace tessarine
