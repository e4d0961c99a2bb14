// The prefetch of the next content window over a scripted reader.

#include <gtest/gtest.h>

#include <future>

#include "tests/fsextension/cloud/backing_rig.h"

namespace tessarine {
namespace {

using testing::BackingRig;
using testing::kMiB;
using PrefetchAnswer = testing::ScriptedCloudReader::Answer;

// 8388608 is 8 MiB, so the second window runs from 8 MiB up to, but not including, 16 MiB.
constexpr const char* kQueuedSecondWindow = "cloud prefetch queued offset 8388608, length 8388608";
constexpr const char* kCancellation = "cloud prefetch cancellation requested";
constexpr const char* kDiscardedSecondWindow = "cloud prefetch discarded offset 8388608";

TEST(CloudContentPrefetch, OnlyAReadPastTheMiddleQueuesTheNextWindow) {
    struct Read {
        uint64_t offset;
        uint64_t count;
    };
    struct Row {
        const char* what;
        uint64_t size;
        std::vector<Read> reads;
        size_t queued;
        // Holds the prefetch's request, so that it stays pending during the reads.
        bool holdNext = false;
    };
    // The middle of the first window is 4 MiB, and what counts is where a read ends. From 4 MiB -
    // 10, nine bytes end one short of it and queue nothing, while ten bytes end exactly on it and
    // queue the next window. A 12 MiB file has no window after the one at 8 MiB, and a window
    // already read is not fetched again.
    const Row rows[] = {
        {"first half only", 24 * kMiB, {{0, 1 * kMiB}, {1 * kMiB, 3 * kMiB - 1}}, 0},
        {"to just before the middle", 24 * kMiB, {{4 * kMiB - 10, 9}}, 0},
        {"to the middle", 24 * kMiB, {{4 * kMiB - 10, 10}}, 1},
        {"across the middle and on", 24 * kMiB, {{4 * kMiB - 10, 20}, {5 * kMiB, 10}, {7 * kMiB, 1 * kMiB}}, 1, true},
        {"in the last window", 12 * kMiB, {{8 * kMiB, 10}, {11 * kMiB, 10}}, 0},
        {"next window already read", 24 * kMiB, {{8 * kMiB, 10}, {5 * kMiB, 10}}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Without an identity, so that the bootstrap cache has nothing to key blocks by and the
        // requests counted below are the reader's own.
        BackingRig rig({.size = row.size, .identity = std::nullopt});
        // Three reads in this row reach or pass the middle. With the request held the prefetch is
        // still pending for the later ones, which must not queue it again.
        if (row.holdNext) rig.reader->hold(8 * kMiB);
        rig.backing->beginSessionRead();
        for (const auto& read : row.reads) EXPECT_EQ(rig.read(read.offset, read.count), read.count);
        EXPECT_EQ(rig.log->countStarting("cloud prefetch queued"), row.queued);
        if (row.queued) {
            EXPECT_EQ(rig.log->count(kQueuedSecondWindow), 1u);
        }
        // Done for every row; where nothing was held there is nothing to let go.
        rig.reader->release(8 * kMiB);
        if (row.queued) {
            EXPECT_TRUE(rig.log->waitFor("cloud prefetch ready offset 8388608, length 8388608"));
            EXPECT_EQ(rig.requestsAt(8 * kMiB), 1u);
        }
    }
}

TEST(CloudContentPrefetch, AMissInsideThePlannedWindowIsServedByThePrefetch) {
    BackingRig rig({.identity = std::nullopt});
    rig.reader->hold(8 * kMiB);
    rig.backing->beginSessionRead();
    EXPECT_EQ(rig.read(5 * kMiB, 10), 10u);
    // One request served the read and the other is the prefetch's, now held. Waiting for both
    // makes sure that the next read meets a prefetch already under way.
    ASSERT_TRUE(rig.reader->waitForRequests(2));
    // On a thread of its own, because this read blocks until the prefetch is released.
    auto waiting = std::async(std::launch::async, [&] { return rig.read(9 * kMiB, 100); });
    // Still waiting after 20 ms: the read neither failed nor went to the reader by itself.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    rig.reader->release(8 * kMiB);
    EXPECT_EQ(waiting.get(), 100u);
    EXPECT_EQ(rig.requestsAt(8 * kMiB), 1u);
    // Still two in total, so the read at 9 MiB made no request of its own.
    EXPECT_EQ(rig.reader->requests().size(), 2u);
    EXPECT_EQ(rig.log->count("cloud prefetch ready offset 8388608, length 8388608"), 1u);
    EXPECT_EQ(rig.log->count(kCancellation), 0u);
}

TEST(CloudContentPrefetch, AReadElsewhereOrMemoryPressureCancelsIt) {
    struct Row {
        const char* what;
        std::function<void(BackingRig&)> act;
    };
    // The window ends before 16 MiB, so a read at 16 MiB is already outside. Outside a session a
    // read counts as metadata, and such a miss cancels the prefetch even at 9 MiB, where a content
    // read would have waited for it.
    const Row rows[] = {
        {"content miss outside the window", [](BackingRig& rig) { EXPECT_EQ(rig.read(20 * kMiB, 10), 10u); }},
        {"content miss at the window's end", [](BackingRig& rig) { EXPECT_EQ(rig.read(16 * kMiB, 10), 10u); }},
        {"metadata miss inside the window",
         [](BackingRig& rig) {
             rig.backing->endSessionRead();
             EXPECT_EQ(rig.read(9 * kMiB, 10), 10u);
             rig.backing->beginSessionRead();
         }},
        {"memory pressure", [](BackingRig& rig) { rig.publishPressure(MemoryPressureLevel::warning); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.identity = std::nullopt});
        // The prefetch's request waits until the cancellation stops it.
        rig.reader->setScript(
            [](uint64_t offset) { return offset == 8 * kMiB ? PrefetchAnswer::silent : PrefetchAnswer::bytes; });
        rig.backing->beginSessionRead();
        EXPECT_EQ(rig.read(5 * kMiB, 10), 10u);
        // The prefetch must have reached the reader before the row acts, or there would be no
        // running request to cancel.
        ASSERT_TRUE(rig.reader->waitForRequests(2));
        row.act(rig);
        EXPECT_TRUE(rig.log->waitFor(kDiscardedSecondWindow));
        EXPECT_EQ(rig.log->count(kCancellation), 1u);
        // A cancelled prefetch is no failure of the backing and leaves no error behind.
        EXPECT_EQ(rig.backing->backingError(), std::nullopt);
        // Nothing of the cancelled window was kept.
        rig.reader->setScript(nullptr);
        EXPECT_EQ(rig.read(8 * kMiB, 10), 10u);
        // One request was the cancelled prefetch and the other is this read's: had any of the
        // window been kept, the count would have stayed at one.
        EXPECT_EQ(rig.requestsAt(8 * kMiB), 2u);
    }
}

TEST(CloudContentPrefetch, AFailingPrefetchLeavesTheRecordedFailure) {
    const PrefetchAnswer answers[] = {PrefetchAnswer::providerError, PrefetchAnswer::shortByOne};
    for (auto answer : answers) {
        SCOPED_TRACE(int(answer));
        BackingRig rig({.identity = std::nullopt});
        rig.reader->setScript([&](uint64_t offset) {
            // The read at 20 MiB fails in both rounds and provides the recorded failure; the
            // answer under test applies to the prefetch at 8 MiB.
            if (offset == 20 * kMiB) return PrefetchAnswer::shortByOne;
            return offset == 8 * kMiB ? answer : PrefetchAnswer::bytes;
        });
        rig.backing->beginSessionRead();
        // Ends well before the middle, so it queues no prefetch yet.
        EXPECT_EQ(rig.read(0, 10), 10u);
        rig.backing->endSessionRead();
        // Made outside the session. The failure shows as zero bytes, not as a negative result,
        // which readFrom would report.
        EXPECT_EQ(rig.read(20 * kMiB, 10), 0u);
        const auto recorded = rig.backing->backingError();
        ASSERT_TRUE(recorded.has_value());
        rig.backing->beginSessionRead();
        // Passes the middle and so queues the prefetch that is to fail; the read itself still gets
        // all its bytes.
        EXPECT_EQ(rig.read(5 * kMiB, 10), 10u);
        EXPECT_TRUE(rig.log->waitFor(kDiscardedSecondWindow));
        // The prefetch's own failure neither replaces nor clears the earlier one.
        EXPECT_EQ(rig.backing->backingError(), recorded);
        EXPECT_EQ(rig.backing->failureCode(), std::nullopt);
    }
}

}  // namespace
}  // namespace tessarine
