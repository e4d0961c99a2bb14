#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/bignum/bignum.h"

// k uniform in [1, limit - 1], drawn from random_fill at the full length of
// limit. 3 when limit is below 2, 35 when no draw could be made.
int pka_random_below(bignum* k, const bignum* limit);

// Unsigned big-endian bytes as a number: 0 or 3.
int pka_load_number(bignum* n, const uint8_t* bytes, int32_t length);
