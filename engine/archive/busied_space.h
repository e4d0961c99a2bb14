#pragma once

#include <cstdint>
#include <deque>
#include <list>

// One maximal run of used bytes of the data area and the clusters whose
// stored blocks tile it, in position order. An empty unit marks a segment
// start.
struct cBusiedSpaceUnit {
    uint64_t start = 0;
    uint64_t size = 0;
    std::deque<uint32_t> clusters;

    uint64_t end() const { return start + size; }
};

// The used-space list of one compaction: sorted by start, no two units
// overlapping or touching.
using cBusiedSpaceList = std::list<cBusiedSpaceUnit>;

// Compaction packs data per segment; no stored block crosses a multiple of it.
inline constexpr uint64_t kCompactSegment = 33554432;

// The end of the segment in which a block starting at position must end.
inline uint64_t segmentLimit(uint64_t position) { return (position / kCompactSegment + 1) * kCompactSegment; }
