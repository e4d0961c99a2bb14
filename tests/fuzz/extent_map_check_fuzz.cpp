// The decoded geometry of a volume as its header and extent map give it: the
// check every sector transfer relies on must accept only maps whose pieces
// lie inside the container, do not overlap and add up to the volume, and must
// end on a damaged list (wrong count, a cycle) instead of walking it forever.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/container/extents/extent_map.h"
#include "engine/container/volume/tv_volume.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

uint64_t readLittleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

constexpr size_t kFixedBytes = 26;

}  // namespace

// Input: container size, data offset and data size (u64 little-endian each),
// a flags byte (1 hidden, 2 no list, 4 the last node points back to the
// first), a signed count adjustment, then the extent map records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kFixedBytes) return 0;
    const uint64_t containerSize = readLittleEndian(data);
    const uint8_t flags = data[24];
    const int8_t countAdjustment = static_cast<int8_t>(data[25]);

    TVVolume volume;
    std::memset(&volume, 0, sizeof volume);
    volume.dataOffset = readLittleEndian(data + 8);
    volume.dataSize = readLittleEndian(data + 16);
    volume.hidden = flags & 1;

    TVExtentList* list = nullptr;
    if (!(flags & 2)) {
        if (extent_map_load(data + kFixedBytes, size - kFixedBytes, &list, containerSize) != EXTENT_OK) return 0;
        if (!list->first) {
            extent_list_free(list);
            return 0;
        }
        list->count += static_cast<uint64_t>(static_cast<int64_t>(countAdjustment));
        if (flags & 4) list->last->next = list->first;
    }
    volume.extents = list;

    TVExtentBoundaries bounds{};
    const bool valid = TVValidateExtentMap(&volume, containerSize, &bounds);
    if (list) {
        list->last->next = nullptr;
        list->count -= static_cast<uint64_t>(static_cast<int64_t>(countAdjustment));
    }
    if (valid) {
        if (list) require(!(flags & 4) && countAdjustment == 0);
        require(bounds.count >= 1 && bounds.ends && bounds.logicalSize > 0);
        require(bounds.ends[bounds.count - 1] == bounds.logicalSize);
        for (uint64_t i = 1; i < bounds.count; ++i) require(bounds.ends[i - 1] < bounds.ends[i]);
        if (!volume.hidden) require(bounds.logicalSize == volume.dataSize);
        uint64_t nodes = 0;
        for (const TVExtentNode* node = list ? list->first : nullptr; node; node = node->next, ++nodes)
            require(node->extent.start <= containerSize && node->extent.length <= containerSize - node->extent.start);
        require(list ? nodes == bounds.count : bounds.count == 1);
    } else {
        require(bounds.count == 0 && !bounds.ends);
    }
    secure_free(volume.checkEnds);
    secure_free(volume.checkRanges);
    if (list) extent_list_free(list);
    return 0;
}
