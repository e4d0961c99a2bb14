/*
 * Sends requests to an in-process service over client connections and checks what it answers,
 * stores and applies. A preference change takes two steps: a challenge yields a status and a
 * nonce, and the change must send both back on the same connection with an approval. The tests
 * spoil one of these at a time and then compare the stored value, the revision and the applied
 * value, which can each move separately. Denial notices go from the gate to a queue, are fetched,
 * and leave only when acknowledged by id. Time is the fixture's clock, moved by hand, so ages such
 * as 60 s cost no waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "guard/protocol/diagnostic_records.h"
#include "platform/log/unified_log.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using guard_testing::InProcessGuard;
using Result = StorageGuardControlResult;

TEST_F(InProcessGuard, PreferenceChangesPassTheirChecksInOrder) {
    auto first = connect();
    auto second = connect();
    const StorageGuardChallenge issued = challenge(*first);
    const StorageGuardStatus before = issued.status;
    ASSERT_EQ(before.desiredEnabled, false);

    auto saved = change(*first, before, issued.nonce, true);
    ASSERT_EQ(resultOf(saved), Result::saved);
    EXPECT_EQ(saved->status.revision, 1u);
    EXPECT_EQ(saved->status.desiredEnabled, true);
    EXPECT_EQ(saved->status.appliedEnabled, true) << "the reply waited for the preparation";
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(StorageGuardMachinePreferences(folder.file("state")).read());

    // The nonce is fresh, so only the outdated revision in `before` can be the reason.
    EXPECT_EQ(resultOf(change(*second, before, challenge(*second).nonce, false)), Result::conflict)
        << "built from the old status";
    // The successful change above spent this nonce; the status is current.
    EXPECT_EQ(resultOf(change(*first, saved->status, issued.nonce, false)), Result::invalidRequest) << "reused";
    const Uuid elsewhere = challenge(*first).nonce;
    EXPECT_EQ(resultOf(change(*second, saved->status, elsewhere, false)), Result::invalidRequest)
        << "issued on another connection";
    const Uuid old = challenge(*first).nonce;
    // Exactly 60 s is already too old: the limit itself is excluded.
    clock->advance(60s);
    EXPECT_EQ(resultOf(change(*first, saved->status, old, false)), Result::invalidRequest) << "60 s old";
    // Both faults are present and the answer is unauthorized rather than conflict, so approval is
    // checked before the revision.
    EXPECT_EQ(resultOf(change(*first, before, challenge(*first).nonce, false, std::nullopt)), Result::unauthorized)
        << "stale and without approval";
    // From here each attempt has a current status and a fresh nonce, which leaves the form as the
    // only cause.
    EXPECT_EQ(
        resultOf(change(*first, saved->status, challenge(*first).nonce, false, rootForm(kPerformFileOperationRight))),
        Result::unauthorized)
        << "approval of the other right";
    EXPECT_EQ(
        resultOf(change(*first, saved->status, challenge(*first).nonce, false, rootForm(kModifyProtectionRight, 1))),
        Result::unauthorized)
        << "approval made for another process";

    // Undecodable: refused, and the challenge is still there for the next request.
    const Uuid kept = challenge(*first).nonce;
    // The bytes are a record cut off after its first quote. The nonce in `kept` is not sent here;
    // its use further down shows that this failure did not cost the connection its challenge.
    EXPECT_EQ(resultOf(ask<StorageGuardControlReply>(*first, "changePreference:authorization:withReply:", {'{', '"'},
                                                     rootForm())),
              Result::invalidRequest);
    EXPECT_TRUE(StorageGuardMachinePreferences(folder.file("state")).read()) << "nothing refused changed it";
    EXPECT_EQ(applied, 1);

    // With preparation failing, the change is still saved and the revision rises to 2, but no
    // applied value is reported and the fixture's stays at 1.
    prepares = false;
    auto unprepared = change(*first, saved->status, kept, false);
    ASSERT_EQ(resultOf(unprepared), Result::saved);
    EXPECT_EQ(unprepared->status.revision, 2u);
    EXPECT_EQ(unprepared->status.appliedEnabled, std::nullopt);
    EXPECT_EQ(unprepared->status.readiness, StorageGuardReadiness::policyNotApplied);
    EXPECT_EQ(applied, 1);

    prepares = true;
    // Saving false over a stored false keeps revision 2, yet it retries the preparation, which
    // takes the applied value from 1 to 0. Repeating a change is thus the way to apply one that
    // was only stored.
    auto repeated = change(*first, unprepared->status, challenge(*first).nonce, false);
    ASSERT_EQ(resultOf(repeated), Result::saved);
    EXPECT_EQ(repeated->status.revision, 2u) << "the stored value repeated: nothing written";
    EXPECT_EQ(repeated->status.appliedEnabled, false) << "but applied now";
    EXPECT_EQ(applied, 0);
}

// The service asks an administrator, who answers when the test says so.
class InProcessGuardAskingAPerson : public InProcessGuard {
protected:
    // The body runs after person is constructed and, in gtest's order, before SetUp, so the
    // approval is replaced before the test starts.
    InProcessGuardAskingAPerson() { authority.approves = person.approves(); }
    // The count is how many approvals have been asked for in all, and the index picks one from
    // zero: (3, 2, true) approves the third of three.
    bool answer(size_t count, size_t index, bool approved) { return person.answer(count, index, approved); }
    std::vector<std::string> rightsAsked() { return person.rightsAsked(); }

    guard_testing::HeldApprovals person;
};

TEST_F(InProcessGuardAskingAPerson, AChangeWaitsForTheAnswerWhileOtherRequestsAreServed) {
    auto first = connect();
    auto second = connect();
    const StorageGuardChallenge issued = challenge(*first);
    // A change returns only with its reply, which waits for the person, so it needs a thread of
    // its own. The other request uses the second connection, as the first has one in hand.
    auto declined = std::async(std::launch::async, [&] { return change(*first, issued.status, issued.nonce, true); });
    const StorageGuardChallenge meanwhile = challenge(*second);
    EXPECT_EQ(meanwhile.status.desiredEnabled, false) << "served while the person thinks";
    ASSERT_TRUE(answer(1, 0, false));
    EXPECT_EQ(resultOf(declined.get()), Result::unauthorized);
    EXPECT_EQ(applied, 0) << "still the start-up's value";

    // Two changes wait; the later one is approved first, so the earlier one
    // was built from a revision that is gone by its answer.
    const StorageGuardChallenge again = challenge(*first);
    auto earlier = std::async(std::launch::async, [&] { return change(*first, again.status, again.nonce, false); });
    // Waiting for the second question before sending the later change fixes the order: the earlier
    // change is index 1 and the later one index 2.
    ASSERT_TRUE(testing::eventually([&] { return rightsAsked().size() == 2; }));
    auto later =
        std::async(std::launch::async, [&] { return change(*second, meanwhile.status, meanwhile.nonce, true); });
    ASSERT_TRUE(answer(3, 2, true));
    const auto saved = later.get();
    ASSERT_EQ(resultOf(saved), Result::saved);
    EXPECT_EQ(saved->status.desiredEnabled, true);
    EXPECT_EQ(applied, 1);
    // Approved as well, but the later change has raised the revision meanwhile. The conflict shows
    // that the revision is compared after the answer, not just on arrival.
    ASSERT_TRUE(answer(3, 1, true));
    EXPECT_EQ(resultOf(earlier.get()), Result::conflict);
    EXPECT_EQ(rightsAsked(), std::vector<std::string>(3, kModifyProtectionRight));
    EXPECT_EQ(resultOf(change(*first, saved->status, challenge(*first).nonce, false, std::nullopt)),
              Result::unauthorized)
        << "without a form nobody is asked";
    EXPECT_EQ(rightsAsked().size(), 3u);

    // A client that gives up while the person thinks changes nothing.
    {
        auto leaving = connect();
        const StorageGuardChallenge last = challenge(*leaving);
        const StorageGuardPreferenceRequest off{last.status.instance, last.status.revision, last.nonce, false};
        // Sent directly because change() would wait for a reply. The block ends once the question
        // is asked, which closes the connection with the approval still open.
        ASSERT_TRUE(leaving->channel.send(
            {++leaving->id, "changePreference:authorization:withReply:", encodeGuardRecord(off), rootForm(), false}));
        ASSERT_TRUE(testing::eventually([&] { return rightsAsked().size() == 4; }));
    }
    // The person approves, but the one who asked has gone. Value, revision and applied state must
    // all still be those of the last saved change.
    ASSERT_TRUE(answer(4, 3, true));
    const StorageGuardStatus after = challenge(*second).status;
    EXPECT_EQ(after.desiredEnabled, true);
    EXPECT_EQ(after.revision, saved->status.revision);
    EXPECT_EQ(applied, 1);
}

TEST_F(InProcessGuard, ADiagnosticStatusIsWithheldOnceAndEveryLaterOneNamesIt) {
    auto channel = connect();
    ControlReply reply;
    const std::string selector = "diagnosticStatusWithDiscardFirstReply:withReply:";
    // The final true asks for the first reply to be withheld, so the 300 ms wait has to run out.
    ASSERT_TRUE(channel->channel.send({1, selector, {}, std::nullopt, true}));
    EXPECT_EQ(channel->channel.readReply(300, reply), ControlClientChannel::Wait::timedOut);
    // The next request is answered at once, without the clock moving: a
    // client waits for a lost reply less long than any hold would last.
    ASSERT_TRUE(channel->channel.send({2, selector, {}, std::nullopt, false}));
    ASSERT_EQ(channel->channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(reply.id, 2u);
    const auto named = decodeGuardRecord<StorageGuardDiagnosticStatus>(reply.data);
    ASSERT_TRUE(named && named->discardedReplyReceipt);

    // Asks for a discard again and is answered all the same, with the receipt of the first lost
    // reply.
    const auto again = ask<StorageGuardDiagnosticStatus>(*channel, selector, {}, std::nullopt, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->discardedReplyReceipt, named->discardedReplyReceipt) << "one lost reply per connection";
    auto other = connect();
    const auto fresh = ask<StorageGuardDiagnosticStatus>(*other, selector, {});
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->discardedReplyReceipt);
}

TEST_F(InProcessGuard, NoticesAreRateLimitedFetchedWithoutConsumingAndAcknowledgedById) {
    UnifiedLogCapture log;
    using Reason = StorageGuardDenialNotice::Reason;
    // The notices are queued for the test's own uid, which is also the one its connections have.
    const uint32_t uid = ::geteuid();
    // Plays the service's part in a refusal: the gate decides first, and only an admitted denial
    // is queued. The clock moves 1 s either way, so the four attempts below fall at 0, 1, 2 and 3
    // s.
    auto refuse = [&](const std::string& name, uint64_t inode) {
        const StorageGuardDeniedSource source{"/home/ada/" + name, {9, inode, 1, 2}};
        const bool admitted =
            server->denialGate().admit(uid, Reason::deletion, uint64_t(clock->now().count()), false, source);
        if (admitted) server->queueDenialNotice(uid, Reason::deletion, false, source);
        clock->advance(1s);
        return admitted;
    };
    EXPECT_TRUE(refuse("a.tvc", 11));
    EXPECT_FALSE(refuse("a.tvc", 11)) << "the same file within 10 s";
    EXPECT_TRUE(refuse("b.tvc", 12)) << "another file";
    EXPECT_FALSE(refuse("c.tvc", 13)) << "then the window is silent";

    auto channel = connect();
    const auto batch = fetchNotices(*channel);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->notices.size(), 1u) << "the second admission merged into the first";
    EXPECT_EQ(batch->notices[0].reason, Reason::deletion);
    EXPECT_FALSE(batch->notices[0].source) << "two files: neither is named";
    EXPECT_TRUE(batch->requiresAcknowledgement);
    const auto twice = fetchNotices(*channel);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->notices, batch->notices);

    // A refused acknowledgement still gets a reply that names the running instance; only its
    // accepted flag differs.
    auto acknowledge = [&](StorageGuardNoticeAcknowledgement acknowledgement) {
        const auto reply = acknowledgeNotices(*channel, acknowledgement);
        EXPECT_TRUE(reply && reply->instance == batch->instance);
        return reply && reply->accepted;
    };
    EXPECT_FALSE(acknowledge({batch->instance, unknownNoticeIds(9)})) << "9 identifiers";
    EXPECT_FALSE(acknowledge({batch->instance, {batch->notices[0].id, batch->notices[0].id}})) << "one listed twice";
    EXPECT_FALSE(acknowledge({randomUuid(), {batch->notices[0].id}})) << "another instance";
    const auto malformed =
        ask<StorageGuardNoticeAcknowledgementReply>(*channel, "acknowledgeDenialNotices:withReply:", {'[', ']'});
    EXPECT_TRUE(malformed && !malformed->accepted);
    EXPECT_EQ(fetchNotices(*channel)->notices.size(), 1u);
    // Eight is the most one request may list. Unknown ids are accepted but remove nothing, so the
    // notice is still there afterwards.
    EXPECT_TRUE(acknowledge({batch->instance, unknownNoticeIds(8)})) << "8 distinct unknown identifiers";
    EXPECT_EQ(fetchNotices(*channel)->notices.size(), 1u);
    EXPECT_TRUE(acknowledge({batch->instance, {batch->notices[0].id}}));
    EXPECT_TRUE(fetchNotices(*channel)->notices.empty());

    // Both admissions are logged as queued although they merged into one notice. Four fetches
    // found that notice: two before the acknowledgements, one after the refused ones and one after
    // the unknown ids. The last fetch was empty and is not among them.
    const auto lines = log.messages("notice-delivery");
    auto count = [&](const std::string& line) { return int(std::count(lines.begin(), lines.end(), line)); };
    EXPECT_EQ(count("Warning queued; reason=deletion trashMove=false"), 2);
    EXPECT_EQ(count("Warning batch read without consuming; count=1"), 4);
    EXPECT_EQ(count("Warning acknowledgement accepted; count=8"), 1);
    EXPECT_EQ(count("Warning acknowledgement accepted; count=1"), 1);
}

}  // namespace
}  // namespace tessarine
