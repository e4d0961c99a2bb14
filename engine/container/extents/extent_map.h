#pragma once

#include <cstdint>

#include "engine/container/extents/extent_list.h"

// The map buffer: 16-byte little-endian records {u64 start, u64 length} in
// list order, no header and no count; a record of length 0 ends the map, and
// a buffer of L bytes holds at most L / 16 records. Callers pass a zero-filled
// buffer so that the rest reads as the end mark.
constexpr uint32_t EXTENT_MAP_RECORD_BYTES = 16;

// EXTENT_NO_MEMORY also when the buffer cannot hold every node (the records
// that fit are written).
int extent_map_save(const TVExtentList* list, uint8_t* buffer, uint64_t bufferLength);
// Reads a map into a new list. Every record must lie within containerSize
// bytes (the size of the container file), else EXTENT_NOT_FOUND; nothing is
// handed out after a failure.
int extent_map_load(const uint8_t* buffer, uint64_t bufferLength, TVExtentList** out, uint64_t containerSize);
