#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/protection/storage_guard_extension_refresh.h"
#include "app/runtime/clock.h"
#include "tests/app/protection/scripted_status_server.h"
#include "tests/support/manual_clock.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using protection_testing::pumpUntil;

// Inspections that end only when the test says so.
class HeldInspections : public ::testing::Test {
protected:
    void TearDown() override {
        refresh.reset();
        // Cancelled waits end in a later turn of the event loop.
        EXPECT_TRUE(pumpUntil([&] { return clock->pendingSleeps() == 0; }));
    }
    void finish(bool again) {
        ASSERT_FALSE(completions.empty());
        auto completion = std::move(completions.back());
        completions.pop_back();
        completion(again);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::function<void(bool)>> completions;
    int started = 0;
    std::unique_ptr<StorageGuardExtensionRefresh> refresh =
        std::make_unique<StorageGuardExtensionRefresh>(clock, [this](std::function<void(bool)> completion) {
            ++started;
            completions.push_back(std::move(completion));
        });
};

TEST_F(HeldInspections, OneRunsAtATimeAndAskingAgainMeansFiveSecondsLater) {
    refresh->trigger();
    refresh->trigger();
    EXPECT_EQ(started, 1) << "a trigger during an inspection starts nothing";
    EXPECT_TRUE(refresh->inspecting());

    finish(true);
    EXPECT_FALSE(refresh->inspecting());
    ASSERT_TRUE(pumpUntil([&] { return started == 2; }));
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::Duration>{5s});
    EXPECT_EQ(clock->now(), 5s);

    finish(false);
    EXPECT_EQ(clock->pendingSleeps(), 0u) << "done: nothing is scheduled";
    EXPECT_EQ(started, 2);
}

TEST_F(HeldInspections, ATriggerDuringTheWaitCancelsItAndInspectsAtOnce) {
    refresh->trigger();
    finish(true);
    ASSERT_EQ(clock->pendingSleeps(), 1u);
    refresh->trigger();
    EXPECT_EQ(started, 2) << "at once, without waiting";
    EXPECT_EQ(clock->now(), 0s);
    finish(false);
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingSleeps() == 0; }));
    EXPECT_EQ(started, 2) << "the cancelled wait inspects nothing";
    EXPECT_EQ(clock->now(), 0s);
}

TEST_F(HeldInspections, ALateCompletionOrOneAfterTheEndSchedulesNothing) {
    refresh->trigger();
    auto first = std::move(completions.back());
    completions.clear();
    first(false);
    refresh->trigger();
    ASSERT_EQ(started, 2);
    first(true);  // the first inspection's completion, called again
    EXPECT_EQ(clock->pendingSleeps(), 0u);
    EXPECT_TRUE(refresh->inspecting()) << "the second inspection is still in flight";

    auto second = std::move(completions.back());
    completions.clear();
    refresh.reset();
    second(true);  // the scheduler is gone
    EXPECT_EQ(clock->pendingSleeps(), 0u);
}

TEST_F(HeldInspections, TheEndOfTheSchedulerCancelsThePendingInspection) {
    refresh->trigger();
    finish(true);
    ASSERT_EQ(clock->pendingSleeps(), 1u);
    refresh.reset();
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingSleeps() == 0; }));
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace tessarine
