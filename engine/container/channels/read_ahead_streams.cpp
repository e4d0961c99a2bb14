#include "engine/container/channels/read_ahead_streams.h"

#include <algorithm>

ReadAheadStreams::Stretch ReadAheadStreams::onMiss(int64_t offset) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++misses_;
    for (Walk& walk : walks_) {
        const int64_t end = walk.start + walk.length;
        if (walk.length == 0 || offset < walk.from || offset >= end + walk.length) continue;
        walk.lastMiss = misses_;
        // A miss in the stretch before the last one waits for pages already
        // coming; the last one is being read, so the next is asked for now.
        if (offset < walk.start) return {};
        const int64_t next = std::min(walk.length * 2, kLongestStretch);
        walk.from = walk.start;
        walk.start = offset < end ? end : offset & ~(kFirstStretch - 1);
        walk.length = next;
        return {walk.start, walk.length};
    }
    Walk& oldest = *std::min_element(walks_.begin(), walks_.end(),
                                     [](const Walk& a, const Walk& b) { return a.lastMiss < b.lastMiss; });
    const int64_t start = offset & ~(kFirstStretch - 1);
    oldest = Walk{start, start, kFirstStretch, misses_};
    return {start, kFirstStretch};
}
