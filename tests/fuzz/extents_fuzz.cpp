// Extent maps as a container stores them: the map is loaded against a
// container size, a volume range is mapped through it, and the map is saved
// again. Every piece must lie inside the container, the pieces must cover
// the range exactly, and the saved map must read as the loaded one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/container/extents/extent_map.h"
#include "engine/container/extents/extent_table.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void mapRange(const TVExtentList* list, uint64_t containerSize, uint64_t offset, uint64_t length) {
    TVExtent* table = nullptr;
    uint64_t count = 0;
    if (extent_list_to_table(list, &table, &count) != EXTENT_OK) return;
    TVExtent* pieces = nullptr;
    uint64_t pieceCount = 0;
    if (extent_map_range(table, count, offset, length, &pieces, &pieceCount) == EXTENT_OK) {
        uint64_t covered = 0;
        for (uint64_t i = 0; i < pieceCount; ++i) {
            require(pieces[i].start <= containerSize && pieces[i].length <= containerSize - pieces[i].start);
            covered += pieces[i].length;
        }
        require(covered == length);
        extent_pieces_free(&pieces);
    }
    extent_table_free(&table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint64_t containerSize = input.ConsumeIntegral<uint64_t>();
    const uint64_t offset = input.ConsumeIntegral<uint64_t>();
    const uint64_t length = input.ConsumeIntegral<uint64_t>();
    const std::vector<uint8_t> map = input.ConsumeRemainingBytes<uint8_t>();

    TVExtentList* list = nullptr;
    if (extent_map_load(map.data(), map.size(), &list, containerSize) != EXTENT_OK) return 0;
    mapRange(list, containerSize, offset, length);

    if (list->first) {
        std::vector<uint8_t> saved(map.size(), 0);
        require(extent_map_save(list, saved.data(), saved.size()) == EXTENT_OK);
        TVExtentList* again = nullptr;
        require(extent_map_load(saved.data(), saved.size(), &again, containerSize) == EXTENT_OK);
        require(again->count == list->count);
        for (const TVExtentNode *a = list->first, *b = again->first; a; a = a->next, b = b->next)
            require(b && a->extent.start == b->extent.start && a->extent.length == b->extent.length);
        extent_list_free(again);
    }
    extent_list_free(list);
    return 0;
}
