/*
 * Runs the RSA private operation on a randomly masked input and removes the mask afterwards. It
 * draws a unit u with its inverse, multiplies c by u^e, raises the product to d, and multiplies by
 * u^-1. This works because e and d cancel on u, so both must belong to the same key.
 */
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"
#include "platform/random/random_source.h"

using namespace bignum_words;

namespace {

constexpr int kBlindingAttempts = 16;

// A random number in [2, n) invertible modulo n, and its inverse.
int randomUnit(bignum* unit, bignum* inverse, const bignum* n) {
    // Eight bytes more than n needs keep the bias of the reduction modulo n negligible.
    const size_t bytes = (static_cast<size_t>(bignum_bit_length(n)) + 7) / 8 + 8;
    auto* random = static_cast<uint8_t*>(secure_alloc(bytes));
    if (!random) return 2;
    int rc = 3;
    for (int attempt = 0; attempt < kBlindingAttempts; ++attempt) {
        if (!tessarine::randomBytes(random, bytes)) break;
        rc = bignum_from_bytes(unit, random, bytes);
        if (rc == 0) rc = bignum_mod(unit, unit, n);
        if (rc) break;
        if (bignum_compare_word(unit, 1) <= 0) continue;
        rc = bignum_mod_inverse(inverse, unit, n);
        // Only a missing inverse (5) calls for another draw.
        if (rc != 5) break;
        rc = 3;
    }
    secure_free(random);
    return rc;
}

}  // namespace

int bignum_modexp_blinded(bignum* r, const bignum* c, const bignum* d, const bignum* n, const bignum* e) {
    if (significant(n) == 0 || bignum_compare_word(n, 2) <= 0) return 3;
    Scoped unit, inverse, blind, blinded;
    int rc = randomUnit(unit.get(), inverse.get(), n);
    if (rc == 0) rc = bignum_modexp(blind.get(), unit.get(), e, n, 0);
    if (rc == 0) rc = bignum_mod_mul(blinded.get(), c, blind.get(), n);
    if (rc == 0) rc = bignum_modexp(blinded.get(), blinded.get(), d, n, 0);
    // With n = 33, e = 3, d = 7, c = 4, u = 2: 4·8 = 32, 32^7 = 32, and 32·17 = 16, which is 4^7
    // modulo 33.
    if (rc == 0) rc = bignum_mod_mul(r, blinded.get(), inverse.get(), n);
    return rc;
}
