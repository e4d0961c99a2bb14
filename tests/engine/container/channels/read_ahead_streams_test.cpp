#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/container/channels/read_ahead_streams.h"

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

struct Miss {
    int64_t offset;
    int64_t start;   // what is asked for
    int64_t length;  // 0: nothing
};

void expectStretches(ReadAheadStreams& streams, const std::vector<Miss>& misses) {
    for (size_t i = 0; i < misses.size(); ++i) {
        const ReadAheadStreams::Stretch got = streams.onMiss(misses[i].offset);
        EXPECT_EQ(got.length, misses[i].length) << "miss " << i << " at " << misses[i].offset;
        if (misses[i].length > 0) {
            EXPECT_EQ(got.start, misses[i].start) << "miss " << i << " at " << misses[i].offset;
        }
    }
}

// A miss in the last stretch asked for, or just past it, goes on with the
// walk: the next stretch, twice as long, never longer than the longest. A
// miss in the stretch before waits for pages already coming and asks nothing.
TEST(ReadAheadStreams, AWalkGrowsItsStretchUpToTheLongest) {
    ReadAheadStreams streams;
    expectStretches(streams, {
                                 {5000, 0, 128 * KiB},  // lone: the aligned stretch
                                 {6000, 128 * KiB, 256 * KiB},
                                 {100 * KiB, 0, 0},  // the stretch before the last
                                 {130 * KiB, 384 * KiB, 512 * KiB},
                                 {200 * KiB, 0, 0},
                                 {400 * KiB, 896 * KiB, 1 * MiB},
                                 {1 * MiB, 1920 * KiB, 2 * MiB},
                                 {2 * MiB, 3968 * KiB, 4 * MiB},
                                 {4 * MiB, 8064 * KiB, 4 * MiB},  // the longest, and no longer
                                 {8064 * KiB + 1, 12160 * KiB, 4 * MiB},
                             });
}

// A miss past what was asked (the walk skipped the end of a stretch) goes on
// from its own aligned stretch while it lies within the last stretch's length;
// one further away starts afresh.
TEST(ReadAheadStreams, AMissPastTheStretchGoesOnOnlyWithinItsLength) {
    ReadAheadStreams streams;
    expectStretches(streams, {
                                 {0, 0, 128 * KiB},
                                 {200 * KiB, 128 * KiB, 256 * KiB},  // within 128 KiB past 128 KiB
                                 {600 * KiB, 512 * KiB, 512 * KiB},  // within 256 KiB past 384 KiB
                                 {2 * MiB, 2 * MiB, 128 * KiB},      // beyond 1 MiB + 512 KiB: lone
                             });
}

// Random misses never grow; walks of interleaved readers grow each on its own.
TEST(ReadAheadStreams, RandomMissesStayShortAndInterleavedWalksGrowApart) {
    ReadAheadStreams random;
    for (int64_t i = 0; i < 64; ++i) {
        const int64_t offset = (i * 7919 % 64) * 64 * MiB + 4096;
        expectStretches(random, {{offset, offset & ~(128 * KiB - 1), 128 * KiB}});
    }

    ReadAheadStreams walks;
    expectStretches(walks, {
                               {0, 0, 128 * KiB},
                               {1024 * MiB, 1024 * MiB, 128 * KiB},
                               {64 * KiB, 128 * KiB, 256 * KiB},
                               {1024 * MiB + 64 * KiB, 1024 * MiB + 128 * KiB, 256 * KiB},
                               {128 * KiB, 384 * KiB, 512 * KiB},
                               {1024 * MiB + 128 * KiB, 1024 * MiB + 384 * KiB, 512 * KiB},
                           });
}

// Past the walks it follows, the least recently missed one is forgotten.
TEST(ReadAheadStreams, TheLeastRecentWalkMakesRoomForANewOne) {
    ReadAheadStreams streams;
    for (int64_t i = 0; i <= 16; ++i) expectStretches(streams, {{i * 100 * MiB, i * 100 * MiB, 128 * KiB}});
    expectStretches(streams, {
                                 {1600 * MiB + 64 * KiB, 1600 * MiB + 128 * KiB, 256 * KiB},  // the newest goes on
                                 {64 * KiB, 0, 128 * KiB},                                    // the first was forgotten
                             });
}

}  // namespace
