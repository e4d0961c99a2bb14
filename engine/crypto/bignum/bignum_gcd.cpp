/*
 * Greatest common divisors and modular inverses by Euclid's algorithm. Each round divides, then
 * rotates the old remainder, current remainder and new remainder by swapping the bignum structs,
 * which moves buffers without copying words. The extended form carries signed coefficients along,
 * and bignum_mod_inverse turns one of them into a value in 0..m-1.
 */
#include <utility>

#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"

using namespace bignum_words;

namespace {

// A coefficient of the extended Euclidean algorithm: magnitude and sign.
struct Signed {
    Scoped magnitude;
    bool negative = false;
};

// out = x - q·y on signed values.
int subtractProduct(Signed& out, Signed& x, const bignum* q, Signed& y) {
    Scoped product;
    int rc = bignum_mul(product.get(), q, y.magnitude.get());
    if (rc) return rc;
    const bool productNegative = y.negative;
    if (x.negative != productNegative) {
        out.negative = x.negative;
        return bignum_add(out.magnitude.get(), x.magnitude.get(), product.get());
    }
    if (bignum_compare(x.magnitude.get(), product.get()) >= 0) {
        out.negative = x.negative;
        return bignum_sub(out.magnitude.get(), x.magnitude.get(), product.get());
    }
    out.negative = !x.negative;
    return bignum_sub(out.magnitude.get(), product.get(), x.magnitude.get());
}

void swapSigned(Signed& a, Signed& b) {
    std::swap(*a.magnitude.get(), *b.magnitude.get());
    std::swap(a.negative, b.negative);
}

}  // namespace

// For 12 and 18 the pair (x, y) runs through (18, 12), (12, 6) and (6, 0). With b == 0 the loop is
// skipped and the result is a.
int bignum_gcd(bignum* r, const bignum* a, const bignum* b) {
    Scoped x, y, rem;
    int rc = bignum_copy(x.get(), a);
    if (rc == 0) rc = bignum_copy(y.get(), b);
    while (rc == 0 && significant(y.get()) != 0) {
        rc = bignum_mod(rem.get(), x.get(), y.get());
        std::swap(*x.get(), *y.get());
        std::swap(*y.get(), *rem.get());
    }
    return rc ? rc : bignum_copy(r, x.get());
}

// Finds x and y with a·x + m·y = 1, returning 5 if the common divisor is not 1. The outputs are
// magnitudes, and *negative tells the sign of x alone.
int bignum_ext_gcd(bignum* x, bignum* y, const bignum* a, const bignum* m, int* negative) {
    if (significant(a) == 0 || significant(m) == 0) return 3;
    Scoped oldR, r, q, rem;
    Signed oldS, s, oldT, t, next;
    int rc = bignum_copy(oldR.get(), a);
    if (rc == 0) rc = bignum_copy(r.get(), m);
    if (rc == 0) rc = bignum_set_word(oldS.magnitude.get(), 1);
    if (rc == 0) rc = bignum_set_word(s.magnitude.get(), 0);
    if (rc == 0) rc = bignum_set_word(oldT.magnitude.get(), 0);
    if (rc == 0) rc = bignum_set_word(t.magnitude.get(), 1);
    // Each round keeps a·oldS + m·oldT = oldR and a·s + m·t = r. Both coefficient pairs must
    // therefore use the same q and be rotated just like the remainders.
    while (rc == 0 && significant(r.get()) != 0) {
        rc = bignum_divmod(q.get(), rem.get(), oldR.get(), r.get());
        if (rc) break;
        std::swap(*oldR.get(), *r.get());
        std::swap(*r.get(), *rem.get());
        rc = subtractProduct(next, oldS, q.get(), s);
        if (rc) break;
        swapSigned(oldS, s);
        swapSigned(s, next);
        rc = subtractProduct(next, oldT, q.get(), t);
        if (rc) break;
        swapSigned(oldT, t);
        swapSigned(t, next);
    }
    if (rc) return rc;
    if (bignum_compare_word(oldR.get(), 1) != 0) return 5;
    rc = bignum_copy(x, oldS.magnitude.get());
    if (rc == 0 && y) rc = bignum_copy(y, oldT.magnitude.get());
    // subtractProduct can leave a zero with its sign flag set, so zero is reported as not
    // negative.
    if (rc == 0 && negative) *negative = oldS.negative && significant(oldS.magnitude.get()) != 0 ? 1 : 0;
    return rc;
}

int bignum_mod_inverse(bignum* r, const bignum* a, const bignum* m) {
    Scoped x;
    int negative = 0;
    int rc = bignum_ext_gcd(x.get(), nullptr, a, m, &negative);
    if (rc == 0) rc = bignum_mod(x.get(), x.get(), m);
    if (rc) return rc;
    // For a = 3 and m = 7 the coefficient is -2, so the inverse is 7 - 2 = 5. The zero test
    // prevents m itself from being returned.
    if (negative && significant(x.get()) != 0) return bignum_sub(r, m, x.get());
    return bignum_copy(r, x.get());
}
