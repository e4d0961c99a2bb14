#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/parallel_slices.h"

namespace {

using tessarine::parallelSliceLanes;
using tessarine::runParallelSlices;

// Jobs from several callers at once: each slice runs once, and what the
// slices wrote is there when the call returns.
TEST(ParallelSlices, EverySliceRunsOnceAndItsWorkIsSeenByTheCaller) {
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (size_t caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&failures, caller] {
            for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(1000)}) {
                for (int round = 0; round < 20; ++round) {
                    std::vector<size_t> runs(count, 0);
                    runParallelSlices(count, [&](size_t i) { runs[i] += caller + 1; });
                    for (size_t i = 0; i < count; ++i)
                        if (runs[i] != caller + 1) ++failures;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
}

// With more than one lane, a helper takes a slice while the caller is busy
// with another: slice 0 only ends once some other slice has begun.
TEST(ParallelSlices, HelpersTakeSlicesWhileTheCallerWorks) {
    if (parallelSliceLanes() < 2) GTEST_SKIP() << "a single core: the caller runs every slice";
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> otherBegan{false};
        std::atomic<bool> waitedOut{false};
        runParallelSlices(4, [&](size_t i) {
            if (i != 0) {
                otherBegan = true;
                return;
            }
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!otherBegan)
                if (std::chrono::steady_clock::now() > limit) {
                    waitedOut = true;
                    return;
                }
        });
        ASSERT_FALSE(waitedOut) << "round " << round;
    }
}

}  // namespace
