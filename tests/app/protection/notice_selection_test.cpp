/*
 * Checks, with hand-set uptimes and no coroutines, which notice of a batch is to be shown and
 * whether its source still holds. select() returns nothing for a refused batch, and otherwise the
 * notice to show, if there is one, with the ids to retire. It clears the history when the instance
 * changes but does not record a showing, so the tests write lastShown themselves.
 * confirmedDeniedSource() then compares a shown notice with a fresh batch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/protection/storage_guard_notice_selection.h"
#include "tests/app/protection/settings_model_fakes.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using Reason = StorageGuardDenialNotice::Reason;

// Times are uptimes in nanoseconds passed in by hand, so limits can be tested to the nanosecond.
constexpr uint64_t kNow = kBootUptime;
constexpr uint64_t kLive = kNow + 30 * kSecond;

class NoticeSelection : public ::testing::Test {
protected:
    StorageGuardNoticeBatch batchOf(std::vector<StorageGuardDenialNotice> notices, bool acknowledged = true) {
        return {instance, std::move(notices), acknowledged};
    }
    // Declared before status, which is built from it: members are initialised in the order of
    // declaration.
    Uuid instance = randomUuid();
    StorageGuardStatus status = managedStatus(instance);
    StorageGuardNoticePresentationState state;
};

TEST_F(NoticeSelection, RefusesBatchesItCannotTrustWithoutTouchingTheHistory) {
    state.instance = instance;
    // A kind shown one second ago gives the history something to lose, so a refused batch that
    // cleared or rewrote it would be noticed.
    state.lastShown[{Reason::deletion, false}] = kNow - kSecond;
    const auto live = denialNotice(Reason::deletion, kLive);
    std::vector<StorageGuardDenialNotice> nine(9, live);
    // The nine copies share one id. Without new ones the batch would be refused for repeated ids
    // and say nothing about the limit of eight.
    for (auto& notice : nine) notice.id = randomUuid();
    auto noExpiry = live;
    noExpiry.expiresAtUptimeNanoseconds.reset();
    StorageGuardNoticeBatch otherInstance = batchOf({live});
    otherInstance.instance = randomUuid();

    const struct {
        const char* name;
        StorageGuardNoticeBatch batch;
    } rows[] = {
        {"another instance than the status", otherInstance},
        {"nine notices", batchOf(nine)},
        {"a repeated id", batchOf({live, live})},
        {"an acknowledged batch with a notice lacking an expiry", batchOf({live, noExpiry})},
    };
    for (const auto& row : rows) {
        const auto before = state;
        EXPECT_FALSE(state.select(row.batch, status, kNow)) << row.name;
        EXPECT_EQ(state.instance, before.instance) << row.name;
        EXPECT_EQ(state.lastShown, before.lastShown) << row.name;
    }
    // These eight are of the kind shown a second ago, so the check is only that a selection comes
    // back, not that it holds a notice.
    EXPECT_TRUE(
        state.select(batchOf(std::vector<StorageGuardDenialNotice>(nine.begin(), nine.begin() + 8)), status, kNow))
        << "eight notices are a batch";
    EXPECT_TRUE(state.select(batchOf({noExpiry}, false), status, kNow)) << "a legacy batch needs no expiry";
}

TEST_F(NoticeSelection, ShowsTheMostImportantEligibleNoticeAndRetiresExpiredAndRecentOnes) {
    // Expires exactly at kNow, which already counts as expired.
    const auto expired = denialNotice(Reason::change, kNow);
    const auto liveChange = denialNotice(Reason::change, kLive);
    const auto deletion1 = denialNotice(Reason::deletion, kLive);
    const auto deletion2 = denialNotice(Reason::deletion, kLive);
    const auto open = denialNotice(Reason::openStorage, kLive);

    auto selection = state.select(batchOf({expired, liveChange}), status, kNow);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->notice, liveChange) << "an expired notice never hides a live one of its kind";
    EXPECT_EQ(selection->retiredIDs, std::vector<Uuid>{expired.id});

    // The deletions are live and their kind is not in the history, so being passed over does not
    // retire them.
    selection = state.select(batchOf({deletion1, deletion2, open}), status, kNow);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->notice, open) << "an open storage comes before deletions";
    EXPECT_TRUE(selection->retiredIDs.empty()) << "the deletions stay pending";

    // deletion2 was made after deletion1 but stands before it here, so the place in the batch
    // decides and not the age. liveChange comes first in the batch and still loses to both
    // deletions.
    selection = state.select(batchOf({liveChange, deletion2, deletion1}), status, kNow);
    EXPECT_EQ(selection->notice, deletion2) << "the first deletion in batch order, before changes";
}

TEST_F(NoticeSelection, RepeatsAKindOnlyAfterSixtySecondsAndForgetsOnANewInstance) {
    // The extra 120 s put the expiry 150 s after kNow, beyond the latest row at 60 s, so only the
    // repeat rule can retire these notices.
    const auto trashChange = denialNotice(Reason::change, kLive + 120 * kSecond, true);
    const auto plainChange = denialNotice(Reason::change, kLive + 120 * kSecond, false);
    const auto openTrash = denialNotice(Reason::openStorage, kLive + 120 * kSecond, true);
    // An empty batch is accepted and makes the state take over the instance. This has to come
    // before the entries below, since the first selection for a new instance clears the history.
    ASSERT_TRUE(state.select(batchOf({}), status, kNow));
    state.lastShown[trashChange.presentationKey()] = kNow;
    state.lastShown[openTrash.presentationKey()] = kNow;

    // An age of 60 s less 1 ns still retires the notice, while 60 s exactly shows it again. The
    // last row asks 1 ns before the recorded showing, where a plain unsigned subtraction would
    // wrap around.
    const struct {
        const char* name;
        StorageGuardDenialNotice notice;
        uint64_t at;
        bool retired;
    } rows[] = {
        {"a move to the Trash again after 10 s", trashChange, kNow + 10 * kSecond, true},
        {"a plain change is another kind", plainChange, kNow + 10 * kSecond, false},
        {"an open storage's trash flag makes no kind of its own",
         denialNotice(Reason::openStorage, kLive + 120 * kSecond, false), kNow + 10 * kSecond, true},
        {"just before 60 s", trashChange, kNow + 60 * kSecond - 1, true},
        {"at 60 s", trashChange, kNow + 60 * kSecond, false},
        {"a dismissal time after now counts as long ago", trashChange, kNow - 1, false},
    };
    for (const auto& row : rows) {
        // Rows do not disturb each other, because select() leaves the recorded times as they are.
        const auto selection = state.select(batchOf({row.notice}), status, row.at);
        ASSERT_TRUE(selection) << row.name;
        EXPECT_EQ(selection->retiredIDs.size(), row.retired ? 1u : 0u) << row.name;
        EXPECT_EQ(selection->notice.has_value(), !row.retired) << row.name;
    }

    StorageGuardStatus restarted = managedStatus(randomUuid());
    StorageGuardNoticeBatch afterRestart{restarted.instance, {trashChange}, true};
    // Only one second after the recorded showing, so under the old instance this notice would be
    // retired.
    const auto selection = state.select(afterRestart, restarted, kNow + kSecond);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->notice, trashChange) << "a new instance starts with a clean history";
    EXPECT_EQ(state.instance, restarted.instance);
    EXPECT_TRUE(state.lastShown.empty());
}

TEST_F(NoticeSelection, ConfirmsTheSourceOnlyWhileTheSameNoticeIsPendingUnchanged) {
    const auto source = deniedSource("/home/ada/Ledger.tvc");
    const auto shown = denialNotice(Reason::change, kLive, true, source);
    auto movedSource = source;
    // One nanosecond is enough: the same path with another birth time is another file.
    movedSource.node.birthNanoseconds += 1;
    // This helper and the next keep the id of shown, so a refusal comes from the changed field and
    // not from a missing notice.
    auto withSource = [&](std::optional<StorageGuardDeniedSource> other) {
        auto notice = shown;
        notice.source = std::move(other);
        return notice;
    };
    auto withTrash = [&](bool trashMove) {
        auto notice = shown;
        notice.trashMove = trashMove;
        return notice;
    };
    StorageGuardNoticeBatch otherInstance = batchOf({shown});
    otherInstance.instance = randomUuid();

    // The notice is found by id: in the first row it stands second in the batch and is confirmed,
    // while a notice with equal reason, expiry and source but a new id counts as gone. In the
    // expired row now equals the expiry, which is already too late.
    const struct {
        const char* name;
        std::optional<StorageGuardNoticeBatch> fresh;
        uint64_t now;
        bool confirmed;
    } rows[] = {
        {"the same notice, pending", batchOf({denialNotice(Reason::deletion, kLive), shown}), kNow, true},
        {"no fresh batch", std::nullopt, kNow, false},
        {"another instance", otherInstance, kNow, false},
        {"a legacy batch", batchOf({shown}, false), kNow, false},
        {"the notice is gone", batchOf({denialNotice(Reason::change, kLive, true, source)}), kNow, false},
        {"the notice expired", batchOf({shown}), kLive, false},
        {"a repeated id", batchOf({shown, shown}), kNow, false},
        {"another trash flag", batchOf({withTrash(false)}), kNow, false},
        {"no source any more", batchOf({withSource(std::nullopt)}), kNow, false},
        {"a source of another birth time", batchOf({withSource(movedSource)}), kNow, false},
    };
    for (const auto& row : rows) {
        const auto confirmed = confirmedDeniedSource(shown, row.fresh, instance, row.now);
        EXPECT_EQ(confirmed.has_value(), row.confirmed) << row.name;
        if (confirmed) {
            EXPECT_EQ(*confirmed, source) << row.name;
        }
    }
    // The reverse of the row without a source: here the fresh batch has one, but the notice that
    // was shown did not.
    EXPECT_FALSE(confirmedDeniedSource(withSource(std::nullopt), batchOf({shown}), instance, kNow))
        << "a shown notice without a source confirms none";
}

}  // namespace
}  // namespace tessarine
