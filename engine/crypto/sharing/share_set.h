#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/bignum/bignum.h"

// Points of a Shamir threshold scheme over the prime field of `prime`, and the
// secret rebuilt from them by Lagrange interpolation at x = 0.
struct SharePoint {
    bignum x;
    bignum y;
};

struct ShareSet {
    bignum prime;  // set by the caller after creation
    SharePoint* points;
    uint64_t capacity;  // the threshold k
    uint64_t count;
};

// 0, or 2 when out of memory (the reference is cleared).
int shareset_create(ShareSet** set, uint64_t k);
// 1 added and more wanted, 0 full (after this point, or already: nothing added),
// 4 an equal x is already present, 3 a number could not be copied.
int shareset_add_point(ShareSet* set, const bignum* x, const bignum* y);
// 0 with the secret as n big-endian bytes, or 52: the set is not full, the prime
// is not 8n + 8 bits long, or two x values are congruent modulo the prime.
int shareset_reconstruct(ShareSet* set, uint8_t* out, size_t n);
// Wipes and frees everything and clears the reference.
int shareset_free(ShareSet** set);

// A share set wiped and freed when it goes.
struct scoped_shareset {
    ShareSet* set = nullptr;
    scoped_shareset() = default;
    ~scoped_shareset() { shareset_free(&set); }
    scoped_shareset(const scoped_shareset&) = delete;
    scoped_shareset& operator=(const scoped_shareset&) = delete;
};
