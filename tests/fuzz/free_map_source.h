#pragma once

// A sparse image (sparse_image.h) served to the free-space map's read
// callback in pieces of at most three sectors, every fifth request
// interrupted once, so that the core's retry and short-read paths run too;
// and the invariants every map handed out keeps.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/fuzz/sparse_image.h"

struct FreeMapFuzzImage {
    SparseImageVolume* volume;
    uint64_t length;
    unsigned requests = 0;
    unsigned cancelAfter = 0;  // shouldCancel turns true after this many requests; 0: never
};

inline int32_t freeMapFuzzRead(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    auto& image = *static_cast<FreeMapFuzzImage*>(context);
    if (++image.requests % 5 == 0) return EINTR;
    // The core never asks for bytes outside the image.
    if (offset > image.length || count > image.length - offset) __builtin_trap();
    uint8_t sector[SparseImageVolume::kSector];
    const uint64_t first = offset / SparseImageVolume::kSector;
    const size_t skip = offset % SparseImageVolume::kSector;
    const size_t piece = count < 3 * SparseImageVolume::kSector ? count : 3 * SparseImageVolume::kSector;
    size_t done = 0;
    for (uint64_t at = first; done < piece; ++at) {
        if (image.volume->readSectors(at, sector, 1) != 0) return EIO;
        const size_t from = at == first ? skip : 0;
        const size_t take =
            SparseImageVolume::kSector - from < piece - done ? SparseImageVolume::kSector - from : piece - done;
        std::memcpy(static_cast<uint8_t*>(buffer) + done, sector + from, take);
        done += take;
    }
    *delivered = done;
    return 0;
}

inline int32_t freeMapFuzzCancel(void* context) {
    const auto& image = *static_cast<const FreeMapFuzzImage*>(context);
    return image.cancelAfter != 0 && image.requests >= image.cancelAfter ? 1 : 0;
}

// Sorted, disjoint, whole units inside the image, summed; a failed build leaves the map empty.
inline void freeMapFuzzCheck(int32_t code, const TVMTVCFreeMap& map, uint64_t length) {
    if (code != 0) {
        if (map.extents != nullptr || map.count != 0 || map.totalBytes != 0) __builtin_trap();
        return;
    }
    uint64_t end = 0, total = 0;
    for (uint64_t i = 0; i < map.count; ++i) {
        const TVMTVCFreeExtent& extent = map.extents[i];
        if (extent.length == 0 || extent.offset < end || extent.length % map.unitSize != 0 ||
            extent.offset + extent.length > length)
            __builtin_trap();
        end = extent.offset + extent.length;
        total += extent.length;
    }
    if (total != map.totalBytes) __builtin_trap();
}
