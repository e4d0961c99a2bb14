#pragma once

#include <cstdint>

// Runs of a volume's bytes inside the container file, in the volume's logical
// order: logical offset 0 is the first byte of the first extent, and each
// extent continues where the previous one ends. Start and length are bytes.
struct TVExtent {
    uint64_t start;
    uint64_t length;
};

struct TVExtentNode {
    TVExtent extent;
    TVExtentNode* next;
};

struct TVExtentList {
    TVExtentNode* first;
    TVExtentNode* last;
    uint64_t count;
    uint8_t modified;  // set whenever a node is added
};

// Results of the extent routines.
enum TVExtentStatus : int {
    EXTENT_OK = 0,
    EXTENT_MISSING_ARGUMENT = 1,  // a required argument is missing or empty
    EXTENT_NOT_FOUND = 2,         // not found, not enough data, or a record that does not fit
    EXTENT_NO_MEMORY = 3,
};

// A new empty list, or none when memory runs out.
TVExtentList* extent_list_new();
// A copy of every node in order (flag set when non-empty); none for none or
// when memory runs out.
TVExtentList* list_duplicate(const TVExtentList* list);
int extent_list_add(TVExtentList* list, uint64_t start, uint64_t length);
int extent_list_add_copy(TVExtentList* list, const TVExtent* extent);
void extent_list_free(TVExtentList* list);
// The sum of the lengths; EXTENT_NOT_FOUND when it does not fit in 64 bits.
int extent_list_total(const TVExtentList* list, uint64_t* sum);
// With exact: a node with the query's start and last byte. Without: a
// non-empty node whose range holds the query's range.
int extent_list_find(const TVExtentList* list, const TVExtent* query, uint8_t exact);
