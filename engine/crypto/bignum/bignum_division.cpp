/*
 * Division with remainder and the modular operations built on it. bignum_divmod sorts out zero
 * divisors and short dividends, then divideWords computes quotient and remainder in temporaries
 * that are stored only after it succeeds. The modular functions compute a full result first and
 * reduce it through bignum_mod, so their operands need not be below the modulus. A zero modulus
 * ends in the same error 3 as a zero divisor.
 */
#include <cstring>

#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"

using namespace bignum_words;

namespace {

// Long division with one 64-bit quotient word per step (Knuth, algorithm D):
// q gets na - nd + 1 words, rem gets nd words. Needs nd ≥ 1, na ≥ nd, d[nd-1] ≠ 0.
bool divideWords(uint64_t* q, uint64_t* rem, const uint64_t* a, int32_t na, const uint64_t* d, int32_t nd) {
    // A one-word divisor needs no estimate. r stays below d[0], so each partial quotient fits one
    // word. For a = {0, 7} and d = {2}, the first round gives q[1] = 3 with r = 1, the second q[0]
    // = 2^63 with r = 0.
    if (nd == 1) {
        u128 r = 0;
        for (int32_t i = na - 1; i >= 0; --i) {
            const u128 cur = (r << 64) | a[i];
            q[i] = static_cast<uint64_t>(cur / d[0]);
            r = cur % d[0];
        }
        rem[0] = static_cast<uint64_t>(r);
        return true;
    }
    // Shifting both operands left until the divisor's top bit is set leaves the quotient unchanged
    // and keeps the estimate qhat at most 2 too large. The dividend gets an extra word for the
    // bits shifted out.
    const int shift = __builtin_clzll(d[nd - 1]);
    Temp dn(nd), un(na + 1);
    if (!dn || !un) return false;
    for (int32_t i = nd - 1; i >= 0; --i) dn[i] = (d[i] << shift) | (shift && i > 0 ? d[i - 1] >> (64 - shift) : 0);
    un[na] = shift ? a[na - 1] >> (64 - shift) : 0;
    for (int32_t i = na - 1; i >= 0; --i) un[i] = (a[i] << shift) | (shift && i > 0 ? a[i - 1] >> (64 - shift) : 0);

    const uint64_t top = dn[nd - 1], next = dn[nd - 2];
    for (int32_t j = na - nd; j >= 0; --j) {
        const u128 window = (u128{un[j + nd]} << 64) | un[j + nd - 1];
        u128 qhat = window / top;
        u128 rhat = window - qhat * top;
        // The second divisor word corrects the estimate. Once rhat reaches 2^64 the comparison can
        // no longer succeed, and rhat << 64 would overflow, so the loop stops. qhat fits 64 bits
        // afterwards, which the products below rely on.
        while ((qhat >> 64) || qhat * next > ((rhat << 64) | un[j + nd - 2])) {
            --qhat;
            rhat += top;
            if (rhat >> 64) break;
        }
        uint64_t borrow = 0, carry = 0;
        for (int32_t i = 0; i < nd; ++i) {
            const u128 p = qhat * dn[i] + carry;
            carry = static_cast<uint64_t>(p >> 64);
            const uint64_t low = static_cast<uint64_t>(p);
            const uint64_t u = un[i + j];
            un[i + j] = u - low - borrow;
            // When u equals low, an incoming borrow still makes the word wrap, so it must be
            // passed on.
            borrow = (u < low || (u == low && borrow)) ? 1 : 0;
        }
        const u128 taken = u128{carry} + borrow;
        const bool negative = u128{un[j + nd]} < taken;
        un[j + nd] -= static_cast<uint64_t>(taken);
        // The estimate can still be one too large. Adding the divisor back once repairs the
        // window, and the carry cancels the wrapped top word.
        if (negative) {
            --qhat;
            un[j + nd] += addInto(un.get() + j, nd, dn.get(), nd);
        }
        q[j] = static_cast<uint64_t>(qhat);
    }
    // The remainder is still scaled and is shifted back. un[nd] is 0 by now because the remainder
    // is below the divisor.
    for (int32_t i = 0; i < nd; ++i) rem[i] = (un[i] >> shift) | (shift ? un[i + 1] << (64 - shift) : 0);
    return true;
}

}  // namespace

int bignum_divmod(bignum* q, bignum* r, const bignum* a, const bignum* d) {
    const int32_t na = significant(a), nd = significant(d);
    if (nd == 0) return 3;
    // The quotient is 0 and the remainder is a. The words of a are copied first because q may be
    // the same object as a, and storing 0 would erase them.
    if (nd > na) {
        Temp copy(na > 0 ? na : 1);
        if (!copy) return 2;
        if (na) std::memcpy(copy.get(), a->words, sizeof(uint64_t) * static_cast<size_t>(na));
        int rc = q ? store(q, nullptr, 0) : 0;
        if (rc == 0 && r) rc = store(r, copy.get(), na);
        return rc;
    }
    Temp quotient(na - nd + 1), remainder(nd);
    if (!quotient || !remainder) return 2;
    if (!divideWords(quotient.get(), remainder.get(), a->words, na, d->words, nd)) return 2;
    int rc = q ? store(q, quotient.get(), na - nd + 1) : 0;
    if (rc == 0 && r) rc = store(r, remainder.get(), nd);
    return rc;
}

int bignum_mod(bignum* r, const bignum* a, const bignum* m) { return bignum_divmod(nullptr, r, a, m); }

int bignum_mod_add(bignum* r, const bignum* a, const bignum* b, const bignum* m) {
    Scoped sum;
    int rc = bignum_add(sum.get(), a, b);
    return rc ? rc : bignum_mod(r, sum.get(), m);
}

// Both operands are reduced first, so adding m once is enough to avoid a negative difference. For
// 2 - 5 mod 7, x becomes 9 and the result is 4.
int bignum_mod_sub(bignum* r, const bignum* a, const bignum* b, const bignum* m) {
    Scoped x, y;
    int rc = bignum_mod(x.get(), a, m);
    if (rc == 0) rc = bignum_mod(y.get(), b, m);
    if (rc) return rc;
    const int order = bignum_compare(x.get(), y.get());
    if (order == 0) return bignum_set_word(r, 0);
    if (order < 0 && (rc = bignum_add(x.get(), x.get(), m)) != 0) return rc;
    return bignum_sub(r, x.get(), y.get());
}

int bignum_mod_mul(bignum* r, const bignum* a, const bignum* b, const bignum* m) {
    Scoped product;
    int rc = bignum_mul(product.get(), a, b);
    return rc ? rc : bignum_mod(r, product.get(), m);
}
