// The cloud backing over a scripted reader: requests, caches, the bootstrap
// cache, memory pressure, deadlines, failures and close.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/fsextension/cloud/backing_rig.h"

namespace tessarine {
namespace {

using testing::BackingRig;
using testing::BackingRigOptions;
using testing::kKiB;
using testing::kMiB;
using Answer = testing::ScriptedCloudReader::Answer;
using Request = testing::ScriptedCloudReader::Request;

// Blocks start on multiples of 256 KiB. For a read at 999990 that start is 3 * 262144 = 786432,
// and the request is cut at the end of the file to 213568 bytes. Of the 100 bytes wanted, 10 are
// served. Reads at or past the end, and empty ones, make no request.
TEST(CloudReadOnlyBacking, ReadsStopAtTheEndOfTheFile) {
    const uint64_t size = 1000000;
    struct Row {
        uint64_t offset;
        uint64_t count;
        uint64_t served;
        std::vector<Request> requests;
    };
    const Row rows[] = {
        {size, 10, 0, {}},
        {size + 5, 10, 0, {}},
        {size - 10, 100, 10, {{786432, size - 786432}}},
        {0, 0, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.count));
        BackingRig rig({.size = size, .identity = std::nullopt});
        EXPECT_EQ(rig.read(row.offset, row.count), row.served);
        EXPECT_EQ(rig.reader->requests(), row.requests);
    }
}

TEST(CloudReadOnlyBacking, AReadAcrossTwoWindowsFetchesEachOnce) {
    BackingRig rig({.size = 20 * kMiB});
    // An open session switches the backing to contents, which are fetched in windows of 8 MiB and
    // not in the small metadata blocks.
    rig.backing->beginSessionRead();
    // Takes 1000 bytes from each side of the boundary at 8 MiB. It ends far short of the second
    // window's middle at 12 MiB, so the third window is not prefetched and must not appear among
    // the requests. The repeat is served from the cache.
    EXPECT_EQ(rig.read(8 * kMiB - 1000, 2000), 2000u);
    EXPECT_EQ(rig.read(8 * kMiB - 1000, 2000), 2000u);
    rig.backing->endSessionRead();
    // The second window may come from the prefetch that the first one's
    // middle queued, or from the demand read; never from both.
    auto requests = rig.reader->requests();
    // Sorted by offset, so the comparison does not depend on the order in which demand reads and
    // prefetches reached the reader.
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    EXPECT_EQ(requests, (std::vector<Request>{{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}}));
}

TEST(CloudReadOnlyBacking, MetadataBlocksGrowOnlyWhileReadsContinueAndOnlyForMounts) {
    struct Row {
        const char* what;
        bool forMount;
        std::vector<uint64_t> offsets;
        std::vector<uint64_t> lengths;
    };
    // Each following offset is where the previous block ended. For a mount, 256 KiB from 0 ends at
    // 256, 512 KiB from there ends at 768, and the next block is 1 MiB. A read at 4 MiB does not
    // continue the run, so the length falls back to 256 KiB. A probe stays at 256 KiB even when it
    // reads on without a gap.
    const Row rows[] = {
        {"mount", true, {0, 256 * kKiB, 768 * kKiB, 4 * kMiB}, {256 * kKiB, 512 * kKiB, 1 * kMiB, 256 * kKiB}},
        {"mount, a jump restarts",
         true,
         {0, 256 * kKiB, 2 * kMiB, 2 * kMiB + 256 * kKiB},
         {256 * kKiB, 512 * kKiB, 256 * kKiB, 512 * kKiB}},
        {"probe", false, {0, 256 * kKiB, 512 * kKiB, 768 * kKiB}, {256 * kKiB, 256 * kKiB, 256 * kKiB, 256 * kKiB}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.size = 16 * kMiB, .forMount = row.forMount, .identity = std::nullopt});
        // One byte is enough to make the backing fetch the whole block, so the request lengths
        // show the block sizes chosen.
        for (uint64_t offset : row.offsets) EXPECT_EQ(rig.read(offset, 1), 1u);
        std::vector<uint64_t> lengths;
        for (const auto& request : rig.reader->requests()) lengths.push_back(request.length);
        EXPECT_EQ(lengths, row.lengths);
    }
}

