/*
 * Draws random numbers below a limit by rejection sampling and loads byte strings into bignums,
 * with argument checks.
 */
#include "engine/crypto/pka/pka_math.h"

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"

int pka_random_below(bignum* k, const bignum* limit) {
    const int32_t bits = bignum_bit_length(limit);
    if (bits < 2) return 3;
    const size_t bytes = (static_cast<size_t>(bits) + 7) / 8;
    auto* buffer = static_cast<uint8_t*>(secure_alloc(bytes));
    if (!buffer) return 35;
    // Clears the bits above the limit's length: 161 bits need 21 bytes, so the shift is 7 and the
    // mask 0x01.
    const auto topMask = static_cast<uint8_t>(0xFF >> (bytes * 8 - static_cast<size_t>(bits)));
    int rc = 35;
    // Each draw lands below limit with probability above one half.
    for (int attempt = 0; attempt < 256; ++attempt) {
        random_fill(buffer, static_cast<int64_t>(bytes));
        buffer[0] &= topMask;
        if (bignum_set_bytes(k, bytes, buffer)) break;
        // Unsuitable draws are discarded, not reduced modulo limit, which would favour some
        // values.
        if (bignum_compare_word(k, 0) != 0 && bignum_compare(k, limit) < 0) {
            rc = 0;
            break;
        }
    }
    secure_wipe(buffer, bytes);
    secure_free(buffer);
    return rc;
}

int pka_load_number(bignum* n, const uint8_t* bytes, int32_t length) {
    if (length < 0 || (length > 0 && !bytes)) return 3;
    return bignum_set_bytes(n, static_cast<size_t>(length), bytes) ? 3 : 0;
}
