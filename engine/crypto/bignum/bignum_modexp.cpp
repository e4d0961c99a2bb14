/*
 * Modular exponentiation in two ways: Montgomery multiplication with 6-bit windows, or square and
 * multiply with ordinary division. montgomery_init prepares the constants for one odd modulus,
 * montgomery_mul works on fixed arrays of n words, and montgomery_free must follow a successful
 * init. Values enter Montgomery form by multiplication with R = 2^(64·n) mod m and leave it by a
 * Montgomery product with 1. Both ways use masks instead of branches to select by exponent bits.
 */
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"

using namespace bignum_words;

namespace {

constexpr int kWindowBits = 6;
constexpr int kTableEntries = 1 << kWindowBits;

// All ones when v equals index, else zero, without a branch.
uint64_t equalMask(uint64_t index, uint64_t v) { return 0 - (((index ^ v) - 1) >> 63); }

// Copies the n-word value a into out padded with zeros (a must fit).
void padded(uint64_t* out, const bignum* a, int32_t n) {
    std::memset(out, 0, sizeof(uint64_t) * static_cast<size_t>(n));
    const int32_t count = significant(a);
    if (count) std::memcpy(out, a->words, sizeof(uint64_t) * static_cast<size_t>(count));
}

// Bit i of e as 0 or 1, read without branching on the bit.
uint64_t exponentBit(const bignum* e, int32_t i) { return (e->words[i / 64] >> (i % 64)) & 1; }

}  // namespace

// The context keeps the pointer m rather than a copy, so m must stay alive and unchanged until
// montgomery_free.
int montgomery_init(montgomery_context* ctx, const bignum* m) {
    std::memset(ctx, 0, sizeof(*ctx));
    const int32_t n = significant(m);
    // Only an odd m has an inverse modulo 2^64.
    if (n == 0 || (m->words[0] & 1) == 0) return 3;
    // Newton's iteration doubles the correct low bits of m^-1 mod 2^64 each step.
    uint64_t inverse = m->words[0];
    // An odd word is its own inverse modulo 8, so the start has 3 correct bits. Five steps give 6,
    // 12, 24, 48 and 96, which covers all 64.
    for (int i = 0; i < 5; ++i) inverse *= 2 - m->words[0] * inverse;
    Scoped r, one;
    int rc = bignum_set_word(r.get(), 1);
    if (rc == 0) rc = bignum_shift_left(r.get(), r.get(), 64 * n);
    // one is R mod m, the Montgomery form of 1.
    if (rc == 0) rc = bignum_mod(one.get(), r.get(), m);
    if (rc) return rc;
    ctx->one = static_cast<uint64_t*>(secure_alloc_zeroed(sizeof(uint64_t) * static_cast<size_t>(n)));
    if (!ctx->one) return 2;
    padded(ctx->one, one.get(), n);
    ctx->modulus = m;
    ctx->n = n;
    ctx->m_prime = 0 - inverse;
    return 0;
}

void montgomery_free(montgomery_context* ctx) {
    secure_free(ctx->one);
    std::memset(ctx, 0, sizeof(*ctx));
}

// Word-serial product and reduction, then one subtraction of m kept or dropped by mask.
void montgomery_mul(const montgomery_context* ctx, uint64_t* r, const uint64_t* a, const uint64_t* b,
                    uint64_t* scratch) {
    const int32_t n = ctx->n;
    const uint64_t* m = ctx->modulus->words;
    uint64_t* t = scratch;          // n + 2 words
    uint64_t* s = scratch + n + 2;  // n + 1 words
    std::memset(t, 0, sizeof(uint64_t) * static_cast<size_t>(n + 2));
    for (int32_t i = 0; i < n; ++i) {
        uint64_t carry = 0;
        for (int32_t j = 0; j < n; ++j) {
            const u128 p = u128{a[j]} * b[i] + t[j] + carry;
            t[j] = static_cast<uint64_t>(p);
            carry = static_cast<uint64_t>(p >> 64);
        }
        u128 top = u128{t[n]} + carry;
        t[n] = static_cast<uint64_t>(top);
        t[n + 1] = static_cast<uint64_t>(top >> 64);

        // factor is chosen so that adding factor·m makes the lowest word zero. The loop below then
        // stores each word one place lower, which divides by 2^64 exactly.
        const uint64_t factor = t[0] * ctx->m_prime;
        u128 p = u128{factor} * m[0] + t[0];
        carry = static_cast<uint64_t>(p >> 64);
        for (int32_t j = 1; j < n; ++j) {
            p = u128{factor} * m[j] + t[j] + carry;
            t[j - 1] = static_cast<uint64_t>(p);
            carry = static_cast<uint64_t>(p >> 64);
        }
        top = u128{t[n]} + carry;
        t[n - 1] = static_cast<uint64_t>(top);
        t[n] = t[n + 1] + static_cast<uint64_t>(top >> 64);
    }
    // t is below 2m here, so a single subtraction suffices. It spans n + 1 words because t can
    // exceed n words.
    const uint64_t borrow = sub(s, t, n + 1, m, n);
    const uint64_t keepT = 0 - borrow;  // t < m: keep t
    for (int32_t j = 0; j < n; ++j) r[j] = (t[j] & keepT) | (s[j] & ~keepT);
}