TEST(CloudReadOnlyBacking, AProbeStoresItsMetadataBlocksForTheMount) {
    struct Row {
        const char* what;
        bool storerForMount;
        bool contentMode;
        bool stored;
    };
    // Storing needs both conditions: the backing is a probe, and it is in metadata mode. Either a
    // mount or an open session leaves the bootstrap cache empty.
    const Row rows[] = {
        {"probe", false, false, true},
        {"mount", true, false, false},
        {"probe reading contents", false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.size = 16 * kMiB, .forMount = row.storerForMount});
        if (row.contentMode) rig.backing->beginSessionRead();
        EXPECT_EQ(rig.read(0, 100), 100u);
        EXPECT_EQ(rig.read(300 * kKiB, 100), 100u);
        // This text has to equal the identity the rig gives its own backing, since it is the key
        // both for the lookups and for the second backing.
        const std::string identity = "mount|dropbox|account|id:file|rev1";
        EXPECT_EQ(rig.cache.lookup(identity, 10).has_value(), row.stored);
        EXPECT_EQ(rig.cache.lookup(identity, 300 * kKiB).has_value(), row.stored);

        // A mount's backing of the same identity then reads the stored blocks without a request.
        auto second = std::make_shared<testing::ScriptedCloudReader>(16 * kMiB);
        auto mount = rig.make(second, true, identity);
        EXPECT_EQ(BackingRig::readFrom(*mount, 0, 4096), 4096u);
        EXPECT_EQ(BackingRig::readFrom(*mount, 256 * kKiB, 4096), 4096u);
        // Two blocks are read, at 0 and at 256 KiB, so the mount makes either no request or one
        // for each.
        EXPECT_EQ(second->requests().size(), row.stored ? 0u : 2u);
        mount->close();
        second->releaseStuckAndWait();
    }
}

TEST(CloudReadOnlyBacking, EachCacheKeepsTheTwoBlocksUsedLast) {
    struct Row {
        const char* what;
        bool content;
        uint64_t step;
    };
    // Each step is at least one block long, so the three offsets fall in different blocks. In
    // content mode the reads stay at the start of their windows, which keeps prefetches from
    // adding requests or taking a cache slot.
    const Row rows[] = {{"metadata", false, 1 * kMiB}, {"content", true, 8 * kMiB}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.size = 32 * kMiB, .identity = std::nullopt});
        if (row.content) rig.backing->beginSessionRead();
        const uint64_t a = 0, b = row.step, c = 2 * row.step;
        // Traced: A and B are fetched, A is a hit, C is fetched and displaces B, A is a hit again,
        // and B has to be fetched a second time. Dropping the oldest block by arrival would have
        // displaced A instead.
        for (uint64_t at : {a, b, a, c, a, b}) EXPECT_EQ(rig.read(at, 10), 10u);
        // A was read again before C came, so C pushed B out.
        EXPECT_EQ(rig.requestsAt(a), 1u);
        EXPECT_EQ(rig.requestsAt(b), 2u);
        EXPECT_EQ(rig.requestsAt(c), 1u);
    }
}

