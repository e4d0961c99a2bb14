/*
 * Checks how refusals become notices: the gate decides whether a refusal is reported, the queue
 * merges and keeps what is to be shown, and encodedForReply fits a batch into a reply. Gate and
 * queue both work per user and per kind, where a kind is the reason and, for changes, the trash
 * flag. Times are passed in as plain nanoseconds, so windows and expiries are tested without
 * waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "guard/control/denial_gate.h"
#include "guard/control/notice_queue.h"
#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;
constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint64_t kStart = 5000 * kSecond;

StorageGuardDeniedSource storageFile(const std::string& name, uint64_t inode = 7) {
    return {"/home/ada/" + name, {66, inode, 1'700'000'000, 5}};
}

TEST(GuardDenialGate, OneWindowPerUserAndKind) {
    struct Step {
        const char* what;
        uint32_t uid;
        Reason reason;
        uint64_t at;
        bool trash;
        std::optional<StorageGuardDeniedSource> source;
        bool admitted;
    };
    const auto a = storageFile("a.tvc", 7);
    const auto b = storageFile("b.tvc", 8);
    StorageGuardDenialGate gate;
    // The rows share one gate and build on each other, so their order matters. A window lasts 10 s
    // and admits its first refusal and one more with a different source. Having no source counts
    // as a source of its own: it differs from a file, but equals another refusal without one.
    for (const Step& step : {
             Step{"first refusal opens the window", 1000, Reason::deletion, kStart, false, a, true},
             Step{"same file inside it", 1000, Reason::deletion, kStart + 9 * kSecond, false, a, false},
             Step{"another file inside it", 1000, Reason::deletion, kStart + 9 * kSecond, false, b, true},
             Step{"then silent, even for a third file", 1000, Reason::deletion, kStart + 9 * kSecond, false,
                  storageFile("c.tvc", 9), false},
             Step{"silent for the first file again", 1000, Reason::deletion, kStart + 9 * kSecond, false, a, false},
             Step{"a new window after 10 s", 1000, Reason::deletion, kStart + 10 * kSecond, false, a, true},
             Step{"a clock reading before the window is inside it", 1000, Reason::deletion, kStart, false, a, false},
             Step{"deletion with the trash flag is the same kind", 1000, Reason::deletion, kStart + 11 * kSecond, true,
                  a, false},
             Step{"change with the trash flag is its own kind", 1000, Reason::change, kStart, true, a, true},
             Step{"change without it is another", 1000, Reason::change, kStart, false, a, true},
             Step{"change without it, same file", 1000, Reason::change, kStart + kSecond, false, a, false},
             Step{"another user has a window of their own", 1001, Reason::deletion, kStart, false, a, true},
             Step{"no file after one with a file is reported", 1001, Reason::deletion, kStart + kSecond, false,
                  std::nullopt, true},
             Step{"then silent", 1001, Reason::deletion, kStart + kSecond, false, b, false},
             Step{"open storage without a file", 1001, Reason::openStorage, kStart, false, std::nullopt, true},
             Step{"and again without one: silent", 1001, Reason::openStorage, kStart + kSecond, false, std::nullopt,
                  false},
         })
        EXPECT_EQ(gate.admit(step.uid, step.reason, step.at, step.trash, step.source), step.admitted) << step.what;
}

TEST(GuardDenialGate, TheHundredAndTwentyNinthUserIsNeverAdmitted) {
    StorageGuardDenialGate gate;
    // Users 2000 to 2127 fill all 128 places.
    for (uint32_t uid = 2000; uid < 2128; ++uid) ASSERT_TRUE(gate.admit(uid, Reason::deletion, kStart, false, {}));
    EXPECT_FALSE(gate.admit(3000, Reason::deletion, kStart, false, {}));
    // An hour later every 10 s window is long over, yet user 3000 is still turned away: places are
    // not freed by time. A user who already has a place can still open a window of another kind,
    // as the next line shows.
    EXPECT_FALSE(gate.admit(3000, Reason::deletion, kStart + 3600 * kSecond, false, {}));
    EXPECT_TRUE(gate.admit(2000, Reason::change, kStart, false, {}));
}

TEST(GuardNoticeQueue, MergesByKindAndKeepsTheFirstExpiry) {
    StorageGuardNoticeQueue queue;
    const auto a = storageFile("a.tvc", 7);
    ASSERT_TRUE(queue.append(1000, Reason::deletion, kStart, false, a));
    const Uuid first = queue.notices(1000).at(0).id;
    ASSERT_TRUE(queue.append(1000, Reason::deletion, kStart + 5 * kSecond, false, a));
    ASSERT_EQ(queue.notices(1000).size(), 1u);
    EXPECT_EQ(queue.notices(1000)[0].source, a) << "the same file keeps its source";

    ASSERT_TRUE(queue.append(1000, Reason::deletion, kStart + 25 * kSecond, false, storageFile("b.tvc", 8)));
    auto merged = queue.notices(1000);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].id, first);
    EXPECT_FALSE(merged[0].source) << "two files: none is shown";
    // The expiry stays at 30 s after the first append. Had the merge at 25 s renewed it, it would
    // be 55 s.
    EXPECT_EQ(merged[0].expiresAtUptimeNanoseconds, kStart + 30 * kSecond) << "a merge never extends the life";

    // The expiry instant itself counts as expired: one nanosecond earlier the notice is still
    // there.
    queue.removeExpired(kStart + 30 * kSecond - 1);
    EXPECT_EQ(queue.notices(1000).size(), 1u);
    queue.removeExpired(kStart + 30 * kSecond);
    EXPECT_TRUE(queue.notices(1000).empty());
    EXPECT_TRUE(queue.deadlines().empty());
}

// Five appends of different shapes show which details a notice keeps. The trash flag survives only
// on a change, and a source is shown only for a change or deletion with an absolute path and a
// storage name.
TEST(GuardNoticeQueue, KindsSourcesAndAcknowledgement) {
    StorageGuardNoticeQueue queue;
    const auto a = storageFile("a.tvc", 7);
    ASSERT_TRUE(queue.append(1000, Reason::openStorage, kStart, true, a));
    ASSERT_TRUE(queue.append(1000, Reason::deletion, kStart + 1, true, storageFile("a.txt")));
    ASSERT_TRUE(queue.append(1000, Reason::change, kStart + 2, true, a));
    ASSERT_TRUE(queue.append(1000, Reason::change, kStart + 3, false, StorageGuardDeniedSource{"a.tvc", a.node}));
    // Joins the second append's notice, because the trash flag doesn't separate deletions. That is
    // why five appends leave four notices.
    ASSERT_TRUE(queue.append(1000, Reason::deletion, kStart + 4, false, storageFile("a.tvc", 0)));
    const auto notices = queue.notices(1000);
    ASSERT_EQ(notices.size(), 4u) << "one notice per kind, oldest first";
    EXPECT_EQ(notices[0].reason, Reason::openStorage);
    EXPECT_FALSE(notices[0].source) << "an open storage never names its file";
    EXPECT_FALSE(notices[0].trashMove);
    EXPECT_EQ(notices[1].reason, Reason::deletion);
    EXPECT_FALSE(notices[1].source) << "not a storage name";
    EXPECT_FALSE(notices[1].trashMove);
    EXPECT_TRUE(notices[2].trashMove);
    EXPECT_EQ(notices[2].source, a);
    EXPECT_FALSE(notices[3].trashMove);
    EXPECT_FALSE(notices[3].source) << "a relative path";

    // The middle id matches no held notice and is passed over without affecting the other two. The
    // time is far from any expiry, so what disappears here does so by acknowledgement.
    queue.acknowledge(1000, {notices[1].id, Uuid(), notices[3].id}, kStart + 5);
    const auto left = queue.notices(1000);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, notices[0].id);
    EXPECT_EQ(left[1].id, notices[2].id);
    queue.acknowledge(1000, {left[0].id, left[1].id}, kStart + 6);
    EXPECT_TRUE(queue.deadlines().empty()) << "a user without notices leaves the queue";
}

TEST(GuardNoticeQueue, DeclinesAHundredAndTwentyNinthUserAndAnExpiryBeyondTheClock) {
    StorageGuardNoticeQueue queue;
    for (uint32_t uid = 2000; uid < 2128; ++uid) ASSERT_TRUE(queue.append(uid, Reason::deletion, kStart, false, {}));
    EXPECT_FALSE(queue.append(3000, Reason::deletion, kStart, false, {}));
    EXPECT_TRUE(queue.append(2000, Reason::change, kStart, false, {}));
    // User 2000 now has two notices, but the count stays at 128: there is one deadline per user,
    // not per notice.
    EXPECT_EQ(queue.deadlines().size(), 128u);
    StorageGuardNoticeQueue late;
    // A life of 30 s from here would pass the largest 64-bit value and wrap to a small number that
    // looks long expired, so the append is declined.
    EXPECT_FALSE(late.append(1000, Reason::deletion, UINT64_MAX - 10 * kSecond, false, {}));
}

// Four users' worth of long storage paths make a batch above 8192 bytes.
TEST(GuardNoticeBatchReply, TrimsSourcesFromTheLastNoticeUntilItFits) {
    StorageGuardNoticeBatch batch{Uuid(), {}, true};
    for (int i = 0; i < 4; ++i)
        batch.notices.push_back(
            {Uuid(), Reason::deletion,
             StorageGuardDeniedSource{"/" + std::string(2200, char('a' + i)) + ".tvc", {1, 2, 3, 4}}, false, kStart});
    // Makes sure the batch really is too long. Each path has 2,205 characters, so four take 8,820
    // and exceed the limit by themselves, while three take 6,615 and leave room for the rest.
    // Dropping one source is therefore enough.
    ASSERT_GT(encodeGuardRecord(batch).size(), 9000u);
    const auto bytes = encodedForReply(batch);
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), 8192u);
    const auto sent = decodeGuardRecord<StorageGuardNoticeBatch>(*bytes);
    ASSERT_TRUE(sent);
    // Only the source is dropped; the notice it belonged to is still delivered.
    ASSERT_EQ(sent->notices.size(), 4u);
    EXPECT_TRUE(sent->notices[0].source);
    EXPECT_TRUE(sent->notices[1].source);
    EXPECT_TRUE(sent->notices[2].source);
    EXPECT_FALSE(sent->notices[3].source);

    StorageGuardNoticeBatch bare{Uuid(), {}, true};
    // Without sources there is nothing to trim, and notices themselves are not removed, so the
    // limit gives way and the reply equals the plain encoding.
    for (int i = 0; i < 200; ++i) bare.notices.push_back({Uuid(), Reason::openStorage, std::nullopt, false, kStart});
    const auto whole = encodedForReply(bare);
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->size(), 8192u) << "nothing to drop: sent as it is";
    EXPECT_EQ(*whole, encodeGuardRecord(bare));
}

}  // namespace
}  // namespace tessarine
