#pragma once

#include <array>
#include <cstdint>
#include <mutex>

// Which stretch of a file to ask the kernel to read ahead when a small read
// finds its pages missing. A lone miss asks for the aligned 128 KiB around it,
// as a block device reads ahead. A miss that follows on from a stretch asked
// for before (a reader walking through a folder's small files, which lie one
// after another) asks for the next stretch, twice as long up to 4 MiB, so
// that a walk waits on the disk a few times rather than every 128 KiB while
// random reads never read more than before. A few walks are followed at once,
// as readers of different folders interleave their misses.
class ReadAheadStreams {
public:
    struct Stretch {
        int64_t start = 0;
        int64_t length = 0;  // 0: nothing to ask for
    };

    static constexpr int64_t kFirstStretch = 128 << 10;
    static constexpr int64_t kLongestStretch = 4 << 20;

    Stretch onMiss(int64_t offset);

private:
    struct Walk {
        int64_t from = -1;   // the start of the stretch before the last one
        int64_t start = -1;  // the last stretch asked for
        int64_t length = 0;
        uint64_t lastMiss = 0;  // for choosing the walk a new one replaces
    };

    std::mutex mutex_;
    std::array<Walk, 16> walks_{};
    uint64_t misses_ = 0;
};
