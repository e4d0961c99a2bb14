/*
 * Flattens an extent list into an array and uses it to translate logical ranges into physical
 * pieces. extent_map_range_into does the mapping; extent_map_range adds an output array, which the
 * caller later releases with extent_pieces_free. The table is a snapshot, so nodes added to the
 * list afterwards do not appear in it.
 */
#include "engine/container/extents/extent_table.h"

#include <cstdio>

#include "engine/crypto/base/secure_memory.h"

int extent_list_to_table(const TVExtentList* list, TVExtent** table, uint64_t* count) {
    if (!list || !table || !count) return EXTENT_MISSING_ARGUMENT;
    // Guards the multiplication below, which could otherwise wrap and ask for a block too small
    // for the entries.
    if (list->count > SIZE_MAX / sizeof(TVExtent)) return EXTENT_NO_MEMORY;
    auto* entries = static_cast<TVExtent*>(secure_alloc_zeroed(list->count * sizeof(TVExtent)));
    if (!entries) return EXTENT_NO_MEMORY;
    uint64_t n = 0;
    for (const TVExtentNode* node = list->first; node && n < list->count; node = node->next)
        entries[n++] = node->extent;
    *table = entries;
    *count = n;
    return EXTENT_OK;
}

int extent_table_free(TVExtent** table) {
    if (!table) return EXTENT_MISSING_ARGUMENT;
    secure_free(*table);
    *table = nullptr;
    return EXTENT_OK;
}

void extent_pieces_free(TVExtent** pieces) {
    if (!pieces) return;
    secure_free(*pieces);
    *pieces = nullptr;
}

int extent_map_range_into(const TVExtent* table, uint64_t count, uint64_t offset, uint64_t length, TVExtent* out,
                          uint64_t* pieceCount) {
    if (!table || !out || !pieceCount) return EXTENT_MISSING_ARGUMENT;
    uint64_t logicalStart = 0;
    uint64_t i = 0;
    for (; i < count; ++i) {
        uint64_t logicalEnd;
        if (__builtin_add_overflow(logicalStart, table[i].length, &logicalEnd)) logicalEnd = UINT64_MAX;
        // An empty extent starts and ends at the same logical offset, so this half-open test never
        // picks it.
        if (offset >= logicalStart && offset < logicalEnd) break;
        logicalStart = logicalEnd;
    }
    if (i == count) {
        std::fputs("Start is not found.\n", stderr);
        return EXTENT_NOT_FOUND;
    }

    uint64_t within = offset - logicalStart;
    uint64_t rest = table[i].length - within;
    uint64_t take = rest < length ? rest : length;
    // With the table {100, 10}, {50, 20}, offset 5 and length 12, this piece is {105, 5}; the loop
    // then adds {50, 7}, giving 2 pieces. A length of 0 still yields one empty piece.
    out[0] = {table[i].start + within, take};
    uint64_t made = 1;
    uint64_t covered = take;
    for (++i; covered < length && i < count; ++i) {
        if (table[i].length == 0) continue;
        uint64_t wanted = length - covered;
        take = table[i].length < wanted ? table[i].length : wanted;
        // Each table entry gives at most one piece, so an array of count entries is enough.
        out[made++] = {table[i].start, take};
        covered += take;
    }
    if (covered < length) {
        std::fputs("Have not enough bytes to read in map.\n", stderr);
        std::fprintf(stderr, "Read %lu bytes, physical extents count is %lu.\n", (unsigned long)covered,
                     (unsigned long)made);
        return EXTENT_NOT_FOUND;
    }
    *pieceCount = made;
    return EXTENT_OK;
}

int extent_map_range(const TVExtent* table, uint64_t count, uint64_t offset, uint64_t length, TVExtent** pieces,
                     uint64_t* pieceCount) {
    if (!table || !pieces || !pieceCount) return EXTENT_MISSING_ARGUMENT;
    if (count > SIZE_MAX / sizeof(TVExtent) - 1) return EXTENT_NO_MEMORY;
    // At least one entry is requested, so an empty table reaches the mapper and gets its
    // EXTENT_NOT_FOUND.
    auto* out = static_cast<TVExtent*>(secure_alloc_zeroed((count ? count : 1) * sizeof(TVExtent)));
    if (!out) return EXTENT_NO_MEMORY;
    const int r = extent_map_range_into(table, count, offset, length, out, pieceCount);
    if (r != EXTENT_OK) {
        secure_free(out);
        return r;
    }
    *pieces = out;
    return EXTENT_OK;
}
