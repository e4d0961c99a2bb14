/*
 * Runs the client's delivery coroutines against a scripted control server and checks the value or
 * failure they end with and the requests they send. The server takes its statuses from script()
 * and its other replies, by selector, from answer() or answerWith(). Fetches are awaited with
 * awaitEnding(); acknowledgements and inspections go through awaitOutcome(), which can also record
 * an operation failure. The fixture scripts a ready status before each test, and tests that need
 * another one script it before they run the delivery.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/protection/storage_guard_deliveries.h"
#include "tests/app/protection/scripted_control_server.h"

namespace tessarine {
// Named, not anonymous: g++ refuses coroutine frames of templates whose
// types have internal linkage (-Wsubobject-linkage).
namespace notice_delivery_test {

// How an awaited delivery ended, with the operation failure too.
struct Outcome {
    bool succeeded = false;
    std::optional<StorageGuardClientFailure> failure;
    std::optional<StorageGuardOperationFailure> operationFailure;
    // Set last, so a pump that sees it true reads a complete record.
    bool done = false;
};

// Takes the task by value, so that the coroutine frame owns it while suspended. outcome is a
// reference and has to outlive the frame. Failures of other types are not caught here and leave
// done false.
template <class T>
QCoro::Task<> recordOutcome(QCoro::Task<T> task, Outcome& outcome) {
    try {
        co_await std::move(task);
        outcome.succeeded = true;
    } catch (StorageGuardClientFailure failure) {
        outcome.failure = failure;
    } catch (StorageGuardOperationFailure failure) {
        outcome.operationFailure = failure;
    }
    outcome.done = true;
}

// Keeps the recording task in a local, so it stays alive while the pump runs. If the pump ends
// first, the result has succeeded false and both failures empty, which matches no expectation in
// these tests.
template <class T>
Outcome awaitOutcome(QCoro::Task<T> task) {
    Outcome outcome;
    auto recording = recordOutcome(std::move(task), outcome);
    protection_testing::pumpUntil([&] { return outcome.done; });
    return outcome;
}

}  // namespace notice_delivery_test

namespace {

using namespace protection_testing;
using notice_delivery_test::awaitOutcome;
using notice_delivery_test::Outcome;
using Failure = StorageGuardClientFailure;

// The two instances differ in the last digit alone, so telling a restarted service apart takes a
// comparison of the whole id.
const Uuid kNoticeInstance = *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
const Uuid kLaterInstance = *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3302");

// The version and variant bits of a version 4 UUID lie in bytes 6 and 8, so n in byte 15 is kept.
// Ids differ for n from 0 to 255; 256 would wrap to 0.
Uuid noticeId(int n) {
    std::array<uint8_t, 16> bytes{};
    bytes[15] = uint8_t(n);
    return Uuid::version4(bytes);
}

// Gives the same ids in the same order on each call, so a list that was sent can be compared with
// one built again.
std::vector<Uuid> noticeIds(int count) {
    std::vector<Uuid> ids;
    for (int n = 1; n <= count; ++n) ids.push_back(noticeId(n));
    return ids;
}

class NoticeDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp and keeps the test body from running, so without root none of
        // these deliveries is checked.
        if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
        ASSERT_TRUE(server_.listening());
        server_.script({readyStatus(kNoticeInstance)});
    }
    ScriptedControlServer server_;
};

TEST_F(NoticeDelivery, FetchReadsTheBatchAndALegacyBatchNeedsNoAcknowledgement) {
    StorageGuardDenialNotice notice;
    notice.id = noticeId(1);
    notice.reason = StorageGuardDenialNotice::Reason::change;
    notice.source = StorageGuardDeniedSource{"/home/a/x.tvc", StorageGuardNodeID{1, 2, 3, 4}};
    notice.trashMove = true;
    notice.expiresAtUptimeNanoseconds = 5'000'000'000ull;
    server_.answerWith("fetchDenialNoticesWithReply:", StorageGuardNoticeBatch{kNoticeInstance, {notice}, true});
    const auto fetched = awaitEnding(StorageGuardDenialNoticeDelivery::run(server_.endpoint()));
    ASSERT_TRUE(fetched.value);
    EXPECT_EQ(fetched.value->instance, kNoticeInstance);
    EXPECT_EQ(fetched.value->notices, std::vector<StorageGuardDenialNotice>{notice});
    EXPECT_TRUE(fetched.value->requiresAcknowledgement);

    // This reply holds an instance and notices and nothing else. The decoder has to read that as a
    // batch that needs no acknowledgement.
    const std::string legacy = "{\"instance\":\"" + kNoticeInstance.text() + "\",\"notices\":[]}";
    // The handler refers to legacy, which has to live until the fetch below has been answered.
    server_.answer("fetchDenialNoticesWithReply:", [&](const ControlRequest&) { return bytesOf(legacy); });
    const auto old = awaitEnding(StorageGuardDenialNoticeDelivery::run(server_.endpoint()));
    ASSERT_TRUE(old.value);
    EXPECT_FALSE(old.value->requiresAcknowledgement);

    // The instance, in contrast, is required: a reply without it ends in invalidReply.
    server_.answer("fetchDenialNoticesWithReply:", [](const ControlRequest&) { return bytesOf("{\"notices\":[]}"); });
    EXPECT_EQ(awaitEnding(StorageGuardDenialNoticeDelivery::run(server_.endpoint())).failure, Failure::invalidReply);
}

TEST_F(NoticeDelivery, AcknowledgementsOutOfShapeFailBeforeConnecting) {
    auto repeated = noticeIds(8);
    // Eight ids are within the limit, so only the eighth, a copy of the third, can get this list
    // refused.
    repeated[7] = repeated[2];
    struct Row {
        std::vector<Uuid> ids;
        std::optional<Failure> failure;
    } rows[] = {
        {{}, std::nullopt},
        {noticeIds(9), Failure::invalidReply},
        {repeated, Failure::invalidReply},
    };
    for (const auto& row : rows) {
        const Outcome outcome =
            awaitOutcome(StorageGuardNoticeAcknowledgementDelivery::run(server_.endpoint(), kNoticeInstance, row.ids));
        EXPECT_EQ(outcome.succeeded, !row.failure) << row.ids.size();
        EXPECT_EQ(outcome.failure, row.failure) << row.ids.size();
    }
    // Covers the empty list as well: with nothing to acknowledge, it succeeds without a
    // connection.
    EXPECT_EQ(server_.connections(), 0);
}

TEST_F(NoticeDelivery, AcknowledgementMustBeAcceptedForTheShownInstance) {
    // A reply counts only if it both accepts and names the instance asked for. An acceptance from
    // kLaterInstance therefore fails with invalidReply, just like a refusal from the right
    // instance.
    struct Row {
        StorageGuardNoticeAcknowledgementReply reply;
        bool succeeds;
    } rows[] = {
        {{kNoticeInstance, true}, true},
        {{kNoticeInstance, false}, false},
        {{kLaterInstance, true}, false},
    };
    for (const auto& row : rows) {
        server_.answerWith("acknowledgeDenialNotices:withReply:", row.reply);
        const Outcome outcome = awaitOutcome(
            StorageGuardNoticeAcknowledgementDelivery::run(server_.endpoint(), kNoticeInstance, noticeIds(8)));
        EXPECT_EQ(outcome.succeeded, row.succeeds);
        EXPECT_EQ(outcome.failure, row.succeeds ? std::nullopt : std::optional(Failure::invalidReply));
    }
    // Requests pile up over the rows, so front() is the one sent for the first row.
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto sent = decodeGuardRecord<StorageGuardNoticeAcknowledgement>(requests.front().data);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->instance, kNoticeInstance);
    EXPECT_EQ(sent->ids, noticeIds(8)) << "the ids in the order given";
}

TEST_F(NoticeDelivery, InspectionMapsTheVerdict) {
    StorageGuardStatus managed = readyStatus(kNoticeInstance);
    managed.managedFileOperationsSupported = true;
    StorageGuardOperationSpec spec;
    spec.sourcePath = "/home/a/x.tvc";
    spec.source = {1, 2, 3, 4};
    spec.sourceParent = {1, 1, 3, 4};
    // The last flag outranks the one before it: with false and true the result is unmountRequired,
    // not changed.
    struct Row {
        StorageGuardOperationInspection inspection;
        std::optional<StorageGuardOperationFailure> failure;
    } rows[] = {
        {{kNoticeInstance, true, false}, std::nullopt},
        {{kNoticeInstance, false, false}, StorageGuardOperationFailure::changed},
        {{kNoticeInstance, true, true}, StorageGuardOperationFailure::unmountRequired},
        {{kNoticeInstance, false, true}, StorageGuardOperationFailure::unmountRequired},
    };
    for (const auto& row : rows) {
        server_.script({managed});
        server_.answerWith("inspectFileOperation:withReply:", row.inspection);
        const Outcome outcome = awaitOutcome(StorageGuardFileOperationInspection::run(server_.endpoint(), spec));
        EXPECT_EQ(outcome.succeeded, !row.failure);
        EXPECT_EQ(outcome.operationFailure, row.failure);
    }
    EXPECT_EQ(decodeGuardRecord<StorageGuardOperationSpec>(server_.requests().front().data), spec);

    // A service that restarted between the status and the inspection's own exchange.
    StorageGuardStatus restarted = managed;
    restarted.instance = kLaterInstance;
    // The first status names kNoticeInstance and the next kLaterInstance. The inspection reply
    // agrees with the later one and would allow the operation, yet the change of instance alone
    // has to fail it.
    server_.script({managed, restarted});
    server_.answerWith("inspectFileOperation:withReply:", StorageGuardOperationInspection{kLaterInstance, true, false});
    EXPECT_EQ(awaitOutcome(StorageGuardFileOperationInspection::run(server_.endpoint(), spec)).failure,
              Failure::invalidReply);

    // Without managed operations, or not ready, nothing is inspected.
    const size_t asked = server_.requests().size();
    StorageGuardStatus unmanaged = readyStatus(kNoticeInstance);
    StorageGuardStatus preparing = preparingStatus(kNoticeInstance);
    // Each status now lacks exactly one condition: unmanaged is ready without managed operations,
    // and preparing has them without being ready. Either lack has to be enough.
    preparing.managedFileOperationsSupported = true;
    for (const auto& status : {unmanaged, preparing}) {
        server_.script({status});
        EXPECT_EQ(awaitOutcome(StorageGuardFileOperationInspection::run(server_.endpoint(), spec)).operationFailure,
                  StorageGuardOperationFailure::unavailable);
    }
    EXPECT_EQ(server_.requests().size(), asked);
}

}  // namespace
}  // namespace tessarine
