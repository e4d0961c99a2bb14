#pragma once

#include <cstdint>

#include "engine/container/extents/extent_list.h"

// The flat physical extent table that a volume builds once from its list, and
// the mapping of a logical byte range to physical pieces through it.

int extent_list_to_table(const TVExtentList* list, TVExtent** table, uint64_t* count);
int extent_table_free(TVExtent** table);
// Maps [offset, offset + length) of the volume to pieces of the file, in
// order; empty extents give no piece. EXTENT_NOT_FOUND when the table does
// not hold the offset or ends before the range does (no pieces then).
int extent_map_range(const TVExtent* table, uint64_t count, uint64_t offset, uint64_t length, TVExtent** pieces,
                     uint64_t* pieceCount);
void extent_pieces_free(TVExtent** pieces);
// The same into a caller's array of at least count entries, for callers that
// map many ranges and keep one array.
int extent_map_range_into(const TVExtent* table, uint64_t count, uint64_t offset, uint64_t length, TVExtent* pieces,
                          uint64_t* pieceCount);