TEST(CloudReadOnlyBacking, MemoryPressureReleasesBlocks) {
    struct Row {
        const char* what;
        MemoryPressureLevel level;
        bool readPrefetchedFirst;
        size_t metadataRefetched;
        size_t demandRefetched;
        size_t prefetchedRefetched;
        const char* line;
    };
    // Critical pressure empties both caches, three blocks in all. A warning releases only a
    // prefetched block that no read has used yet; once it has been read it counts like a demanded
    // one, nothing is released and no line is logged.
    const Row rows[] = {
        {"critical", MemoryPressureLevel::critical, false, 1, 1, 1,
         "cloud encrypted cache pressure release content 2, metadata 1"},
        {"warning", MemoryPressureLevel::warning, false, 0, 0, 1,
         "cloud encrypted cache pressure release content 1, metadata 0"},
        {"warning after the prefetched block was read", MemoryPressureLevel::warning, true, 0, 0, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.identity = std::nullopt});
        EXPECT_EQ(rig.read(0, 10), 10u);
        rig.backing->beginSessionRead();
        // Offset 5 MiB lies past the middle of the first window, which is what queues the prefetch
        // of the window at 8 MiB.
        EXPECT_EQ(rig.read(5 * kMiB, 10), 10u);
        // The prefetch runs beside the reads, so the test waits until its block is ready; pressure
        // published earlier could find nothing to release.
        ASSERT_TRUE(rig.log->waitFor("cloud prefetch ready offset 8388608, length 8388608"));
        if (row.readPrefetchedFirst) {
            EXPECT_EQ(rig.read(8 * kMiB, 10), 10u);
        }
        const size_t before = rig.reader->requests().size();
        rig.publishPressure(row.level);
        if (row.line) {
            EXPECT_EQ(rig.log->count(row.line), 1u);
        }
        EXPECT_EQ(rig.log->countStarting("cloud encrypted cache pressure release"), row.line ? 1u : 0u);

        EXPECT_EQ(rig.read(8 * kMiB, 10), 10u);
        EXPECT_EQ(rig.read(0, 10), 10u);
        // Offset 0 is read twice on purpose: inside the session it comes from the content cache,
        // and after the session ends from the metadata cache. This lets each cache's loss be
        // counted on its own.
        rig.backing->endSessionRead();
        EXPECT_EQ(rig.read(0, 10), 10u);
        EXPECT_EQ(rig.reader->requests().size(),
                  before + row.metadataRefetched + row.demandRefetched + row.prefetchedRefetched);
        EXPECT_EQ(rig.requestsAt(8 * kMiB), 1 + row.prefetchedRefetched);
    }
}

