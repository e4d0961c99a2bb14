/*
 * Keeps extents in a singly linked list with a tail pointer, so an addition at the end needs no
 * walk and the insertion order stays the logical order. Copies are built through extent_list_add,
 * which keeps first, last, count and modified in step. The list owns its nodes, and
 * extent_list_free releases both.
 */
#include "engine/container/extents/extent_list.h"

#include <cstdio>

#include "engine/crypto/base/secure_memory.h"

// Nodes and lists live in wiped blocks: a hidden part's layout is as telling as a key.

TVExtentList* extent_list_new() { return static_cast<TVExtentList*>(secure_alloc_zeroed(sizeof(TVExtentList))); }

// Ranges are taken as given, so empty, duplicate and overlapping ones are accepted. Without memory
// for a node the list stays unchanged.
int extent_list_add(TVExtentList* list, uint64_t start, uint64_t length) {
    if (!list) return EXTENT_MISSING_ARGUMENT;
    auto* node = static_cast<TVExtentNode*>(secure_alloc_zeroed(sizeof(TVExtentNode)));
    if (!node) {
        std::fputs("No memory.", stderr);
        return EXTENT_NO_MEMORY;
    }
    node->extent = {start, length};
    // An empty list has no last node, so its first addition must set first too.
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
    list->modified = 1;
    return EXTENT_OK;
}

int extent_list_add_copy(TVExtentList* list, const TVExtent* extent) {
    if (!extent) {
        std::fputs("Cannot add a copy of null extent.\n", stderr);
        return EXTENT_MISSING_ARGUMENT;
    }
    return extent_list_add(list, extent->start, extent->length);
}

void extent_list_free(TVExtentList* list) {
    if (!list) return;
    for (TVExtentNode* node = list->first; node;) {
        TVExtentNode* next = node->next;
        secure_free(node);
        node = next;
    }
    secure_free(list);
}

TVExtentList* list_duplicate(const TVExtentList* list) {
    if (!list) return nullptr;
    TVExtentList* copy = extent_list_new();
    if (!copy) return nullptr;
    for (const TVExtentNode* node = list->first; node; node = node->next) {
        if (extent_list_add(copy, node->extent.start, node->extent.length) != EXTENT_OK) {
            extent_list_free(copy);
            return nullptr;
        }
    }
    return copy;
}

int extent_list_total(const TVExtentList* list, uint64_t* sum) {
    if (!list || !sum) return EXTENT_MISSING_ARGUMENT;
    uint64_t total = 0;
    for (const TVExtentNode* node = list->first; node; node = node->next)
        if (__builtin_add_overflow(total, node->extent.length, &total)) return EXTENT_NOT_FOUND;
    *sum = total;
    return EXTENT_OK;
}

namespace {
// The last byte of a range; an empty range at offset 0 counts as ending at 0.
uint64_t lastByte(const TVExtent& e) {
    if (e.length == 0) return e.start == 0 ? 0 : e.start - 1;
    uint64_t last;
    // A range running past the 64-bit limit is clamped; a wrapped, small last byte would seem to
    // fit inside a node.
    return __builtin_add_overflow(e.start, e.length - 1, &last) ? UINT64_MAX : last;
}
}  // namespace

int extent_list_find(const TVExtentList* list, const TVExtent* query, uint8_t exact) {
    if (!list || !query) return EXTENT_MISSING_ARGUMENT;
    for (const TVExtentNode* node = list->first; node; node = node->next) {
        const TVExtent& e = node->extent;
        // Node {100, 50} ends at byte 149: the inexact query {120, 30} also ends there and
        // matches, while {120, 31} does not. A query that spans two adjoining nodes is not found,
        // since each node is tested alone.
        bool match = exact ? e.start == query->start && e.length == query->length
                           : e.length != 0 && e.start <= query->start && lastByte(*query) <= lastByte(e);
        if (match) return EXTENT_OK;
    }
    return EXTENT_NOT_FOUND;
}
