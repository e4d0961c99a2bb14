/*
 * Checks a volume's extent map against the container's size and turns it into running logical end
 * offsets, which transfers use to find where an extent stops. The list is walked in its own order
 * for the offsets, then a copy is sorted by start to find overlaps. The result points into buffers
 * kept in the volume, so the next check of that volume overwrites it.
 */
#include <algorithm>

#include "engine/container/volume/tv_volume.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

constexpr uint64_t kHiddenMapBlockBytes = 4096;

bool aligned(uint64_t value) { return value % kSectorBytes == 0; }

// The check's buffers, grown to hold n entries and kept in the volume.
bool reserve(TVVolume* volume, uint64_t n) {
    if (n <= volume->checkCapacity) return true;
    // Both new buffers are obtained before the old ones go, so a failed allocation leaves the
    // volume's buffers and capacity as they were. Old contents are not copied, since a check
    // refills them.
    auto* ends = static_cast<uint64_t*>(secure_alloc(n * sizeof(uint64_t)));
    auto* ranges = static_cast<TVExtent*>(secure_alloc(n * sizeof(TVExtent)));
    if (!ends || !ranges) {
        secure_free(ends);
        secure_free(ranges);
        return false;
    }
    secure_free(volume->checkEnds);
    secure_free(volume->checkRanges);
    volume->checkEnds = ends;
    volume->checkRanges = ranges;
    volume->checkCapacity = n;
    return true;
}

}  // namespace

bool TVValidateExtentMap(TVVolume* volume, uint64_t containerSize, TVExtentBoundaries* out) {
    if (!volume || !out) return false;
    *out = {0, nullptr, 0};
    const uint64_t z = containerSize;
    if (z == 0 || !aligned(volume->dataOffset) || volume->dataOffset > z) return false;
    const bool hidden = volume->hidden != 0;
    const TVExtentList* list = volume->extents;
    if (hidden) {
        if (z - volume->dataOffset < kHiddenMapBlockBytes || !list || volume->dataSize != kHiddenMapBlockBytes)
            return false;
    } else {
        if (volume->dataSize == 0 || !aligned(volume->dataSize) || volume->dataSize > z - volume->dataOffset)
            return false;
        if (!list) {
            if (!reserve(volume, 1)) return false;
            volume->checkEnds[0] = volume->dataSize;
            *out = {volume->dataSize, volume->checkEnds, 1};
            return true;
        }
    }

    // An extent is at least one sector long, so a larger count cannot be valid. This also bounds
    // the allocation below by the container's size.
    if (list->count < 1 || list->count > z / kSectorBytes || !list->first || !list->last) return false;
    if (!reserve(volume, list->count)) return false;
    // A walk of exactly count nodes that ends at the last node, whose next is
    // none, visits each node once: a cycle never reaches a node without a next.
    uint64_t logical = 0;
    uint64_t visited = 0;
    const TVExtentNode* node = list->first;
    const TVExtentNode* previous = nullptr;
    for (; node && visited < list->count; previous = node, node = node->next) {
        const uint64_t start = node->extent.start;
        const uint64_t length = node->extent.length;
        // start > z is tested before z - start, which would wrap otherwise. logical never exceeds
        // z, so z - logical cannot wrap either.
        if (length == 0 || start > z || !aligned(start) || !aligned(length) || length > z - start ||
            length > z - logical)
            return false;
        if (hidden) {
            // A hidden part's extents must stay clear of the first 4096 bytes and of the block at
            // dataOffset. With dataOffset 8192, an extent of 4096 bytes at 4096 passes and one of
            // 8192 bytes there does not.
            const uint64_t blockEnd = volume->dataOffset + kHiddenMapBlockBytes;
            if (start < kHiddenMapBlockBytes || !(start + length <= volume->dataOffset || start >= blockEnd))
                return false;
        } else if (start < volume->dataOffset) {
            return false;
        }
        logical += length;
        volume->checkEnds[visited] = logical;
        volume->checkRanges[visited] = node->extent;
        ++visited;
    }
    if (visited != list->count || previous != list->last || list->last->next) return false;

    if (!hidden) {
        if (logical != volume->dataSize) return false;
        TVExtent* ranges = volume->checkRanges;
        // Once sorted by start, comparing neighbours is enough: 1024 bytes at 4096 end at 5120, so
        // a neighbour starting at 4608 is refused. checkEnds keeps the list's order.
        std::sort(ranges, ranges + visited, [](const TVExtent& a, const TVExtent& b) { return a.start < b.start; });
        for (uint64_t i = 1; i < visited; ++i)
            if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return false;
    }
    if (logical == 0) return false;
    *out = {logical, volume->checkEnds, visited};
    return true;
}