// Runs a read on a thread of its own while the fake clock moves on, a second at a time.
uint64_t readWhileTimePasses(BackingRig& rig, uint64_t offset, uint64_t count) {
    // Deadlines are measured on the rig's clock, so a read waiting for an answer would never
    // expire unless this thread moved it on. Each wait of up to a millisecond stands for one
    // second, so a 75 second deadline passes quickly.
    auto done = std::async(std::launch::async, [&] { return rig.read(offset, count); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        rig.clock->advance(std::chrono::seconds(1));
    return done.get();
}

TEST(CloudReadOnlyBacking, ARequestThatNeverAnswersTimesOut) {
    struct Row {
        const char* what;
        Answer answer;
        bool stalled;
    };
    // Both requests time out alike; the difference shows in the next read. A request that ended on
    // cancellation makes way for a second one, which succeeds. One that ignores the cancellation
    // is still outstanding, so the next read serves 0 bytes and sends no further request.
    const Row rows[] = {
        {"ends when cancelled", Answer::silent, false},
        {"ignores the cancellation", Answer::stuck, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig;
        rig.reader->setScript([&](uint64_t) { return row.answer; });
        EXPECT_EQ(readWhileTimePasses(rig, 0, 100), 0u);
        EXPECT_EQ(rig.backing->backingError(), CloudBackingError::timedOut(75.0));
        EXPECT_EQ(rig.backing->failureCode(), CloudMountFailureCode::cloudReadTimedOut);

        // Clears the script so that requests from here on are answered with bytes again.
        rig.reader->setScript(nullptr);
        EXPECT_EQ(readWhileTimePasses(rig, 0, 100), row.stalled ? 0u : 100u);
        EXPECT_EQ(rig.reader->requests().size(), row.stalled ? 1u : 2u);
    }
}

TEST(CloudReadOnlyBacking, AFailedFetchIsRecordedUntilTheNextGoodOne) {
    struct Row {
        const char* what;
        Answer answer;
        CloudBackingError error;
        std::optional<CloudMountFailureCode> code;
    };
    // The failing fetch continues straight after the first block, so it has already grown to 512
    // KiB, and the short answer is one byte less than that. A wrong length has an error but no
    // failure code, whereas a provider error has both.
    const Row rows[] = {
        {"wrong length", Answer::shortByOne,
         CloudBackingError::invalidByteCount(int64_t(512 * kKiB), int64_t(512 * kKiB - 1)), std::nullopt},
        {"provider error", Answer::providerError,
         CloudBackingError::reader(CloudAccessError::httpStatus(503).description()), CloudMountFailureCode::provider},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BackingRig rig({.identity = std::nullopt});
        EXPECT_EQ(rig.read(0, 10), 10u);
        rig.reader->setScript([&](uint64_t offset) { return offset == 256 * kKiB ? row.answer : Answer::bytes; });
        // The bytes of the cached block are served, then the failed fetch ends the read.
        EXPECT_EQ(rig.read(256 * kKiB - 10, 20), 10u);
        EXPECT_EQ(rig.backing->backingError(), row.error);
        EXPECT_EQ(rig.backing->failure(), row.error.description());
        EXPECT_EQ(rig.backing->failureCode(), row.code);
        // A failure does not stop the next read from trying.
        EXPECT_EQ(rig.read(4 * kMiB, 10), 10u);
        EXPECT_EQ(rig.backing->backingError(), std::nullopt);
        EXPECT_EQ(rig.backing->failureCode(), std::nullopt);
    }
}

// Surplus ends are not carried as a debt. If two of them counted as -2, the single begin would
// leave -1 and the read at 0 would fetch a metadata block; the expected 8 MiB request shows that
// content mode was entered. The surplus end afterwards leaves the backing in metadata mode, with a
// 256 KiB request.
TEST(CloudReadOnlyBacking, MoreEndsThanBeginsLeaveMetadataMode) {
    BackingRig rig({.identity = std::nullopt});
    rig.backing->endSessionRead();
    rig.backing->endSessionRead();
    rig.backing->beginSessionRead();
    EXPECT_EQ(rig.read(0, 10), 10u);
    rig.backing->endSessionRead();
    rig.backing->endSessionRead();
    EXPECT_EQ(rig.read(9 * kMiB, 10), 10u);
    EXPECT_EQ(rig.reader->requests(), (std::vector<Request>{{0, 8 * kMiB}, {9 * kMiB, 256 * kKiB}}));
}

TEST(CloudReadOnlyBacking, CloseEndsEverything) {
    BackingRig rig;
    EXPECT_EQ(rig.read(0, 10), 10u);
    rig.reader->setScript([](uint64_t) { return Answer::silent; });
    // Ten bytes come from the block already cached, and the other ten need a request that is never
    // answered, so the read is held in the middle.
    auto running = std::async(std::launch::async, [&] { return rig.read(256 * kKiB - 10, 20); });
    // Waits for the second request to arrive, so that `close` meets a read truly in progress and
    // not one that has yet to start.
    ASSERT_TRUE(rig.reader->waitForRequests(2));
    rig.backing->close();
    // The read already running keeps what it had served.
    EXPECT_EQ(running.get(), 10u);
    // Offset 0 was cached before, yet a closed backing serves nothing, not even from its caches.
    EXPECT_EQ(rig.read(0, 10), 0u);
    EXPECT_EQ(rig.backing->backingError(), CloudBackingError::closed());
    EXPECT_EQ(rig.backing->failureCode(), CloudMountFailureCode::cancelled);
    rig.backing->close();
    // The second `close` does not close the reader again, and the request count of 2 shows that
    // the read after closing never reached it.
    EXPECT_EQ(rig.reader->closes(), 1);
    EXPECT_EQ(rig.reader->requests().size(), 2u);
}

}  // namespace
}  // namespace tessarine
