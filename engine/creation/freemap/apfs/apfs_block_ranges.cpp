/*
 * Builds and combines bounded lists of block ranges. Metadata ranges are recorded in whatever
 * order they are found; mergedUsed sorts and joins them, and subtractUsed then cuts them out of
 * the free ranges. The overlap search and the subtraction need ascending lists, which appendFree
 * keeps only while its callers append in block order.
 */
#include "engine/creation/freemap/apfs/apfs_block_ranges.h"

#include <algorithm>
#include <cerrno>

#include "engine/creation/freemap/apfs/apfs_scan_failure.h"

namespace tessarine::apfs {

void BlockRanges::push(BlockRange range) {
    if (ranges_.size() >= kMaxRanges) failScan(ENOBUFS);
    ranges_.push_back(range);
}

void BlockRanges::recordUsed(uint64_t first, uint64_t count, uint64_t blockCount) {
    // Comparing count with the blocks left after first avoids the sum first + count, which could
    // wrap.
    if (count == 0 || first >= blockCount || count > blockCount - first) failScan(EIO);
    push({first, count});
}

void BlockRanges::appendFree(uint64_t first, uint64_t count) {
    if (!ranges_.empty() && ranges_.back().first + ranges_.back().count == first) {
        ranges_.back().count += count;
        return;
    }
    push({first, count});
}

bool BlockRanges::overlaps(uint64_t first, uint64_t count) const {
    // The first range that ends after `first`; it overlaps when it starts before the end.
    const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), first,
                                     [](uint64_t block, const BlockRange& r) { return block < r.first + r.count; });
    // Touching is not overlap: against a stored {10, 5}, the queries {15, 1} and {8, 2} answer
    // false, while {14, 1} answers true.
    return it != ranges_.end() && it->first < first + count;
}

BlockRanges mergedUsed(const BlockRanges& used) {
    std::vector<BlockRange> sorted = used.ranges();
    for (const BlockRange& r : sorted)
        if (r.count == 0 || r.first + r.count < r.first) failScan(EIO);
    std::sort(sorted.begin(), sorted.end(), [](const BlockRange& a, const BlockRange& b) { return a.first < b.first; });
    BlockRanges merged;
    uint64_t start = 0;
    uint64_t end = 0;
    bool open = false;
    for (const BlockRange& r : sorted) {
        // With {3, 2}, {5, 1} and {9, 1}, the second starts at end 5 and moves it to 6, so {3, 3}
        // is emitted when 9 is reached.
        if (open && r.first <= end) {
            end = std::max(end, r.first + r.count);
            continue;
        }
        if (open) merged.appendFree(start, end - start);
        start = r.first;
        end = r.first + r.count;
        open = true;
    }
    if (open) merged.appendFree(start, end - start);
    return merged;
}

BlockRanges subtractUsed(const BlockRanges& free, const BlockRanges& used) {
    BlockRanges result;
    const std::vector<BlockRange>& taken = used.ranges();
    size_t next = 0;
    for (const BlockRange& r : free.ranges()) {
        uint64_t start = r.first;
        const uint64_t end = r.first + r.count;
        // Used ranges that end at or before this free range can no longer matter.
        while (next < taken.size() && taken[next].first + taken[next].count <= start) ++next;
        // A used range may reach into the following free range, so next stays on it and i walks
        // ahead. Free {10, 10} less {12, 3} and {18, 4} gives {10, 2} and {15, 3}; start ends at
        // 22, so there is no tail.
        for (size_t i = next; i < taken.size() && taken[i].first < end && start < end; ++i) {
            if (taken[i].first > start) result.appendFree(start, taken[i].first - start);
            start = std::max(start, taken[i].first + taken[i].count);
        }
        if (start < end) result.appendFree(start, end - start);
    }
    return result;
}

}  // namespace tessarine::apfs
