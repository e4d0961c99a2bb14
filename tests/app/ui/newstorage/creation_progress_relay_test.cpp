#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/ui/newstorage/creation_progress_relay.h"
#include "tests/app/runtime/event_pump.h"

namespace tessarine {
namespace {

struct AppliedFractions {
    std::vector<double> values;
    std::function<void(double)> sink() {
        return [this](double fraction) { values.push_back(fraction); };
    }
};

// A worker floods the relay while the main loop runs: the bar only rises,
// and once the work has returned it ends at the last fraction reported.
TEST(CreationProgressRelay, TheBarEndsAtTheLastFractionOfAFlood) {
    constexpr int kFloodReports = 200'000;
    for (int round = 0; round < 5; ++round) {
        QObject context;
        AppliedFractions applied;
        CreationProgressRelay relay(&context, applied.sink());
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 1; i <= kFloodReports; ++i) relay.report(double(i) / kFloodReports);
            done.store(true, std::memory_order_release);
        });
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return done.load(std::memory_order_acquire); }));
        worker.join();
        relay.finish();
        ASSERT_FALSE(applied.values.empty()) << round;
        EXPECT_EQ(applied.values.back(), 1.0) << round;
        for (std::size_t i = 1; i < applied.values.size(); ++i)
            EXPECT_LE(applied.values[i - 1], applied.values[i]) << round << " at " << i;
        // Whatever the loop still holds comes after the end and changes nothing.
        const std::size_t atFinish = applied.values.size();
        QCoreApplication::processEvents();
        EXPECT_EQ(applied.values.size(), atFinish) << round;
    }
}

// While the main loop is busy elsewhere, a flood leaves one update posted,
// and it applies the newest fraction.
TEST(CreationProgressRelay, OneUpdateIsPendingAtATime) {
    QObject context;
    AppliedFractions applied;
    CreationProgressRelay relay(&context, applied.sink());
    std::thread([&] {
        for (int i = 1; i <= 10'000; ++i) relay.report(i / 10'000.0);
    }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(applied.values, std::vector<double>{1.0});
}

TEST(CreationProgressRelay, FinishingAppliesTheNewestOnceAndNothingAfter) {
    struct Row {
        const char* name;
        std::vector<double> reports;
        bool pumpBeforeFinishing;
        bool contextGone;
        std::vector<double> applied;
    };
    const std::vector<Row> rows = {
        {"no report", {}, false, false, {}},
        {"an update still posted", {0.25, 0.5}, false, false, {0.5}},
        {"an update already applied", {0.25, 0.5}, true, false, {0.5, 0.5}},
        {"the context gone", {0.25}, false, true, {}},
    };
    for (const Row& row : rows) {
        auto context = std::make_unique<QObject>();
        AppliedFractions applied;
        CreationProgressRelay relay(context.get(), applied.sink());
        for (double fraction : row.reports) relay.report(fraction);
        if (row.pumpBeforeFinishing) QCoreApplication::processEvents();
        if (row.contextGone) context.reset();
        relay.finish();
        relay.finish();
        relay.report(0.75);
        QCoreApplication::processEvents();
        EXPECT_EQ(applied.values, row.applied) << row.name;
    }
}

}  // namespace
}  // namespace tessarine
