#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarine::apfs {

struct BlockRange {
    uint64_t first;
    uint64_t count;
};

// A bounded list of block ranges; one more than kMaxRanges fails the scan
// with 55.
class BlockRanges {
public:
    static constexpr size_t kMaxRanges = 262144;

    // A range of metadata: at least one block, inside the container (else 5).
    void recordUsed(uint64_t first, uint64_t count, uint64_t blockCount);
    // Appends a free range after the last one, merged with it when they touch.
    void appendFree(uint64_t first, uint64_t count);
    // Whether any range of this sorted list shares a block with [first, first + count).
    bool overlaps(uint64_t first, uint64_t count) const;

    const std::vector<BlockRange>& ranges() const { return ranges_; }

private:
    void push(BlockRange range);
    std::vector<BlockRange> ranges_;
};

// The ranges sorted by first block with overlapping or touching ones merged
// (5 for an empty or overflowing range).
BlockRanges mergedUsed(const BlockRanges& used);

// The free ranges less every block of the sorted, merged `used` ranges.
BlockRanges subtractUsed(const BlockRanges& free, const BlockRanges& used);

}  // namespace tessarine::apfs
