/*
 * Converts an extent list to and from its record form. Saving stops when either the nodes or the
 * room run out; loading builds a fresh list through extent_list_add and hands it over only after
 * the last record has passed.
 */
#include "engine/container/extents/extent_map.h"

#include <cstdio>

#include "engine/crypto/base/byte_order.h"

int extent_map_save(const TVExtentList* list, uint8_t* buffer, uint64_t bufferLength) {
    if (!list || !buffer || bufferLength == 0) {
        std::fputs("One of the parameters is empty but it mustn't.\n", stderr);
        return EXTENT_MISSING_ARGUMENT;
    }
    if (!list->first) {
        std::fputs("Empty map came.\n", stderr);
        return EXTENT_MISSING_ARGUMENT;
    }
    // Bytes short of a whole record are ignored: a 40-byte buffer takes 2 records, and a third
    // node leads to the failure below.
    uint64_t records = bufferLength / EXTENT_MAP_RECORD_BYTES;
    const TVExtentNode* node = list->first;
    for (uint64_t k = 0; node && k < records; ++k, node = node->next) {
        store_le64(buffer + k * EXTENT_MAP_RECORD_BYTES, node->extent.start);
        store_le64(buffer + k * EXTENT_MAP_RECORD_BYTES + 8, node->extent.length);
    }
    if (node) {
        std::fputs("Not enough space in buffer to save map.\n", stderr);
        return EXTENT_NO_MEMORY;
    }
    return EXTENT_OK;
}

int extent_map_load(const uint8_t* buffer, uint64_t bufferLength, TVExtentList** out, uint64_t containerSize) {
    if (!buffer || bufferLength == 0) {
        std::fputs("Cannot load map from an empty buffer.\n", stderr);
        return EXTENT_MISSING_ARGUMENT;
    }
    if (!out) {
        std::fputs("Empty map buffer.\n", stderr);
        return EXTENT_MISSING_ARGUMENT;
    }
    TVExtentList* list = extent_list_new();
    if (!list) return EXTENT_NO_MEMORY;
    uint64_t records = bufferLength / EXTENT_MAP_RECORD_BYTES;
    for (uint64_t k = 0; k < records; ++k) {
        uint64_t start = load_le64(buffer + k * EXTENT_MAP_RECORD_BYTES);
        uint64_t length = load_le64(buffer + k * EXTENT_MAP_RECORD_BYTES + 8);
        // A map that starts with an empty record loads as an empty list with EXTENT_OK, although
        // extent_map_save refuses to save such a list.
        if (length == 0) break;
        uint64_t end;
        // The overflow test must come first, as a wrapped sum could pass the size check. Ending
        // exactly at the container's end is allowed: with 1000 bytes, {900, 100} passes and {900,
        // 101} does not.
        if (__builtin_add_overflow(start, length, &end) || end > containerSize) {
            std::fprintf(stderr, "Map record %llu lies outside the container.\n", (unsigned long long)k);
            extent_list_free(list);
            return EXTENT_NOT_FOUND;
        }
        int result = extent_list_add(list, start, length);
        if (result != EXTENT_OK) {
            extent_list_free(list);
            return result;
        }
    }
    *out = list;
    return EXTENT_OK;
}
