/*
 * Runs the settings model's deliverNotices() to its end in a scripted world and checks which
 * notice was shown, which ids were acknowledged and which log lines came out. Tests fill
 * world.batches and world.statuses, set the presenter's answers and call cycle(), which pumps the
 * coroutine until it ends. The model is built once per test, so its memory of shown kinds carries
 * over from one cycle to the next, and tests advance the fake clock to age that memory. Expiries
 * are computed from the fake uptime when a notice is made, so a notice has to be built after a
 * clock step it should outlive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/unified_log.h"
#include "tests/app/protection/settings_model_fakes.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using namespace std::chrono_literals;
using Reason = StorageGuardDenialNotice::Reason;
using Observation = StorageGuardNoticeUIEnvironment::Observation;
using Action = StorageFileOperationAction;

// count() matches these lines whole, so a change to the model's wording, punctuation included, has
// to be made here too.
constexpr const char* kDeferred = "Warning delivery deferred; invalid batch or changed service instance";
constexpr const char* kLegacy = "Legacy warning batch received; acknowledged delivery unavailable";
constexpr const char* kAcknowledgementFailed = "Warning delivery failed; phase=acknowledgement; queue retained";
constexpr const char* kReadFailed = "Warning delivery failed; phase=read";

// The world is declared before the model, so the model, built from world.services(), is destroyed
// first.
class NoticeCycle : public ::testing::Test {
protected:
    // The status names the same instance that batchOf() stamps on its batches, so service and
    // batch agree by default. Tests of a restart replace one of the two.
    void SetUp() override {
        world.statuses = {managedStatus(instance)};
        model = std::make_unique<StorageGuardSettingsModel>(world.services());
    }
    // Reads the uptime at each call. The 50 s outlast the waits in a cycle, but not a 61 s clock
    // step.
    uint64_t live() const { return world.uptime() + 50 * kSecond; }
    StorageGuardNoticeBatch batchOf(std::vector<StorageGuardDenialNotice> notices, bool acknowledged = true) const {
        return {instance, std::move(notices), acknowledged};
    }
    // Success means only that the coroutine ended without a failure. Deferred batches and failed
    // reads end that way too, so tests tell them apart by the log and the presenter. A failed
    // ASSERT returns from this helper alone, and the calling test goes on.
    void cycle() {
        ASSERT_TRUE(awaitEnding(model->deliverNotices()).succeeded);
        EXPECT_FALSE(model->polling()) << "every way out clears polling";
    }
    // Counts over everything logged since the test began, not since the last cycle, so expected
    // numbers add up across cycles.
    size_t count(const std::string& line) const {
        const auto lines = log.messages(kNoticeDeliveryCategory);
        return size_t(std::count(lines.begin(), lines.end(), line));
    }

    Uuid instance = randomUuid();
    FakeGuardWorld world;
    UnifiedLogCapture log;
    std::unique_ptr<StorageGuardSettingsModel> model;
};

TEST_F(NoticeCycle, ShowsTheLiveNoticeAndAcknowledgesItWithTheExpiredOne) {
    // The expiry equals the uptime at selection, and the limit itself already counts as expired,
    // so this notice is retired without being shown.
    const auto expired = denialNotice(Reason::deletion, world.uptime());
    const auto current = denialNotice(Reason::deletion, live());
    world.batches = {batchOf({expired, current})};
    cycle();
    ASSERT_EQ(world.presenter->shown.size(), 1u);
    EXPECT_EQ(world.presenter->shown[0], current);
    // The outer vector holds acknowledgement calls and the inner one the ids of a call: both ids
    // go out in a single call.
    EXPECT_EQ(world.acknowledged, (std::vector<std::vector<Uuid>>{{expired.id, current.id}}))
        << "retired first, then the shown notice";
    EXPECT_EQ(count("Warning presented and dismissed; reason=deletion trashMove=false"), 1u);
}

TEST_F(NoticeCycle, AnOpenStorageIsShownBeforeDeletionsWhichStayPending) {
    const auto deletion1 = denialNotice(Reason::deletion, live());
    const auto deletion2 = denialNotice(Reason::deletion, live());
    const auto open = denialNotice(Reason::openStorage, live());
    world.batches = {batchOf({deletion1, deletion2, open})};
    cycle();
    ASSERT_EQ(world.presenter->shown.size(), 1u);
    EXPECT_EQ(world.presenter->shown[0], open);
    // The deletions are live and their kind has not been shown yet, so they are not retired
    // either. Their ids must stay out of the call, or the user would never see them.
    EXPECT_EQ(world.acknowledged, (std::vector<std::vector<Uuid>>{{open.id}}));
}

TEST_F(NoticeCycle, AMoveToTheTrashAgainWithinAMinuteIsRetiredUnseen) {
    const auto first = denialNotice(Reason::change, live(), true);
    world.batches = {batchOf({first})};
    cycle();
    // After 10 s the second cycle is still inside the 60 s in which a kind is not repeated. The
    // kind of a change includes its trash flag, so again is retired while rename is shown.
    world.clock->advance(10s);
    const auto again = denialNotice(Reason::change, live(), true);
    const auto rename = denialNotice(Reason::change, live(), false);
    world.batches = {batchOf({again, rename})};
    cycle();
    ASSERT_EQ(world.presenter->shown.size(), 2u);
    EXPECT_EQ(world.presenter->shown[1], rename) << "a plain change is another kind";
    EXPECT_EQ(world.acknowledged.back(), (std::vector<Uuid>{again.id, rename.id}));
    EXPECT_EQ(count("Warning presented and dismissed; reason=change trashMove=true"), 1u);
}

TEST_F(NoticeCycle, ABatchOfNineIsDeferredOnEveryCycle) {
    std::vector<StorageGuardDenialNotice> nine;
    // The nine are live and have ids of their own, so their number alone, one above the limit of
    // eight, gets the batch refused.
    for (int i = 0; i < 9; ++i) nine.push_back(denialNotice(Reason::deletion, live()));
    world.batches = {batchOf(nine)};
    cycle();
    cycle();
    EXPECT_EQ(count(kDeferred), 2u);
    EXPECT_TRUE(world.presenter->shown.empty());
    EXPECT_TRUE(world.acknowledged.empty());
}

TEST_F(NoticeCycle, ANewServiceInstanceClearsTheHistoryOfShownKinds) {
    world.batches = {batchOf({denialNotice(Reason::openStorage, live())})};
    cycle();
    const Uuid restarted = randomUuid();
    world.statuses = {managedStatus(restarted)};
    world.batches = {StorageGuardNoticeBatch{restarted, {denialNotice(Reason::openStorage, live())}, true}};
    // Only a few seconds pass, far less than 60 s, so the second warning can come only from the
    // history being cleared for the new instance.
    world.clock->advance(5s);
    cycle();
    EXPECT_EQ(world.presenter->shown.size(), 2u) << "the same kind again, from a new instance";
    EXPECT_EQ(model->noticePresentation().instance, restarted);

    world.batches = {batchOf({denialNotice(Reason::openStorage, live())})};
    cycle();
    EXPECT_EQ(count(kDeferred), 1u) << "a batch of the old instance beside the new status";
}

TEST_F(NoticeCycle, ALegacyBatchIsShownButNeverAcknowledged) {
    auto legacy = denialNotice(Reason::deletion, 0);
    // A legacy notice has no expiry. The 0 passed above plays no part, since it is dropped before
    // the batch is built.
    legacy.expiresAtUptimeNanoseconds.reset();
    world.batches = {batchOf({legacy}, false)};
    cycle();
    world.clock->advance(5s);
    cycle();
    EXPECT_EQ(world.presenter->shown.size(), 1u) << "recorded: not shown again within a minute";
    EXPECT_TRUE(world.acknowledged.empty());
    // The legacy line is logged for each batch that brings notices, even in the second cycle,
    // where the history keeps the notice from being shown.
    EXPECT_EQ(count(kLegacy), 2u);
    world.batches = {batchOf({}, false)};
    cycle();
    EXPECT_EQ(count(kLegacy), 2u) << "no line without notices";
}

TEST_F(NoticeCycle, GatesEndTheCycleBeforeAnything) {
    world.batches = {batchOf({denialNotice(Reason::openStorage, live())})};
    // Each gate is closed while the other two are open, so a fetch count of 0 shows that each one
    // ends the cycle by itself, before the service is asked.
    world.presenter->modal = true;
    cycle();
    world.presenter->modal = false;
    world.presenter->operationsWorking = true;
    cycle();
    world.presenter->operationsWorking = false;
    world.consoleActive = false;
    cycle();
    EXPECT_EQ(world.fetches, 0);
    EXPECT_TRUE(world.presenter->shown.empty());

    world.consoleActive = true;
    // An empty optional makes the fetch fail. cycle() still expects success, so the model has to
    // log a read failure and not pass it on.
    world.batches = {std::nullopt};
    cycle();
    EXPECT_EQ(count(kReadFailed), 1u);
}

TEST_F(NoticeCycle, WaitsForASecondOfClearScreenAndLogsEachNewDeferral) {
    world.observations = {Observation::authorization, Observation::authorization, Observation::unavailable,
                          Observation::clear};
    // Lives 150 s, so expiry cannot end the 2.5 s wait.
    const auto notice = denialNotice(Reason::openStorage, live() + 100 * kSecond);
    world.batches = {batchOf({notice})};
    const uint64_t start = world.uptime();
    uint64_t shownAt = 0;
    // Runs while the warning is up, so shownAt is the moment of presentation and not the end of
    // the cycle.
    world.presenter->whilePresenting = [&] { shownAt = world.uptime(); };
    cycle();
    ASSERT_EQ(world.presenter->shown.size(), 1u);
    // Two authorization passes in a row give one line; the next line comes when the observation
    // changes to unavailable.
    EXPECT_EQ(count("Warning presentation deferred; environment=authorization"), 1u);
    EXPECT_EQ(count("Warning presentation deferred; environment=unavailable"), 1u);
    // Three deferred passes 0.5 s apart, then clear from 1.5 s for a second.
    EXPECT_EQ(shownAt - start, 2'500'000'000u);
    // Passes fall at 0, 0.5, 1.0, 1.5, 2.0 and 2.5 s: six passes with five sleeps between them,
    // the last three clear.
    EXPECT_EQ(world.clock->sleeps(), std::vector<Clock::Duration>(5, 500ms));
}

TEST_F(NoticeCycle, AWaitThatEndsAcknowledgesNothing) {
    const struct {
        const char* name;
        std::function<void()> during;
    } rows[] = {
        {"another user on the console", [&] { world.observations = {Observation::inactiveSession}; }},
        {"a restarted service", [&] { world.statuses = {managedStatus(randomUuid())}; }},
        {"a file operation started", [&] { world.presenter->operationsWorking = true; }},
    };
    for (const auto& row : rows) {
        // Undoes what the row before changed, since the rows share one world and one model.
        world.observations = {Observation::clear};
        world.presenter->operationsWorking = false;
        world.statuses = {managedStatus(instance)};
        world.batches = {
            batchOf({denialNotice(Reason::change, world.uptime()), denialNotice(Reason::deletion, live())})};
        // The change comes during the wait, after the cycle read its status.
        world.presenter->shown.clear();
        // cycle() would pump to the end, so the delivery is started by hand and stopped at its
        // first sleep. ending is declared before the task that writes to it, so it is destroyed
        // after that task, also when an ASSERT returns early.
        Ending<void> ending;
        auto running = recordEnding(model->deliverNotices(), ending);
        ASSERT_TRUE(pumpUntil([&] { return world.clock->pendingSleeps() > 0 || ending.done; })) << row.name;
        row.during();
        ASSERT_TRUE(pumpUntil([&] { return ending.done; })) << row.name;
        EXPECT_TRUE(world.presenter->shown.empty()) << row.name;
        EXPECT_TRUE(world.acknowledged.empty()) << row.name << ": not even the retired notice";
        EXPECT_FALSE(model->polling()) << row.name;
    }
}

TEST_F(NoticeCycle, FollowUpsStartTheGuardedOperationOnTheConfirmedSource) {
    const auto source = deniedSource("/home/ada/Ledger.tvc");
    struct Row {
        const char* name;
        Reason reason;
        bool trashMove;
        int choice;  // the delete-or-replace answer
        bool secondFetchFails;
        std::optional<FakeNoticePresenter::Begun> begun;
    };
    // In a replace the denied file is the destination; in the other operations it is the source.
    // When the later fetch fails, the rename still starts, but with no source filled in.
    const Row rows[] = {
        {"replace", Reason::deletion, false, StorageGuardNoticePresenter::kFirstButton, false,
         FakeNoticePresenter::Begun{Action::replace, std::nullopt, source}},
        {"delete", Reason::deletion, false, StorageGuardNoticePresenter::kSecondButton, false,
         FakeNoticePresenter::Begun{Action::deletion, source, std::nullopt}},
        {"cancel", Reason::deletion, false, 0, false, std::nullopt},
        {"rename", Reason::change, false, 0, false, FakeNoticePresenter::Begun{Action::rename, source, std::nullopt}},
        {"move to Trash", Reason::change, true, 0, false,
         FakeNoticePresenter::Begun{Action::trash, source, std::nullopt}},
        {"rename, the second fetch failing", Reason::change, false, 0, true,
         FakeNoticePresenter::Begun{Action::rename, std::nullopt, std::nullopt}},
    };
    for (const Row& row : rows) {
        world.presenter->begun.clear();
        world.acknowledged.clear();
        // Passes the 60 s limit, so rows that repeat a kind are shown again and not retired
        // unseen.
        world.clock->advance(61s);
        const auto notice = denialNotice(row.reason, live(), row.trashMove, source);
        const auto batch = batchOf({notice});
        world.batches = {batch, batch, row.secondFetchFails ? std::nullopt : std::optional(batch)};
        // The third button leads on to the operation. A deletion first asks delete or replace,
        // answered by choiceResponse, while a change goes straight to rename or trash.
        world.presenter->warningResponse = StorageGuardNoticePresenter::kThirdButton;
        world.presenter->choiceResponse = row.choice;
        cycle();
        // Has to be an ASSERT, because begun[0] below must not be read from an empty vector.
        ASSERT_EQ(world.presenter->begun.size(), row.begun ? 1u : 0u) << row.name;
        if (row.begun) {
            EXPECT_EQ(world.presenter->begun[0].action, row.begun->action) << row.name;
            EXPECT_EQ(world.presenter->begun[0].source, row.begun->source) << row.name;
            EXPECT_EQ(world.presenter->begun[0].destination, row.begun->destination) << row.name;
        }
        // The cancelled row acknowledges its notice too: leaving the choice starts nothing, but
        // does not keep the notice pending.
        EXPECT_EQ(world.acknowledged, (std::vector<std::vector<Uuid>>{{notice.id}})) << row.name;
    }
    // Collected over all rows: the three deletion rows ask for a choice, the change rows do not.
    EXPECT_EQ(world.presenter->choiceSources, (std::vector<std::optional<StorageGuardDeniedSource>>(3, source)));
}

TEST_F(NoticeCycle, ResponsesWithoutAChoiceLeaveTheNoticePendingAndSettingsOpensTheWindow) {
    const auto open = denialNotice(Reason::openStorage, live());
    world.batches = {batchOf({open})};
    for (int response : {StorageGuardNoticePresenter::kThirdButton, 0}) {
        world.presenter->warningResponse = response;
        cycle();
    }
    EXPECT_EQ(world.presenter->shown.size(), 2u) << "shown again while pending";
    EXPECT_TRUE(world.acknowledged.empty());
    // An entry here would have let the 60 s rule retire the notice in the second cycle, although
    // the user had not answered it.
    EXPECT_TRUE(model->noticePresentation().lastShown.empty());

    world.presenter->warningResponse = StorageGuardNoticePresenter::kSecondButton;
    cycle();
    EXPECT_EQ(world.presenter->settingsShown, 1);
    EXPECT_EQ(world.acknowledged, (std::vector<std::vector<Uuid>>{{open.id}}));
}

TEST_F(NoticeCycle, AFailedAcknowledgementKeepsTheQueueButNotTheWarning) {
    const auto deletion = denialNotice(Reason::deletion, live());
    world.batches = {batchOf({deletion})};
    world.acknowledgementFails = true;
    cycle();
    EXPECT_EQ(count(kAcknowledgementFailed), 1u);
    world.acknowledgementFails = false;
    // The kind was recorded as shown although its acknowledgement failed. 2 s later the same batch
    // is served again, and the 60 s rule turns the notice into a retired id, which this time is
    // acknowledged.
    world.clock->advance(2s);
    cycle();
    EXPECT_EQ(world.presenter->shown.size(), 1u) << "retired without a second warning";
    EXPECT_EQ(world.acknowledged.back(), std::vector<Uuid>{deletion.id});
}

}  // namespace
}  // namespace tessarine