int bignum_modexp_montgomery(bignum* r, const bignum* b, const bignum* e, const bignum* m) {
    montgomery_context ctx;
    int rc = montgomery_init(&ctx, m);
    if (rc) return rc;
    const int32_t n = ctx.n;
    const int32_t bits = bignum_bit_length(e);
    // Temp refuses more than 4·kBignumMaxWords words, so the 64-entry table limits the modulus to
    // kBignumMaxWords / 16 words. Larger ones end with 2.
    Temp table(int64_t{kTableEntries} * n), acc(n), chosen(n), unit(n), scratch(2 * n + 3);
    Scoped x;
    if (!table || !acc || !chosen || !unit || !scratch) rc = 2;
    // Reducing b before the shift keeps the shifted value within 2n words.
    if (rc == 0) rc = bignum_mod(x.get(), b, m);
    if (rc == 0) rc = bignum_shift_left(x.get(), x.get(), 64 * n);
    if (rc == 0) rc = bignum_mod(x.get(), x.get(), m);
    if (rc == 0 && bits == 0) {
        std::memcpy(acc.get(), ctx.one, sizeof(uint64_t) * static_cast<size_t>(n));
    } else if (rc == 0) {
        uint64_t* entry = table.get();
        std::memcpy(entry, ctx.one, sizeof(uint64_t) * static_cast<size_t>(n));
        padded(entry + n, x.get(), n);
        // Entry i holds b^i in Montgomery form, built from entry i - 1.
        for (int i = 2; i < kTableEntries; ++i)
            montgomery_mul(&ctx, entry + i * n, entry + (i - 1) * n, entry + n, scratch.get());

        std::memcpy(acc.get(), entry + n, sizeof(uint64_t) * static_cast<size_t>(n));
        // The exponent's top bit is already used by starting acc at b, and c counts the bits still
        // to process. A 10-bit exponent leaves 9: one window of 6, then one of 3.
        for (int32_t c = bits - 1; c >= 1;) {
            const int32_t w = c <= 5 ? c : kWindowBits;
            uint64_t v = 0;
            for (int32_t k = 0; k < w; ++k) {
                montgomery_mul(&ctx, acc.get(), acc.get(), acc.get(), scratch.get());
                v = (v << 1) | exponentBit(e, c - 1 - k);
            }
            // Every window multiplies (entry 0 is one) and reads the whole table.
            std::memset(chosen.get(), 0, sizeof(uint64_t) * static_cast<size_t>(n));
            for (int i = 0; i < kTableEntries; ++i) {
                const uint64_t mask = equalMask(static_cast<uint64_t>(i), v);
                for (int32_t j = 0; j < n; ++j) chosen[j] |= entry[i * n + j] & mask;
            }
            montgomery_mul(&ctx, acc.get(), acc.get(), chosen.get(), scratch.get());
            c -= w;
        }
    }
    if (rc == 0) {
        unit[0] = 1;
        montgomery_mul(&ctx, acc.get(), acc.get(), unit.get(), scratch.get());
        rc = store(r, acc.get(), n);
    }
    // Reached on errors after init as well, so the context's buffer is released on each of those
    // paths.
    montgomery_free(&ctx);
    return rc;
}

// Both the square and its product with b are computed for each bit, and a mask picks one. For e =
// 5 (binary 101), acc goes from b to b^2 and then to b^5.
int bignum_modexp_binary(bignum* r, const bignum* b, const bignum* e, const bignum* m) {
    const int32_t n = significant(m);
    if (n == 0) return 3;
    Scoped base, acc, squared, product;
    Temp keep(n), take(n);
    if (!keep || !take) return 2;
    int rc = bignum_mod(base.get(), b, m);
    const int32_t bits = bignum_bit_length(e);
    if (rc == 0 && bits == 0) {
        rc = bignum_set_word(acc.get(), 1);
        // The reduction matters for m = 1, where even b^0 must be 0.
        if (rc == 0) rc = bignum_mod(acc.get(), acc.get(), m);
    } else if (rc == 0) {
        rc = bignum_copy(acc.get(), base.get());
        for (int32_t i = bits - 2; rc == 0 && i >= 0; --i) {
            rc = bignum_mod_mul(squared.get(), acc.get(), acc.get(), m);
            if (rc == 0) rc = bignum_mod_mul(product.get(), squared.get(), base.get(), m);
            if (rc) break;
            const uint64_t mask = 0 - exponentBit(e, i);
            // Both candidates are widened to n words so the selection runs over the same length
            // whatever their values.
            padded(keep.get(), squared.get(), n);
            padded(take.get(), product.get(), n);
            for (int32_t j = 0; j < n; ++j) keep[j] = (keep[j] & ~mask) | (take[j] & mask);
            rc = store(acc.get(), keep.get(), n);
        }
    }
    return rc ? rc : bignum_copy(r, acc.get());
}

// Moduli of 32 bits or more go to the Montgomery way when plain is 0. That way returns 3 for an
// even m, so such a modulus needs a nonzero plain.
int bignum_modexp(bignum* r, const bignum* b, const bignum* e, const bignum* m, int plain) {
    if (significant(m) == 0) return 3;
    if (plain == 0 && bignum_bit_length(m) > 31) return bignum_modexp_montgomery(r, b, e, m);
    return bignum_modexp_binary(r, b, e, m);
}
